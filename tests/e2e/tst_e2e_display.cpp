// Sessions without a usable X display: none at all, one that names no server, a Wayland session
// whose compositor is not there, a platform that cannot start, a real Wayland compositor (weston,
// headless) on which the window opens through Qt's wayland plug-in, and displays that go away or
// stop answering in the middle of a run. The client is installed and started in every case.

#include "e2e-fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

using namespace e2e;

namespace {

// A display number that no X server uses: no socket in the file system or the abstract namespace,
// no lock file.
QString unusedDisplay()
{
    const QByteArray open = readAll(QStringLiteral("/proc/net/unix"));
    for (int n = 99;; ++n) {
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
        if (!QFileInfo::exists(socket) && !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
            && !open.contains(QByteArray(" @") + QFile::encodeName(socket) + '\n'))
            return QStringLiteral(":%1").arg(n);
    }
}

// weston on its headless back end, with a runtime folder of its own for its socket.
class Weston
{
public:
    ~Weston()
    {
        if (weston.state() == QProcess::NotRunning)
            return;
        ::kill(pid(), SIGCONT);  // a test may have stopped it
        weston.terminate();
        if (!weston.waitForFinished(10000)) {
            weston.kill();
            weston.waitForFinished(10000);
        }
    }

    [[nodiscard]] bool start(QString *error)
    {
        if (!runtime.isValid() || ::chmod(QFile::encodeName(runtime.path()).constData(), 0700) != 0) {
            *error = QStringLiteral("no runtime folder for weston");
            return false;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("HOME"), runtime.path());
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        weston.setProcessEnvironment(env);
        weston.setProgram(QStringLiteral("weston"));
        // --debug offers the scene graph that shows which windows are mapped; no idle lock, which
        // would hide them.
        weston.setArguments(
            { QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--socket=") + socket(),
                QStringLiteral("--no-config"), QStringLiteral("--debug"), QStringLiteral("--idle-time=0") });
        weston.setStandardOutputFile(QProcess::nullDevice());
        weston.setStandardErrorFile(runtime.filePath(QStringLiteral("weston.log")));
        weston.start();
        if (!weston.waitForStarted(10000)) {
            *error = QStringLiteral("weston did not start: ") + weston.errorString();
            return false;
        }
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && weston.state() == QProcess::Running) {
            if (!sceneGraph().isNull())
                return true;
            QThread::msleep(50);
        }
        *error = QStringLiteral("weston did not answer on its socket: ")
            + QString::fromLocal8Bit(readAll(runtime.filePath(QStringLiteral("weston.log"))).right(2000));
        return false;
    }

    QString socket() const { return QStringLiteral("tarnwell-e2e"); }
    QString runtimePath() const { return runtime.path(); }
    pid_t pid() const { return pid_t(weston.processId()); }

    // The compositor's own account of its outputs, layers and views; null when it did not answer.
    QString sceneGraph() const
    {
        QProcess debug;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket());
        debug.setProcessEnvironment(env);
        debug.setStandardErrorFile(QProcess::nullDevice());
        debug.start(QStringLiteral("weston-debug"), { QStringLiteral("scene-graph") });
        if (!debug.waitForFinished(10000)) {
            debug.kill();
            debug.waitForFinished(10000);
            return QString();
        }
        const QString out = QString::fromLocal8Bit(debug.readAllStandardOutput());
        return debug.exitCode() == 0 && out.contains(QLatin1String("Output")) ? out : QString();
    }

    // Whether the compositor maps a top-level window with this title that belongs to the launcher.
    bool showsWindow(const QString &title, pid_t launcher) const
    {
        const QString graph = sceneGraph();
        for (const pid_t pid : launcherProcesses(launcher)) {
            const QRegularExpression view(QStringLiteral("role xdg_toplevel, PID %1, .*top-level window '%2'")
                    .arg(pid)
                    .arg(QRegularExpression::escape(title)));
            if (view.match(graph).hasMatch())
                return true;
        }
        return false;
    }

private:
    QTemporaryDir runtime;
    QProcess weston;
};

// A Wayland session as a desktop starts it: no X display at all, so the window can only come through
// the wayland plug-in.
void useWayland(UserWorld &world, const Weston &weston)
{
    world.env.remove(QStringLiteral("DISPLAY"));
    world.env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    world.env.insert(QStringLiteral("WAYLAND_DISPLAY"), weston.socket());
    world.env.insert(QStringLiteral("XDG_RUNTIME_DIR"), weston.runtimePath());
}

