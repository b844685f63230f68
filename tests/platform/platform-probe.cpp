// Prints "running=<0|1>", "held=<0|1>", "error=<why no lock>" and "language=<code>" as a freshly
// started launcher would see them. The lock's folder is TARNWELL_LOCK_FOLDER, or HOME/.Tarnwell.
// With the argument "hold" a probe that holds the guard keeps running (and with it the guard) until
// it is killed, after printing "holding"; "hold-with-child" also starts a long-lived child first and
// prints "child=<pid>".

#include "platform/qtsingleapplication.h"
#include "platform/veltrixlocale.h"

#include <QDir>
#include <QProcess>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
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
    return hold ? app.exec() : 0;
}
