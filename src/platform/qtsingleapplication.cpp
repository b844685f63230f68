#include "platform/qtsingleapplication.h"

#include "support/open-file.h"
#include "support/unique-dir.h"
#include "support/unique-fd.h"

#include <QCryptographicHash>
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

// How a file system says that it keeps no locks (NFS without its lock service, some FUSE and SMB
// mounts) or cannot even hold a lock file (read-only).
bool refusesLocks(int err)
{
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EROFS;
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
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        (void)::unlinkat(dirFd, name, 0);
        return;
    }
    UniqueDir dir = UniqueDir::adopt(openFolder(dirFd, name, FolderLinks::DoNotFollow));
    if (!dir.valid())
        return;
    while (const struct dirent *entry = dir.next())
        removeTreeAt(dir.fd(), entry->d_name);
    dir.reset();
    (void)::unlinkat(dirFd, name, AT_REMOVEDIR);
}

enum class Round { Held, Busy, Unusable, Again, Failed, Refused };

// What one step towards the lock came to, and why when it failed.
struct Attempt {
    Round round;
    // Empty when there is nothing new to report.
    QString error {};
    // Held: the locked lock file.
    UniqueFd held {};
};

// A failure that another folder may not meet: Refused where this one's file system keeps no locks.
Attempt failure(const char *what, const QByteArray &folder, int err)
{
    return { refusesLocks(err) ? Round::Refused : Round::Failed, systemError(what, folder, err) };
}

// Whatever lies at the lock path and is not a usable lock file is moved aside under a name of its own
// and removed. Moving and removing happen only under a lock on the folder and only after the entry was
// found unusable under that lock: a usable lock file is never moved, so a launcher that holds one
// keeps holding the file that every later launcher opens. Creating a missing lock file needs no such
// lock, since O_EXCL lets only one launcher create it. Again once the lock path is clear.
Attempt replaceUnusable(int dirFd, const QByteArray &folder, const char *name)
{
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (TEMP_FAILURE_RETRY(::flock(dirFd, LOCK_EX | LOCK_NB)) != 0) {
        const int err = errno;
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waitedMs
            = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (err != EWOULDBLOCK || waitedMs > kReplaceWaitMs)
            return failure("cannot lock the folder to replace its unusable lock file", folder, err);
        const struct timespec pause { 0, 10 * 1000 * 1000 };
        ::nanosleep(&pause, nullptr);
    }

    Attempt done { Round::Again };
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !isUsableLockFile(st)) {
        static std::atomic<unsigned> serial { 0 };
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const QByteArray aside = QByteArray(name) + ".unusable-" + QByteArray::number(::getpid()) + "-"
            + QByteArray::number(static_cast<qlonglong>(now.tv_nsec)) + "-" + QByteArray::number(serial++);
        if (::renameat(dirFd, name, dirFd, aside.constData()) != 0)
            done = failure("cannot move the unusable lock file aside in", folder, errno);
        else
            removeTreeAt(dirFd, aside.constData());
    }
    (void)TEMP_FAILURE_RETRY(::flock(dirFd, LOCK_UN));
    return done;
}

// The lock path could not be opened. Only the entry itself decides whether it may be replaced: an
// open that failed for another reason (no descriptors left, say) must not move a lock file that
// another launcher holds.
Attempt unopened(int dirFd, const QByteArray &folder, const char *name, int err)
{
    if (err == EROFS)
        return { Round::Refused, systemError("cannot open the lock file in", folder, err) };
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return { Round::Again };
        return { Round::Failed, systemError("cannot examine the lock file in", folder, errno) };
    }
    if (!isUsableLockFile(st))
        return { Round::Unusable };
    // Another launcher may have replaced an unusable entry between the open and this look at it; a
    // usable lock file that stays unopenable is reported when the rounds run out.
    return { Round::Again, systemError("cannot open the lock file in", folder, err) };
}