bool westonMissing()
{
    return QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("weston-debug")).isEmpty();
}

}  // namespace

class TestE2EDisplay : public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();

    void withoutDisplay_data();
    void withoutDisplay();
    void waylandWindow();
    void displayLost_data();
    void displayLost();
};

void TestE2EDisplay::initTestCase()
{
    QVERIFY(setUpInstallation());
}

void TestE2EDisplay::withoutDisplay_data()
{
    QTest::addColumn<QStringList>("variables");  // NAME=value to set; the session has nothing else

    QTest::newRow("DISPLAY unset") << QStringList();
    QTest::newRow("DISPLAY names no server") << QStringList { QStringLiteral("DISPLAY=") + unusedDisplay() };
    QTest::newRow("Wayland session, compositor gone")
        << QStringList { "XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-gone" };
    QTest::newRow("Wayland socket only, compositor gone") << QStringList { "WAYLAND_DISPLAY=wayland-gone" };
    QTest::newRow("QT_QPA_PLATFORM=wayland, no compositor") << QStringList { "QT_QPA_PLATFORM=wayland" };
    QTest::newRow("QT_QPA_PLATFORM=xcb, DISPLAY names no server")
        << QStringList { "QT_QPA_PLATFORM=xcb", QStringLiteral("DISPLAY=") + unusedDisplay() };
    // Qt aborts on these when there is no device to draw on: eglfs while the application object is
    // made, linuxfb when the window is.
    QTest::newRow("QT_QPA_PLATFORM=eglfs, no device") << QStringList { "QT_QPA_PLATFORM=eglfs" };
    QTest::newRow("QT_QPA_PLATFORM=linuxfb, no device") << QStringList { "QT_QPA_PLATFORM=linuxfb" };
    QTest::newRow("QT_QPA_PLATFORM names no platform") << QStringList { "QT_QPA_PLATFORM=nonsense" };
}

void TestE2EDisplay::withoutDisplay()
{
    QFETCH(QStringList, variables);

    UserWorld &world = newWorld(QString());
    QVERIFY(world.isValid());
    world.env.remove(QStringLiteral("DISPLAY"));
    for (const char *name : { "WAYLAND_DISPLAY", "XDG_SESSION_TYPE" })
        world.env.remove(QString::fromLatin1(name));
    for (const QString &variable : variables)
        world.env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));

    const RunResult r = world.runLauncher();
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    QCOMPARE(r.out, QByteArray("lib path = '") + QFile::encodeName(installation.root) + "/lib/plugins'\n");

    QCOMPARE(world.packageMismatch(), QString());
    pid_t client = -1;
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, &client), "the client UI was not started");
    QTRY_COMPARE_WITH_TIMEOUT(readPidFile(world.pidFile()), client, 20000);

    // One line tells why no window was seen, and nothing else went wrong.
    const QByteArray log = world.log();
    const QStringList warnings = messagesAt(parseLog(log), "WARNING");
    QVERIFY2(warnings.size() == 1 && warnings.first().contains("without a window"), log.constData());
    QVERIFY2(messagesAt(parseLog(log), "ERROR").isEmpty(), log.constData());
}

void TestE2EDisplay::waylandWindow()
{
    if (westonMissing())
        QSKIP("weston is not installed (Debian package weston)");
    Weston weston;
    QString error;
    QVERIFY2(weston.start(&error), qPrintable(error));

    UserWorld &world = newWorld(QString());
    QVERIFY(world.isValid());
    // The platform the launcher chose shows in its DEBUG lines.
    QVERIFY(world.useOwnInstallation());
    QVERIFY(world.installation.setLogLevels("launcher_debug=7\n"));
    useWayland(world, weston);

    // An old client that ignores SIGTERM keeps the upgrade, and with it the window, up for seconds.
    const std::optional<pid_t> oldClient = world.prepareUpgrade(OldClient::IgnoresTerm);
    QVERIFY(oldClient);

    QScopedPointer<QProcess> launcher(world.startLauncher());
    QVERIFY(launcher->waitForStarted(10000));
    const pid_t pid = pid_t(launcher->processId());
    bool shown = false;
    QDeadlineTimer deadline(30000);
    while (!shown && !deadline.hasExpired() && launcher->state() == QProcess::Running) {
        shown = weston.showsWindow(kWindowTitle, pid);
        if (!shown)
            QThread::msleep(50);
    }
    const RunResult r = UserWorld::finish(launcher.data(), 120000);
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    QVERIFY2(shown,
        qPrintable(QStringLiteral("the compositor never mapped the launcher's window; stderr: ")
            + QString::fromLocal8Bit(r.err.right(2000))));

    const QByteArray log = world.log();
    QVERIFY2(log.contains("): window platform is wayland\n"), log.constData());
    QVERIFY2(messagesAt(parseLog(log), "WARNING").isEmpty(), log.constData());
    QVERIFY2(OrphanReaper::waitForEnd(*oldClient, 10000, nullptr), "the old client UI still runs");
    QCOMPARE(world.packageMismatch(), QString());
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, nullptr), "the new client UI was not started");
}

