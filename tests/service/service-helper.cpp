// Runs one service operation in a process of its own, so that a test can kill it, run it as another
// user, or keep a misdirected signal away from the test runner.
//   service-helper install|upgrade|terminate|start
// Environment: HOME, SERVICE_ROOT (the system installation), SERVICE_LOG and SERVICE_LEVELS (log file
// and level file). Exit status: 0 when the operation succeeded, 1 when it failed, 2 for bad usage.

#include "service-paths.h"
#include "service/linux/linux-service.h"
#include "support/debug-log.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s install|upgrade|terminate|start\n", argv[0]);
        return 2;
    }
    RegisterServicePaths(QDir::homePath(), qEnvironmentVariable("SERVICE_ROOT"));
    // A log that cannot be opened shows in the test that reads it, as lines that are missing.
    if (qEnvironmentVariableIsSet("SERVICE_LOG"))
        (void)LogSetup(File, qEnvironmentVariable("SERVICE_LOG").toStdString(),
            qEnvironmentVariable("SERVICE_LEVELS").toStdString(), 50, 1);

    LinuxService service;
    const char *op = argv[1];
    if (std::strcmp(op, "install") == 0) {
        const int rc = service.InstallWithBackup();
        service.freeDiscardedBackups();
        return rc == 0 ? 0 : 1;
    }
    if (std::strcmp(op, "upgrade") == 0)
        return service.UpgradePackage() == 0 ? 0 : 1;
    if (std::strcmp(op, "terminate") == 0) {
        service.TerminateClientUI();
        return 0;
    }
    if (std::strcmp(op, "start") == 0) {
        service.StartClient();
        return 0;
    }
    return 2;
}
