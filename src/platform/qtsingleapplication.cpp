#include "platform/qtsingleapplication.h"

#include "support/unique-fd.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kLockName[] = "launcher.lock";
// How long a launcher waits for another one that is replacing an unusable lock file (a rename and an
// unlink); a process stopped in between must not hold every later launcher forever.
const int kReplaceWaitMs = 5000;
// Each round either takes the lock, finds it taken, or has just seen the file change under it.
const int kMaxRounds = 20;

QString systemError(const char *what, const QByteArray &path, int err)
{
    return QStringLiteral("%1 '%2': %3 (%4)")
        .arg(QLatin1String(what), QFile::decodeName(path), QString::fromLocal8Bit(strerror(err)))
        .arg(err);
}

int openAtRetrying(int dirFd, const char *name, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::openat(dirFd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int flockRetrying(int fd, int operation)
{
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// The only kind of lock file a launcher ever locks: one that it can open for writing and that nobody
// else can take away from it. Anything else at the lock path is replaced.
bool isUsableLockFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0600) == 0600;
}

// Removes what was set aside, never following a link. A folder whose content cannot all be removed
// stays set aside, out of the lock's way.
void removeTreeAt(int dirFd, const char *name)
{
    struct stat st {
    };
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        (void)::unlinkat(dirFd, name, 0);
        return;
    }
    UniqueFd fd(openAtRetrying(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return;
    DIR *dir = ::fdopendir(fd.get());
    if (!dir)
        return;
    // The stream owns the descriptor from here on.
    (void)fd.release();
    while (const struct dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            removeTreeAt(::dirfd(dir), entry->d_name);
    }
    ::closedir(dir);
    (void)::unlinkat(dirFd, name, AT_REMOVEDIR);
}

// Whatever lies at the lock path and is not a usable lock file is moved aside under a name of its own
// and removed. Moving and removing happen only under a lock on the folder and only after the entry was
// found unusable under that lock: a usable lock file is never moved, so a launcher that holds one
// keeps holding the file that every later launcher opens. Creating a missing lock file needs no such
// lock, since O_EXCL lets only one launcher create it.
bool replaceUnusable(int dirFd, const QByteArray &folder, QString &error)
{
    struct timespec start {
    };
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (flockRetrying(dirFd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        struct timespec now {
        };
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waitedMs
            = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (err != EWOULDBLOCK || waitedMs > kReplaceWaitMs) {
            error = systemError("cannot lock the folder to replace its unusable lock file", folder, err);
            return false;
        }
        const struct timespec pause {
            0, 10 * 1000 * 1000
        };
        ::nanosleep(&pause, nullptr);
    }

    bool done = true;
    struct stat st {
    };
    if (::fstatat(dirFd, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !isUsableLockFile(st)) {
        static std::atomic<unsigned> serial { 0 };
        struct timespec now {
        };
        ::clock_gettime(CLOCK_REALTIME, &now);
        const QByteArray aside = QByteArray(kLockName) + ".unusable-" + QByteArray::number(::getpid()) + "-"
            + QByteArray::number(static_cast<qlonglong>(now.tv_nsec)) + "-" + QByteArray::number(serial++);
        if (::renameat(dirFd, kLockName, dirFd, aside.constData()) != 0) {
            error = systemError("cannot move the unusable lock file aside in", folder, errno);
            done = false;
        } else {
            removeTreeAt(dirFd, aside.constData());
        }
    }
    (void)flockRetrying(dirFd, LOCK_UN);
    return done;
}

enum class Round { Held, Busy, Unusable, Again, Failed };

// One attempt at the lock file in the open folder. Held: fd holds it.
Round lockOnce(int dirFd, const QByteArray &folder, int &heldFd, QString &error)
{
    // O_NONBLOCK: a FIFO at the lock path would otherwise wait for a writer. O_CLOEXEC keeps the lock
    // out of the client that the launcher starts, which outlives it.
    UniqueFd fd(openAtRetrying(dirFd, kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) {
        fd.reset(openAtRetrying(
            dirFd, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                return Round::Again;
            error = systemError("cannot create the lock file in", folder, errno);
            return Round::Failed;
        }
        // A umask that takes the owner's own bits would make the new file look unusable to the next
        // launcher, which would then replace it.
        (void)::fchmod(fd.get(), 0600);
    }
    if (fd.get() < 0) {
        const int err = errno;
        // Only the entry itself decides whether it may be replaced: an open that failed for another
        // reason (no descriptors left, say) must not move a lock file that another launcher holds.
        struct stat st {
        };
        if (::fstatat(dirFd, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return Round::Again;
            error = systemError("cannot examine the lock file in", folder, errno);
            return Round::Failed;
        }
        if (!isUsableLockFile(st))
            return Round::Unusable;
        // Another launcher may have replaced an unusable entry between the open and this look at it;
        // a usable lock file that stays unopenable is reported when the rounds run out.
        error = systemError("cannot open the lock file in", folder, err);
        return Round::Again;
    }

    struct stat opened {
    };
    if (::fstat(fd.get(), &opened) != 0) {
        error = systemError("cannot examine the lock file in", folder, errno);
        return Round::Failed;
    }
    if (!isUsableLockFile(opened))
        return Round::Unusable;

    if (flockRetrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Round::Busy;
        error = systemError("cannot lock the lock file in", folder, errno);
        return Round::Failed;
    }
    // The file was locked, but it must still be the one at the lock path: had it been replaced in the
    // meantime, the next launcher would lock the new one.
    struct stat named {
    };
    if (::fstatat(dirFd, kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev
        || named.st_ino != opened.st_ino)
        return Round::Again;
    heldFd = fd.release();
    return Round::Held;
}

}  // namespace

QtSingleApplication::QtSingleApplication(int &argc, char **argv, bool GUIenabled)
    : QApplication(argc, argv)
{
    Q_UNUSED(GUIenabled)
}

// The lock descriptor is left open on purpose: the guard must hold until the process is gone, which
// is after the application object, and the kernel closes it then.
QtSingleApplication::~QtSingleApplication() = default;

void QtSingleApplication::setLockFolder(const QString &folder)
{
    lockFolder = folder;
}

bool QtSingleApplication::isRunning()
{
    if (!guardTried) {
        guardTried = true;
        acquireGuard();
    }
    return otherInstance;
}

bool QtSingleApplication::holdsLock() const
{
    return lockFd >= 0;
}

QString QtSingleApplication::lockError() const
{
    return error;
}

void QtSingleApplication::acquireGuard()
{
    if (lockFolder.isEmpty()) {
        error = QStringLiteral("no folder for the lock file");
        return;
    }
    const QByteArray folder = QFile::encodeName(lockFolder);
    // Created as the launcher creates its own folders, under the user's umask; never its parents, so
    // that a missing home folder is not made up here.
    if (::mkdir(folder.constData(), 0777) != 0 && errno != EEXIST) {
        error = systemError("cannot create the folder", folder, errno);
        return;
    }
    // A link to a folder elsewhere is how a user moves the folder to another disk; it is followed.
    UniqueFd dir(openAtRetrying(AT_FDCWD, folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        error = systemError("cannot open the folder", folder, errno);
        return;
    }
    struct stat st {
    };
    if (::fstat(dir.get(), &st) != 0) {
        error = systemError("cannot examine the folder", folder, errno);
        return;
    }
    // Another user's folder (a run with another user's HOME) could have its lock file taken away by
    // that user at any time; the copy in it is not this user's to change either.
    if (st.st_uid != ::geteuid()) {
        error = QStringLiteral("the folder '%1' belongs to another user").arg(lockFolder);
        return;
    }

    for (int round = 0; round < kMaxRounds; ++round) {
        int fd = -1;
        switch (lockOnce(dir.get(), folder, fd, error)) {
        case Round::Held:
            lockFd = fd;
            error.clear();
            return;
        case Round::Busy:
            // An earlier round's failure to open a file that was being replaced is no longer news.
            error.clear();
            otherInstance = true;
            return;
        case Round::Failed:
            return;
        case Round::Unusable:
            if (!replaceUnusable(dir.get(), folder, error))
                return;
            break;
        case Round::Again:
            break;
        }
    }
    if (error.isEmpty())
        error = QStringLiteral("the lock file in '%1' kept changing").arg(lockFolder);
}
