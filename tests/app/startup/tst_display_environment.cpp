// The environment the launcher sets for Qt before its application object exists: kept away from the
// client it starts, and never overriding what the user set. Each case runs this executable once more
// as a probe, since an application object can be made only once per process.
//   tst_display_environment --probe   prints the variables as Qt saw them and as children see them

#include "app/display-platform.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const kVariables[] = { "QT_XCB_GL_INTEGRATION", "DBUS_SESSION_BUS_ADDRESS" };

void printVariables(const char *when)
{
    for (const char *name : kVariables) {
        const char *value = std::getenv(name);
        std::printf("%s %s=%s\n", when, name, value ? value : "<unset>");
    }
}

int probe(int argc, char **argv)
{
    chooseLightDisplayEnvironment();
    printVariables("before");
    QApplication app(argc, argv);
    printVariables("after");
    return 0;
}

}  // namespace

class TestDisplayEnvironment : public QObject
{
    Q_OBJECT
private slots:
    void variables_data();
    void variables();
};

void TestDisplayEnvironment::variables_data()
{
    QTest::addColumn<QStringList>("given");   // NAME=value, or "bus socket" for $XDG_RUNTIME_DIR/bus
    QTest::addColumn<QStringList>("before");  // what Qt sees while the application object is made
    QTest::addColumn<QStringList>("after");   // what children see afterwards

    const QStringList untouched { "QT_XCB_GL_INTEGRATION=<unset>", "DBUS_SESSION_BUS_ADDRESS=<unset>" };
    QTest::newRow("no session bus") << QStringList {}
                                    << QStringList { "QT_XCB_GL_INTEGRATION=none",
                                           "DBUS_SESSION_BUS_ADDRESS=disabled:" }
                                    << untouched;
    QTest::newRow("bus socket in the runtime folder")
        << QStringList { "bus socket" }
        << QStringList { "QT_XCB_GL_INTEGRATION=none", "DBUS_SESSION_BUS_ADDRESS=<unset>" } << untouched;
    const QStringList user { "QT_XCB_GL_INTEGRATION=xcb_egl", "DBUS_SESSION_BUS_ADDRESS=unix:path=/x" };
    QTest::newRow("set by the user") << user << user << user;
    QTest::newRow("accessibility forced on")
        << QStringList { "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1" }
        << QStringList { "QT_XCB_GL_INTEGRATION=none", "DBUS_SESSION_BUS_ADDRESS=<unset>" } << untouched;
}

void TestDisplayEnvironment::variables()
{
    QFETCH(QStringList, given);
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);

    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : kVariables)
        env.remove(name);
    env.remove("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    for (const QString &entry : given) {
        if (entry == "bus socket") {
            // Only its presence counts; nothing listens.
            QFile socket(runtime.path() + "/bus");
            QVERIFY(socket.open(QIODevice::WriteOnly));
        } else {
            env.insert(entry.section('=', 0, 0), entry.section('=', 1));
        }
    }

    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QCoreApplication::applicationFilePath(), { "--probe" });
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QStringList lines
        = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QStringList expected;
    for (const QString &line : before)
        expected << "before " + line;
    for (const QString &line : after)
        expected << "after " + line;
    QCOMPARE(lines, expected);
}

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--probe") == 0)
        return probe(argc, argv);
    QApplication app(argc, argv);
    TestDisplayEnvironment test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_display_environment.moc"
