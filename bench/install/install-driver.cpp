// Whole-process driver for the installation step: the path keys for HOME and the system
// installation ROOT, then InstallWithBackup as the run sequence calls it.
//   bench-install-driver HOME ROOT
#include "service/linux/linux-service.h"
#include "service/service-paths.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOME ROOT\n", argv[0]);
        return 2;
    }
    ServicePaths::registerKeys(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));

    LinuxService service;
    const int rc = service.InstallWithBackup();
    service.freeDiscardedBackups();
    return rc == 0 ? 0 : 1;
}
