// Prints "running=<0|1>" and "language=<code>" as a freshly started launcher would see them.
// With the argument "hold" it then keeps running (and with it the guard) until it is killed;
// "hold-with-child" also starts a long-lived child first and prints "child=<pid>".

#include "qtsingleapplication.h"
#include "veltrixlocale.h"

#include <QProcess>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QtSingleApplication app(argc, argv, true);
    std::printf("running=%d\n", app.isRunning() ? 1 : 0);
    std::printf("language=%s\n", qPrintable(VeltrixLocale::getInstance()->getDefaultLanguage()));

    const bool hold = argc > 1 && std::strncmp(argv[1], "hold", 4) == 0;
    if (argc > 1 && std::strcmp(argv[1], "hold-with-child") == 0) {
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
