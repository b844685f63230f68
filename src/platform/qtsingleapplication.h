#pragma once

#include <QApplication>
#include <QByteArray>
#include <QString>

// A QApplication that knows whether another launcher is already working on the same user's copy of
// the client. The guard is a lock file that the kernel unlocks when its holder dies.
class QtSingleApplication : public QApplication
{
    Q_OBJECT
public:
    // GUIenabled is accepted for the callers' sake; a Qt 5 QApplication always has a GUI.
    QtSingleApplication(int &argc, char **argv, bool GUIenabled = true);
    ~QtSingleApplication() override;

    // The folder that holds the lock file: the per-user folder of the copy that the guard protects,
    // as the caller's rules place it (its bytes, as the system calls take them). Set before the first
    // isRunning(); created when missing.
    void setLockFolder(const QByteArray &folder);
    void setLockFolder(const QString &folder);

    // True when another process holds the guard. The lock is taken at the first call. Where the
    // folder's file system refuses locks (some network homes) or is read-only, the lock is taken in
    // a private folder of the user on this machine instead: the runtime folder, else one under /tmp.
    [[nodiscard]] bool isRunning();
    // Whether this process holds the guard. False with isRunning() false means no lock could be had
    // at all; lockError() then says why.
    bool holdsLock() const;
    // Why no lock could be had; with a lock, empty, or why it lies outside the lock folder.
    QString lockError() const;
    // Whether the lock held is still the file at the lock path: a lock file removed or replaced (by a
    // user who took it for stale) no longer keeps other launchers out. Safe from any thread.
    bool stillHoldsLock() const;

private:
    enum class Outcome { Held, Busy, Failed, Refused };
    void acquireGuard();
    Outcome lockIn(int dirFd, const QByteArray &folder, const QByteArray &name);
    void lockLocally();

    QByteArray lockFolder;
    bool guardTried = false;
    int lockFd = -1;
    QByteArray lockPath;
    bool otherInstance = false;
    QString error;
};
