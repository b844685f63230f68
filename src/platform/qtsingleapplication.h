#pragma once

#include <QApplication>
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
    // as the caller's rules place it. Set before the first isRunning(); created when missing.
    void setLockFolder(const QString &folder);

    // True when another process holds the guard. The lock is taken at the first call.
    bool isRunning();
    // Whether this process holds the guard. False with isRunning() false means no lock could be had
    // at all; lockError() then says why.
    bool holdsLock() const;
    QString lockError() const;

private:
    void acquireGuard();

    QString lockFolder;
    bool guardTried = false;
    int lockFd = -1;
    bool otherInstance = false;
    QString error;
};