// One attempt at the lock file name in the open folder. The lock must stay out of the client that
// the launcher starts, which outlives it: every descriptor here is close-on-exec.
Attempt lockOnce(int dirFd, const QByteArray &folder, const char *name)
{
    OpenedFile lock = openWithoutBlocking(dirFd, name, O_RDWR | O_NOFOLLOW, FileKinds::Regular);
    if (lock.failure == OpenedFile::Failure::Open && errno != ENOENT)
        return unopened(dirFd, folder, name, errno);
    if (lock.failure == OpenedFile::Failure::Open) {
        UniqueFd created(static_cast<int>(TEMP_FAILURE_RETRY(
            ::openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600))));
        if (!created.valid())
            return errno == EEXIST ? Attempt { Round::Again }
                                   : failure("cannot create the lock file in", folder, errno);
        // A umask that takes the owner's own bits would make the new file look unusable to the next
        // launcher, which would then replace it.
        (void)::fchmod(created.get(), 0600);
        lock = examineOpened(std::move(created), FileKinds::Regular);
    }
    if (lock.failure == OpenedFile::Failure::Status)
        return { Round::Failed, systemError("cannot examine the lock file in", folder, errno) };
    if (!lock.ok() || !isUsableLockFile(lock.status))
        return { Round::Unusable };

    if (TEMP_FAILURE_RETRY(::flock(lock.fd.get(), LOCK_EX | LOCK_NB)) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            return { Round::Busy };
        return failure("cannot lock the lock file in", folder, err);
    }
    // The file was locked, but it must still be the one at the lock path: had it been replaced in the
    // meantime, the next launcher would lock the new one.
    struct stat named {};
    if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != lock.status.st_dev
        || named.st_ino != lock.status.st_ino)
        return { Round::Again };
    return { Round::Held, QString(), std::move(lock.fd) };
}

// Opens path as a folder that only this user can enter and change; invalid when it is none.
UniqueFd openPrivateFolder(const QByteArray &path, FolderLinks links)
{
    UniqueFd dir = openFolder(path.constData(), links);
    struct stat st {};
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 0077) != 0)
        return UniqueFd();
    return dir;
}

// A folder on this machine for the lock of a copy on a file system that keeps no locks: the session's
// runtime folder, or a folder of this user's own under the temporary folder. Anything else at that
// name (another user's folder, a link) is refused, not used.
struct LocalFolder {
    UniqueFd fd;
    QByteArray path;
    // Why there is none.
    QString why;
};

LocalFolder openLocalFolder()
{
    LocalFolder local;
    local.path = qgetenv("XDG_RUNTIME_DIR");
    if (local.path.startsWith('/')) {
        local.fd = openPrivateFolder(local.path, FolderLinks::Follow);
        if (local.fd.valid())
            return local;
    }
    QByteArray temp = qgetenv("TMPDIR");
    if (!temp.startsWith('/'))
        temp = "/tmp";
    local.path = temp + "/tarnwell-" + QByteArray::number(static_cast<qulonglong>(::geteuid()));
    if (::mkdir(local.path.constData(), 0700) != 0 && errno != EEXIST) {
        local.why = systemError("cannot create the folder", local.path, errno);
        return local;
    }
    local.fd = openPrivateFolder(local.path, FolderLinks::DoNotFollow);
    if (!local.fd.valid())
        local.why
            = QStringLiteral("'%1' is not a private folder of this user").arg(QFile::decodeName(local.path));
    return local;
}

