#pragma once

#include <QApplication>

// A QApplication that knows whether another launcher is already working on the same user's copy of
// the client. The guard is a lock that the kernel drops when its holder dies.
class QtSingleApplication : public QApplication
{
    Q_OBJECT
public:
    // GUIenabled is accepted for the callers' sake; a Qt 5 QApplication always has a GUI.
    QtSingleApplication(int &argc, char **argv, bool GUIenabled = true);
    ~QtSingleApplication() override;

    // True when another process holds the guard. When no lock can be made at all (no writable
    // private folder for it), the answer is false so that start-up goes on.
    bool isRunning();

private:
    void acquireGuard();

    int lockFd = -1;
    bool otherInstance = false;
};
