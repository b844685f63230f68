#include "qtsingleapplication.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder where nobody but this user can create or replace the lock file.
bool isPrivateFolder(const QByteArray &path)
{
    struct stat st {
    };
    if (path.isEmpty() || ::stat(path.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

QByteArray lockFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtime))
        return runtime;

    const QByteArray own = QFile::encodeName(QDir::homePath() + QStringLiteral("/.Tarnwell"));
    if (::mkdir(own.constData(), 0700) != 0 && errno != EEXIST)
        return QByteArray();
    return isPrivateFolder(own) ? own : QByteArray();
}

int openNoInterrupt(const char *path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

QtSingleApplication::QtSingleApplication(int &argc, char **argv, bool GUIenabled)
    : QApplication(argc, argv)
{
    Q_UNUSED(GUIenabled)
    acquireGuard();
}

// The lock descriptor is left open on purpose: the guard must hold until the process is gone, which
// is after the application object, and the kernel closes it then.
QtSingleApplication::~QtSingleApplication() = default;

bool QtSingleApplication::isRunning()
{
    return otherInstance;
}

void QtSingleApplication::acquireGuard()
{
    const QByteArray folder = lockFolder();
    if (folder.isEmpty())
        return;

    // Two installations of the launcher are independent programs and must not block each other.
    const QByteArray installation = QFile::encodeName(QCoreApplication::applicationDirPath());
    const QByteArray hash
        = QCryptographicHash::hash(installation, QCryptographicHash::Sha256).toHex().left(16);
    const QByteArray path = folder + "/tarnwell-launcher-" + hash + ".lock";

    // O_CLOEXEC keeps the lock out of the client that the launcher starts, which outlives it.
    const int fd = openNoInterrupt(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat st {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }

    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        // Held until the process ends; the kernel releases it even after a crash.
        lockFd = fd;
        return;
    }
    otherInstance = errno == EWOULDBLOCK;
    ::close(fd);
}
