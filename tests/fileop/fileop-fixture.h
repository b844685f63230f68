#pragma once

// A per-test sandbox for the file operations: a temporary folder that is also HOME, and the log
// writing every file_op_debug line into a file inside it, so that tests can assert the exact lines.

#include "support/debug-log.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

class FileOpSandbox
{
public:
    // base: the folder to create the sandbox in; empty for the system's temporary folder.
    explicit FileOpSandbox(const QString &base = QString())
        : dir(base.isEmpty() ? std::make_unique<QTemporaryDir>()
                             : std::make_unique<QTemporaryDir>(base + "/fileop-XXXXXX"))
    {
        if (!dir->isValid())
            return;
        qputenv("HOME", dir->path().toUtf8());
        root = dir->path().toStdString() + "/work";
        mkdir(root.c_str(), 0755);
        logFile = dir->path().toStdString() + "/file-op.log";
        const std::string levels = dir->path().toStdString() + "/levels.debug";
        QFile level(QString::fromStdString(levels));
        if (level.open(QIODevice::WriteOnly))
            level.write("file_op_debug = 7\n");
        level.close();
        logReady = LogSetup(File, logFile, levels, 50, 1) == 0;
    }
    ~FileOpSandbox()
    {
        // Back to standard error, so that no log file stays open in a folder about to be removed.
        LogSetup(Stderr, std::string(), std::string(), 50, 0);
    }

    bool isValid() const { return dir->isValid() && logReady; }

    // The folder the tests work in (the log and level file live beside it, not inside).
    std::string path(const std::string &relative = std::string()) const
    {
        return relative.empty() ? root : root + "/" + relative;
    }

    QStringList logLines() const
    {
        QFile file(QString::fromStdString(logFile));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Whether the log holds the line "... [LEVEL] src/fileop/file-op.cpp(N): message".
    bool hasLine(const char *level, const std::string &message) const
    {
        const QString tag = QString("[%1] src/fileop/file-op.cpp(").arg(level);
        const QString tail = "): " + QString::fromStdString(message);
        for (const QString &line : logLines()) {
            if (line.contains(tag) && line.endsWith(tail))
                return true;
        }
        return false;
    }

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::string root;
    std::string logFile;
    bool logReady = false;
};

inline bool WriteBytes(const std::string &path, const QByteArray &bytes)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray ReadBytes(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Bytes that differ at every position, so that a dropped or repeated block shows.
inline QByteArray PatternBytes(int size)
{
    QByteArray bytes(size, '\0');
    uint32_t x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

// Builds what a row names inside root. Entries: "d:x" folder, "f:x" file of 5 bytes, "l:x>target"
// symbolic link with that text, "p:x" named pipe, "s:x" socket node.
inline bool PrepareEntries(const std::string &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        const QString what = entry.mid(2);
        const std::string name = root + "/" + what.section('>', 0, 0).toStdString();
        bool ok = false;
        switch (entry.at(0).toLatin1()) {
        case 'd':
            ok = mkdir(name.c_str(), 0755) == 0;
            break;
        case 'f':
            ok = WriteBytes(name, "hello");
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

inline mode_t PermissionsOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline std::string ErrorText(int err)
{
    return strerror(err);
}
