// The progress window of a real upgrade under a real window manager: its title and width, a
// screenshot for the eye, and what Escape or a close from the window manager do to the upgrade.

#include "e2e-fixture.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace e2e;

namespace {
const QString windowTitle = QStringLiteral("Tarnwell Client");
}

class TestE2EWindow : public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();

    void windowDuringUpgrade();
    void closeDuringUpgrade_data();
    void closeDuringUpgrade();
    void widthFollowsScreenScale_data();
    void widthFollowsScreenScale();

private:
    // An installed copy one build behind, with a client UI that ignores SIGTERM: the upgrade then
    // waits about five seconds for it with the window up.
    bool prepareSlowUpgrade(UserWorld &world, pid_t *oldClient);
    void verifyUpgradeCompleted(const UserWorld &world, const RunResult &r, pid_t oldClient);

    XServer x;
    WindowManager wm;
};

void TestE2EWindow::initTestCase()
{
    QString why;
    QVERIFY2(setUpInstallation(&why), qPrintable(why));
    QString error;
    QVERIFY2(x.start(&error), qPrintable(error));
    QVERIFY2(wm.start(x.display(), &error), qPrintable(error));
}

bool TestE2EWindow::prepareSlowUpgrade(UserWorld &world, pid_t *oldClient)
{
    QString why;
    if (!world.isValid() || !world.installFirst(&why, "1")) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    *oldClient = readPidFile(world.pidFile());
    return world.makeCopyOlder();
}

void TestE2EWindow::verifyUpgradeCompleted(const UserWorld &world, const RunResult &r, pid_t oldClient)
{
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    QVERIFY2(!r.err.contains("QThread: Destroyed while thread is still running"), r.err.constData());
    // Killed by force means the wait for the old client ran its full course.
    int status = 0;
    QVERIFY2(OrphanReaper::waitForEnd(oldClient, 10000, &status), "the old client UI still runs");
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const QMap<QString, QString> package = treeManifest(installation.packageDir());
    const QMap<QString, QString> copy = treeManifest(world.appDir());
    QVERIFY2(copy == package, qPrintable(describeDifference(package, copy)));
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, nullptr),
        qPrintable(QStringLiteral("the new client UI was not started; end of the launcher's log:\n")
            + QString::fromUtf8(world.log().right(4000))));
}

void TestE2EWindow::windowDuringUpgrade()
{
    UserWorld world(x.display(), installation);
    clientRoot = world.tempPath();
    pid_t oldClient = -1;
    QVERIFY(prepareSlowUpgrade(world, &oldClient));

    QScopedPointer<QProcess> launcher(world.startLauncher());
    const QString id = waitForWindow(x.display(), windowTitle, launcher.data(), 30000);
    QVERIFY2(!id.isEmpty(), "no window titled 'Tarnwell Client' appeared");
    QCOMPARE(
        xTool(x.display(), QStringLiteral("xdotool"), { QStringLiteral("getwindowname"), id }), windowTitle);
    QCOMPARE(windowWidth(x.display(), id), 400);

    // The label cannot be read through X; the picture is kept for a person to look at.
    const QString shot = QCoreApplication::applicationDirPath() + QStringLiteral("/progress-window.png");
    QFile::remove(shot);
    QVERIFY(!xTool(x.display(), QStringLiteral("import"), { QStringLiteral("-window"), id, shot }).isNull());
    QVERIFY(QFileInfo(shot).size() > 0);
    qInfo("screenshot of the progress window: %s", qPrintable(shot));

    const RunResult r = UserWorld::finish(launcher.data(), 120000);
    verifyUpgradeCompleted(world, r, oldClient);
    QVERIFY(visibleWindows(x.display(), windowTitle).isEmpty());
}

void TestE2EWindow::closeDuringUpgrade_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");  // "%id" stands for the window

    QTest::newRow("Escape key") << "xdotool" << QStringList { "key", "--window", "%id", "Escape" };
    QTest::newRow("window-manager close") << "wmctrl" << QStringList { "-i", "-c", "%id" };
}

void TestE2EWindow::closeDuringUpgrade()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);

    UserWorld world(x.display(), installation);
    clientRoot = world.tempPath();
    pid_t oldClient = -1;
    QVERIFY(prepareSlowUpgrade(world, &oldClient));

    QScopedPointer<QProcess> launcher(world.startLauncher());
    const QString id = waitForWindow(x.display(), windowTitle, launcher.data(), 30000);
    QVERIFY2(!id.isEmpty(), "no window titled 'Tarnwell Client' appeared");
    args.replaceInStrings(QStringLiteral("%id"), id);
    QVERIFY(!xTool(x.display(), program, args).isNull());

    const RunResult r = UserWorld::finish(launcher.data(), 120000);
    verifyUpgradeCompleted(world, r, oldClient);
}

void TestE2EWindow::widthFollowsScreenScale_data()
{
    QTest::addColumn<int>("dpi");
    QTest::addColumn<int>("width");
    QTest::newRow("scale 1.25") << 120 << 500;
    QTest::newRow("scale 1.5") << 144 << 600;
}

void TestE2EWindow::widthFollowsScreenScale()
{
    QFETCH(int, dpi);
    QFETCH(int, width);

    // A screen of its own, without a window manager, scaled the way desktops scale.
    XServer screen;
    QString error;
    QVERIFY2(screen.start(&error), qPrintable(error));
    QVERIFY(setXftDpi(screen.display(), dpi));
    UserWorld world(screen.display(), installation);
    clientRoot = world.tempPath();
    pid_t oldClient = -1;
    QVERIFY(prepareSlowUpgrade(world, &oldClient));

    QScopedPointer<QProcess> launcher(world.startLauncher());
    const QString id = waitForWindow(screen.display(), windowTitle, launcher.data(), 30000);
    QVERIFY2(!id.isEmpty(), "no window titled 'Tarnwell Client' appeared");
    QCOMPARE(windowWidth(screen.display(), id), width);
    const RunResult r = UserWorld::finish(launcher.data(), 120000);
    QVERIFY2(r.ok(), qPrintable(r.describe()));
}

QTEST_GUILESS_MAIN(TestE2EWindow)
#include "tst_e2e_window.moc"
