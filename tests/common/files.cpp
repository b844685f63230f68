/*
 * Whole-file reads and writes, mode and time lookups and generated content that the suites build
 * their fixtures from, each a thin layer over Qt file classes or POSIX calls. The QString and
 * std::string overloads share one body, except readAll, whose std::string form keeps the path's
 * raw bytes. Failures come back as a value (false, -1 or the caller's fallback array) and are
 * never thrown.
 */
#include "common/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QByteArray kUnreadable = QByteArrayLiteral("<unreadable>");

QByteArray readAll(const QString &path, const QByteArray &ifUnreadable)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : ifUnreadable;
}

// The bytes of the path as they stand: a name that is not UTF-8 would not survive a QString.
QByteArray readAll(const std::string &path, const QByteArray &ifUnreadable)
{
    struct stat st {};
    // stat follows a link. A folder is answered with ifUnreadable before any stream is opened on
    // it, so a caller passing kUnreadable can tell a folder from an empty file.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return ifUnreadable;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return ifUnreadable;
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return file.bad() ? ifUnreadable : QByteArray::fromStdString(bytes);
}

bool writeFile(const QString &path, const QByteArray &bytes, int mode)
{
    // The parent chain is made first; mkpath also succeeds when the folders already exist.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    // Closing flushes, so a write error that shows up only at the flush is still caught by error()
    // below.
    file.close();
    // chmod after the write gives exactly mode, since the open created the file under the umask.
    // For example, mode 0644 under umask 077 would otherwise be 0600. An existing file keeps its
    // old bits until this call.
    return file.error() == QFileDevice::NoError
        && chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) == 0;
}

bool writeFile(const std::string &path, const QByteArray &bytes, int mode)
{
    return writeFile(QString::fromStdString(path), bytes, mode);
}

int fileMode(const QString &path)
{
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Keeps the permission bits plus the set-id and sticky bits and drops the type bits: st_mode
    // 0100755 gives 0755.
    return st.st_mode & 07777;
}

int fileMode(const std::string &path)
{
    return fileMode(QString::fromStdString(path));
}

bool setMtime(const std::string &path, time_t seconds)
{
    // Access and modification time both become seconds, with zero nanoseconds.
    const struct timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

QByteArray patternBytes(int size)
{
    QByteArray bytes(size, '\0');
    // Fixed seed: the same size always gives the same bytes, so two calls can be compared with
    // each other.
    uint32_t x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        // One xorshift step per byte; the low byte of the new state is stored.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

bool prepareEntries(const std::string &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        // Drops the type letter and the colon: "l:x>t" leaves "x>t", whose part before '>' is the
        // name and whose part after it is the link target.
        const QString what = entry.mid(2);
        const std::string name = root + "/" + what.section('>', 0, 0).toStdString();
        bool ok = false;
        // A letter other than d, f, l, p or s leaves ok false and ends the build. Entries made
        // before a failure stay in place.
        switch (entry.at(0).toLatin1()) {
        case 'd':
            ok = mkdir(name.c_str(), 0755) == 0;
            break;
        case 'f':
            ok = writeFile(name, "hello");
            break;
        case 'l':
            ok = symlink(what.section('>', 1).toStdString().c_str(), name.c_str()) == 0;
            break;
        case 'p':
            ok = mkfifo(name.c_str(), 0600) == 0;
            break;
        case 's':
            ok = mknod(name.c_str(), S_IFSOCK | 0600, 0) == 0;
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

QByteArray infoText(const QString &build, int major, int minor, int overlay)
{
    // The placeholders follow the order of the arg calls: major, minor, build, overlay. Build "42"
    // with the defaults gives major_version=3, minor_version=1, build_version=42 and
    // icon_overlay_version=7.
    return QString(
        "[Version]\nmajor_version=%1\nminor_version=%2\nbuild_version=%3\nicon_overlay_version=%4\n")
        .arg(major)
        .arg(minor)
        .arg(build)
        .arg(overlay)
        .toUtf8();
}
