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

// The folder that holds the user's copy of the client: the home folder, or on the Deepin desktop an
// absolute XDG_DATA_HOME (the launcher's own rule for where it installs).
QByteArray userBase()
{
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    if (qgetenv("XDG_CURRENT_DESKTOP") == "Deepin" && dataHome.startsWith('/'))
        return dataHome;
    return QFile::encodeName(QDir::homePath());
}

// Every launcher that could touch the user's copy must meet at the same lock, whichever installation
// it comes from and whether or not its session has a runtime folder (su, cron, a second machine that
// shares the home folder): so the lock lies beside the copy. The runtime folder serves only when that
// place cannot be written, as in a read-only home, where no upgrade can happen anyway.
QByteArray lockPath()
{
    const QByteArray base = userBase();
    const QByteArray own = base + "/.Tarnwell";
    // Created as the launcher creates it for its log, under the user's umask: the client's own
    // files live there too.
    if ((::mkdir(own.constData(), 0777) == 0 || errno == EEXIST) && isPrivateFolder(own)
        && ::access(own.constData(), W_OK) == 0)
        return own + "/launcher.lock";

    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!isPrivateFolder(runtime))
        return QByteArray();
    const QByteArray hash = QCryptographicHash::hash(base, QCryptographicHash::Sha256).toHex().left(16);
    return runtime + "/tarnwell-launcher-" + hash + ".lock";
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
    const QByteArray path = lockPath();
    if (path.isEmpty())
        return;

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