// The lock file's name in the local folder: one for each copy's folder, whatever path leads to it.
QByteArray localLockName(const QByteArray &lockFolder)
{
    struct stat st {};
    const QByteArray key = ::stat(lockFolder.constData(), &st) == 0
        ? QByteArray::number(static_cast<qulonglong>(st.st_dev)) + "-"
            + QByteArray::number(static_cast<qulonglong>(st.st_ino))
        : QCryptographicHash::hash(lockFolder, QCryptographicHash::Sha1).toHex().left(20);
    return "tarnwell-launcher-" + key + ".lock";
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

void QtSingleApplication::setLockFolder(const QByteArray &folder)
{
    lockFolder = folder;
}

void QtSingleApplication::setLockFolder(const QString &folder)
{
    setLockFolder(QFile::encodeName(folder));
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

bool QtSingleApplication::stillHoldsLock() const
{
    if (lockFd < 0)
        return false;
    struct stat held {};
    struct stat named {};
    return ::fstat(lockFd, &held) == 0 && held.st_nlink > 0 && ::lstat(lockPath.constData(), &named) == 0
        && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

void QtSingleApplication::acquireGuard()
{
    if (lockFolder.isEmpty()) {
        error = QStringLiteral("no folder for the lock file");
        return;
    }
    const QByteArray &folder = lockFolder;
    // Created as the launcher creates its own folders, under the user's umask; never its parents, so
    // that a missing home folder is not made up here.
    if (::mkdir(folder.constData(), 0777) != 0 && errno != EEXIST) {
        const int err = errno;
        error = systemError("cannot create the folder", folder, err);
        if (err == EROFS)
            lockLocally();
        return;
    }
    // A link to a folder elsewhere is how a user moves the folder to another disk; it is followed.
    UniqueFd dir = openFolder(folder.constData());
    if (!dir.valid()) {
        error = systemError("cannot open the folder", folder, errno);
        return;
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
        error = systemError("cannot examine the folder", folder, errno);
        return;
    }
    // Another user's folder (a run with another user's HOME) could have its lock file taken away by
    // that user at any time; the copy in it is not this user's to change either.
    if (st.st_uid != ::geteuid()) {
        error = QStringLiteral("the folder '%1' belongs to another user").arg(QFile::decodeName(folder));
        return;
    }
    if (lockIn(dir.get(), folder, kLockName) == Outcome::Refused)
        lockLocally();
}

QtSingleApplication::Outcome QtSingleApplication::lockIn(
    int dirFd, const QByteArray &folder, const QByteArray &name)
{
    for (int round = 0; round < kMaxRounds; ++round) {
        Attempt attempt = lockOnce(dirFd, folder, name.constData());
        if (attempt.round == Round::Unusable)
            attempt = replaceUnusable(dirFd, folder, name.constData());
        // A round without news leaves the last one's reason standing.
        if (!attempt.error.isEmpty())
            error = attempt.error;
        switch (attempt.round) {
        case Round::Held:
            lockFd = attempt.held.release();
            lockPath = folder + "/" + name;
            error.clear();
            return Outcome::Held;
        case Round::Busy:
            // An earlier round's failure to open a file that was being replaced is no longer news.
            error.clear();
            otherInstance = true;
            return Outcome::Busy;
        case Round::Failed:
            return Outcome::Failed;
        case Round::Refused:
            return Outcome::Refused;
        case Round::Unusable:
        case Round::Again:
            break;
        }
    }
    if (error.isEmpty())
        error = QStringLiteral("the lock file in '%1' kept changing").arg(QFile::decodeName(folder));
    return Outcome::Failed;
}

// The copy's own folder cannot hold the lock; a local one keeps the launchers of this machine apart,
// which is all a home that keeps no locks allows.
void QtSingleApplication::lockLocally()
{
    const QString refusal = error;
    const LocalFolder local = openLocalFolder();
    if (!local.fd.valid()) {
        error = refusal + QStringLiteral("; ") + local.why;
        return;
    }
    const Outcome outcome = lockIn(local.fd.get(), local.path, localLockName(lockFolder));
    if (outcome == Outcome::Held)
        error = refusal + QStringLiteral("; the lock is '%1'").arg(QFile::decodeName(lockPath));
    else if (outcome != Outcome::Busy)
        error = refusal + QStringLiteral("; ") + error;
}
