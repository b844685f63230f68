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
    void verifyUpgradeCompleted(SlowUpgrade &upgrade);

    WindowManager wm;
};

void TestE2EWindow::initTestCase()
{
    QVERIFY(setUpWithX());
    QString error;
    QVERIFY2(wm.start(x.display(), &error), qPrintable(error));
}

// The launcher ends well, having waited for the old client to the end and then upgraded the copy.
void TestE2EWindow::verifyUpgradeCompleted(SlowUpgrade &upgrade)
{
    const RunResult r = UserWorld::finish(upgrade.launcher.get(), 120000);
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    QVERIFY2(!r.err.contains("QThread: Destroyed while thread is still running"), r.err.constData());
    // Killed by force means the wait for the old client ran its full course.
    int status = 0;
    QVERIFY2(OrphanReaper::waitForEnd(upgrade.oldClient, 10000, &status), "the old client UI still runs");
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const UserWorld &world = upgrade.world;
    QCOMPARE(world.packageMismatch(), QString());
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, nullptr),
        qPrintable(QStringLiteral("the new client UI was not started; end of the launcher's log:\n")
            + QString::fromUtf8(world.log().right(4000))));
}

void TestE2EWindow::windowDuringUpgrade()
{
    std::optional<SlowUpgrade> upgrade = startSlowUpgrade(x.display());
    QVERIFY(upgrade);
    const QString id = upgrade->window;
    QCOMPARE(
        xTool(x.display(), QStringLiteral("xdotool"), { QStringLiteral("getwindowname"), id }), kWindowTitle);
    QCOMPARE(windowWidth(x.display(), id), 400);

    // The label cannot be read through X; the picture is kept for a person to look at.
    const QString shot = QCoreApplication::applicationDirPath() + QStringLiteral("/progress-window.png");
    QFile::remove(shot);
    QVERIFY(!xTool(x.display(), QStringLiteral("import"), { QStringLiteral("-window"), id, shot }).isNull());
    QVERIFY(QFileInfo(shot).size() > 0);
    qInfo("screenshot of the progress window: %s", qPrintable(shot));

    verifyUpgradeCompleted(*upgrade);
    QVERIFY(visibleWindows(x.display(), kWindowTitle).isEmpty());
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

    std::optional<SlowUpgrade> upgrade = startSlowUpgrade(x.display());
    QVERIFY(upgrade);
    args.replaceInStrings(QStringLiteral("%id"), upgrade->window);
    QVERIFY(!xTool(x.display(), program, args).isNull());
    verifyUpgradeCompleted(*upgrade);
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
    std::optional<SlowUpgrade> upgrade = startSlowUpgrade(screen.display());
    QVERIFY(upgrade);
    QCOMPARE(windowWidth(screen.display(), upgrade->window), width);
    const RunResult r = UserWorld::finish(upgrade->launcher.get(), 120000);
    QVERIFY2(r.ok(), qPrintable(r.describe()));
}

QTEST_GUILESS_MAIN(TestE2EWindow)
#include "tst_e2e_window.moc"
