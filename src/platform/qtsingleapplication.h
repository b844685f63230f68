#pragma once

#include <QApplication>

// A QApplication that knows whether another launcher of the same user and the same installation
// is already running. The guard is a lock that the kernel drops when its holder dies.
class QtSingleApplication : public QApplication
{
    Q_OBJECT
public:
    QtSingleApplication(int &argc, char **argv, bool GUIenabled = true);
    ~QtSingleApplication() override;

    bool isRunning();

private:
    int lockFd = -1;
    bool checked = false;
    bool otherInstance = false;
};