void TestE2EDisplay::displayLost_data()
{
    QTest::addColumn<QString>("server");  // Xvfb or weston
    QTest::addColumn<int>("signal");      // SIGKILL: the server goes away; SIGSTOP: it stops answering
    QTest::addColumn<QString>("moment");  // "start-up", "old client" (the wait for it to end), "copy"

    QTest::newRow("Xvfb killed while the old client is waited for") << "Xvfb" << SIGKILL << "old client";
    QTest::newRow("Xvfb killed during the copy") << "Xvfb" << SIGKILL << "copy";
    QTest::newRow("Xvfb stopped at start-up") << "Xvfb" << SIGSTOP << "start-up";
    QTest::newRow("Xvfb stopped while the old client is waited for") << "Xvfb" << SIGSTOP << "old client";
    QTest::newRow("weston killed while the old client is waited for") << "weston" << SIGKILL << "old client";
    QTest::newRow("weston killed during the copy") << "weston" << SIGKILL << "copy";
    QTest::newRow("weston stopped at start-up") << "weston" << SIGSTOP << "start-up";
}

// The upgrade goes on to its end, the new client runs, and one WARNING says why no window was seen.
void TestE2EDisplay::displayLost()
{
    QFETCH(QString, server);
    QFETCH(int, signal);
    QFETCH(QString, moment);
    const bool wayland = server == QLatin1String("weston");
    if (wayland && westonMissing())
        QSKIP("weston is not installed (Debian package weston)");

    XServer xvfb;
    Weston weston;
    QString error;
    QVERIFY2(wayland ? weston.start(&error) : xvfb.start(&error), qPrintable(error));
    const pid_t serverPid = wayland ? weston.pid() : xvfb.pid();
    UserWorld &world = newWorld(wayland ? QString() : xvfb.display());
    QVERIFY(world.isValid());
    if (wayland)
        useWayland(world, weston);
    // A copy that takes a while, and an old client that ignores SIGTERM, so that the upgrade waits for
    // it with the window up.
    QVERIFY(world.useSlowCopy());
    const std::optional<pid_t> oldClient = world.prepareUpgrade(OldClient::IgnoresTerm);
    QVERIFY(oldClient);

    if (moment == QLatin1String("start-up"))
        QCOMPARE(::kill(serverPid, signal), 0);
    QScopedPointer<QProcess> launcher(world.startLauncher());
    QVERIFY(launcher->waitForStarted(10000));
    const pid_t pid = pid_t(launcher->processId());
    if (moment != QLatin1String("start-up")) {
        QDeadlineTimer deadline(30000);
        const auto reached = [&] {
            if (moment == QLatin1String("copy"))
                return QFile::exists(world.appDir() + QStringLiteral("_tmp"));
            return wayland ? weston.showsWindow(kWindowTitle, pid)
                           : !visibleWindows(xvfb.display(), kWindowTitle).isEmpty();
        };
        while (!reached() && !deadline.hasExpired() && launcher->state() == QProcess::Running)
            QThread::msleep(20);
        QVERIFY2(reached(), qPrintable(QStringLiteral("the launcher never reached the moment: ") + moment));
        QCOMPARE(::kill(serverPid, signal), 0);
    }
    const RunResult r = UserWorld::finish(launcher.data(), 120000);
    QVERIFY2(r.ok(), qPrintable(r.describe()));

    QCOMPARE(world.packageMismatch(), QString());
    QVERIFY2(OrphanReaper::waitForEnd(*oldClient, 10000, nullptr), "the old client UI still runs");
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, nullptr), "not exactly one client UI runs");
    const QByteArray log = world.log();
    const QStringList warnings = messagesAt(parseLog(log), "WARNING");
    QVERIFY2(warnings.size() == 1 && warnings.first().contains("without a window"), log.constData());
}

QTEST_GUILESS_MAIN(TestE2EDisplay)
#include "tst_e2e_display.moc"
