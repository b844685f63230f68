// Prints "running=<0|1>", "held=<0|1>", "error=<why no lock>" and "language=<code>" as a freshly
// started launcher would see them. The lock's folder is TARNWELL_LOCK_FOLDER, or HOME/.Tarnwell.
// With the argument "hold" a probe that holds the guard keeps running (and with it the guard) until
// it is killed, after printing "holding"; "hold-with-child" also starts a long-lived child first and
// prints "child=<pid>"; "hold-and-check" answers every line on its standard input with
// "still=<0|1>", whether it still holds the lock.
// Built a second time with the fault interposer (platform-probe-faults): TARNWELL_FLOCK_FAULT
// "<errno>:<folder>" makes flock fail there.

#include "platform/qtsingleapplication.h"
#include "platform/veltrixlocale.h"

#include <QDir>
#include <QProcess>

#include <cstdio>
#include <cstring>

#ifdef PROBE_WITH_FAULTS
#include "common/fault-interposer.h"

namespace {

void armFaults()
{
    const QByteArray fault = qgetenv("TARNWELL_FLOCK_FAULT");
    const int colon = fault.indexOf(':');
    if (colon <= 0)
        return;
    faults.flockErrno = fault.left(colon).toInt();
    faults.failFlockUnder = fault.mid(colon + 1).toStdString();
}

}  // namespace
#endif

int main(int argc, char **argv)
{
#ifdef PROBE_WITH_FAULTS
    armFaults();
#endif
    QtSingleApplication app(argc, argv, true);
    QString folder = qEnvironmentVariable("TARNWELL_LOCK_FOLDER");
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/.Tarnwell");
    app.setLockFolder(folder);
    std::printf("running=%d\n", app.isRunning() ? 1 : 0);
    std::printf("held=%d\n", app.holdsLock() ? 1 : 0);
    std::printf("error=%s\n", qPrintable(app.lockError()));
    std::printf("language=%s\n", qPrintable(VeltrixLocale::getInstance()->getDefaultLanguage()));

    const bool hold = argc > 1 && std::strncmp(argv[1], "hold", 4) == 0 && app.holdsLock();
    if (hold && std::strcmp(argv[1], "hold-with-child") == 0) {
        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral("sleep"), { QStringLiteral("600") }, QString(), &pid))
            return 2;
        std::printf("child=%lld\n", static_cast<long long>(pid));
    }
    if (hold)
        std::printf("holding\n");
    std::fflush(stdout);
    if (hold && std::strcmp(argv[1], "hold-and-check") == 0) {
        char line[64];
        while (std::fgets(line, sizeof line, stdin)) {
            std::printf("still=%d\n", app.stillHoldsLock() ? 1 : 0);
            std::fflush(stdout);
        }
        return 0;
    }
    return hold ? app.exec() : 0;
}
