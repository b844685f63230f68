// Whole-process driver for the installation step: the path keys for HOME and the system
// installation ROOT, then InstallWithBackup as the run sequence calls it.
//   bench-install-driver HOME ROOT
#include "platform/uipathmanager.h"
#include "service/linux/linux-service.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOME ROOT\n", argv[0]);
        return 2;
    }
    const QString home = QDir::cleanPath(QString::fromLocal8Bit(argv[1]));
    const QString tarnwell = home + "/.Tarnwell";
    UIPathManager *paths = UIPathManager::getInstance();
    paths->setPath("user_tarnwell_path", tarnwell);
    paths->setPath("user_tarnwell_app_path", tarnwell + "/Tarnwell.app");
    paths->setPath("user_tarnwell_resource_path", tarnwell + "/Tarnwell.app");
    paths->setPath("user_tarnwell_ui_path", tarnwell + "/Tarnwell.app/bin/ostrel-ui");
    paths->setPath("user_nimbarro_path", home + "/.Nimbarro");
    paths->setPath("root_resource_path", QDir::cleanPath(QString::fromLocal8Bit(argv[2])));

    LinuxService service;
    return service.InstallWithBackup() == 0 ? 0 : 1;
}
