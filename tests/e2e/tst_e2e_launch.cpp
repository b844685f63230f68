// The real launcher on a real X server: first installation, nothing to do, upgrades that stop the
// client UI, a second launcher during an upgrade, and a home folder that cannot be written.

#include "e2e-fixture.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>
#include <vector>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;

class TestE2ELaunch : public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();

    void firstInstallation_data();
    void firstInstallation();
    void nothingToDo();
    void upgradeStopsClient_data();
    void upgradeStopsClient();
    void secondLauncherDuringUpgrade();
    void readOnlyHome_data();
    void readOnlyHome();
    void startScriptsTogether();
};

void TestE2ELaunch::initTestCase()
{
    QVERIFY(setUpWithX());
    qInfo("installation %s on display %s", qPrintable(installation.root), qPrintable(x.display()));
}

void TestE2ELaunch::firstInstallation_data()
{
    QTest::addColumn<QString>("homeName");
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<QString>("dataHome");  // relative to the test's folder; empty: not set
    QTest::addColumn<bool>("underDataHome");

    QTest::newRow("plain home") << "home" << QString() << QString() << false;
    QTest::newRow("home with a blank") << "my home" << QString() << QString() << false;
    QTest::newRow("Deepin with XDG_DATA_HOME") << "home"
                                               << "Deepin"
                                               << "data home/" << true;
    QTest::newRow("Deepin without XDG_DATA_HOME") << "home"
                                                  << "Deepin" << QString() << false;
    QTest::newRow("lower-case deepin ignores XDG_DATA_HOME") << "home"
                                                             << "deepin"
                                                             << "data" << false;
}

void TestE2ELaunch::firstInstallation()
{
    QFETCH(QString, homeName);
    QFETCH(QString, desktop);
    QFETCH(QString, dataHome);
    QFETCH(bool, underDataHome);

    UserWorld &world = newWorld(x.display(), homeName);
    QVERIFY(world.isValid());
    if (!desktop.isEmpty())
        world.env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), desktop);
    if (!dataHome.isEmpty()) {
        const QString path = world.tempPath() + QLatin1Char('/') + dataHome;
        QVERIFY(QDir().mkpath(path));
        world.env.insert(QStringLiteral("XDG_DATA_HOME"), path);
    }
    QCOMPARE(world.base() != world.home(), underDataHome);

    MapWatcher watcher(x.display());
    QVERIFY(watcher.isValid());
    const RunResult r = world.runLauncher();
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    QCOMPARE(r.out, QByteArray("lib path = '") + QFile::encodeName(installation.root) + "/lib/plugins'\n");
    QVERIFY2(watcher.mapCount() > 0, "the progress window was never shown during the installation");

    QCOMPARE(world.packageMismatch(), QString());
    QVERIFY(QFile::exists(world.logFile()));
    if (underDataHome)
        QVERIFY2(!QFile::exists(world.home() + QStringLiteral("/.Tarnwell")), "the home folder was used");

    pid_t client = -1;
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, &client), "the client UI was not started");
    QTRY_COMPARE_WITH_TIMEOUT(readPidFile(world.pidFile()), client, 20000);
}

void TestE2ELaunch::nothingToDo()
{
    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    QVERIFY(world.installFirst());
    const QList<pid_t> before = clientsUnder(world.appDir());
    const QMap<QString, QString> copyBefore = treeManifest(world.appDir());
    struct stat infoBefore {};
    QCOMPARE(::stat(QFile::encodeName(world.appDir() + "/INFO").constData(), &infoBefore), 0);

    MapWatcher watcher(x.display());
    QVERIFY(watcher.isValid());
    const RunResult r = world.runLauncher();
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    QCOMPARE(watcher.mapCount(), 0);

    // Not reinstalled: the same files, not copies of them.
    struct stat infoAfter {};
    QCOMPARE(::stat(QFile::encodeName(world.appDir() + "/INFO").constData(), &infoAfter), 0);
    QCOMPARE(infoAfter.st_ino, infoBefore.st_ino);
    QCOMPARE(treeManifest(world.appDir()), copyBefore);
    // The start script ran and left the running client alone.
    QCOMPARE(clientsUnder(world.appDir()), before);
}

void TestE2ELaunch::upgradeStopsClient_data()
{
    QTest::addColumn<bool>("ignoresTerm");
    QTest::newRow("client ends on SIGTERM") << false;
    QTest::newRow("client ignores SIGTERM") << true;
}

void TestE2ELaunch::upgradeStopsClient()
{
    QFETCH(bool, ignoresTerm);

    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    const std::optional<pid_t> oldClient
        = world.prepareUpgrade(ignoresTerm ? OldClient::IgnoresTerm : OldClient::EndsOnTerm);
    QVERIFY(oldClient);
    QFile marker(world.appDir() + QStringLiteral("/bin/left-from-old-copy"));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();

    MapWatcher watcher(x.display());
    QVERIFY(watcher.isValid());
    const RunResult r = world.runLauncher();
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    QVERIFY(watcher.mapCount() > 0);

    int status = 0;
    QVERIFY2(OrphanReaper::waitForEnd(*oldClient, 10000, &status), "the old client UI still runs");
    if (ignoresTerm) {
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the client was not killed by force");
    } else {
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the client did not end on its own");
    }

    QCOMPARE(world.packageMismatch(), QString());
    QCOMPARE(world.backups(), QStringList());

    pid_t newClient = -1;
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, &newClient), "the new client UI was not started");
    QVERIFY(newClient != *oldClient);
    QTRY_COMPARE_WITH_TIMEOUT(readPidFile(world.pidFile()), newClient, 20000);
}

void TestE2ELaunch::secondLauncherDuringUpgrade()
{
    // A client that ignores SIGTERM holds the first launcher in its upgrade for about five seconds.
    std::optional<SlowUpgrade> upgrade = startSlowUpgrade(x.display());
    QVERIFY(upgrade);
    UserWorld &world = upgrade->world;
    QProcess *first = upgrade->launcher.get();

    // Held still while the second one runs, so that the check below does not race the first one's
    // five-second wait on a slow machine; a stopped process keeps its lock.
    const QList<pid_t> firstPids = launcherProcesses(pid_t(first->processId()));
    for (const pid_t pid : firstPids)
        QCOMPARE(::kill(pid, SIGSTOP), 0);
    const RunResult second = world.runLauncher(30000);
    const QMap<QString, QString> copyMeanwhile = treeManifest(world.appDir());
    const bool backupMeanwhile = QFile::exists(world.appDir() + QStringLiteral("_tmp"));
    for (const pid_t pid : firstPids)
        QCOMPARE(::kill(pid, SIGCONT), 0);
    QVERIFY2(second.ok(), qPrintable(second.describe()));
    QVERIFY(second.out.startsWith("lib path = '"));
    // The first one is still waiting for the old client: nothing may have moved yet.
    QCOMPARE(copyMeanwhile, upgrade->oldCopy);
    QVERIFY(!backupMeanwhile);

    const RunResult r = UserWorld::finish(first, 120000);
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    QCOMPARE(world.packageMismatch(), QString());
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, nullptr), "not exactly one client UI runs");
}

void TestE2ELaunch::readOnlyHome_data()
{
    QTest::addColumn<bool>("upgradeDue");
    QTest::newRow("copy up to date") << false;
    QTest::newRow("upgrade due") << true;
}

void TestE2ELaunch::readOnlyHome()
{
    QFETCH(bool, upgradeDue);
    E2E_SKIP_UNLESS_ROOT();

    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    // The user's own home and copy, in which the user can write nothing (another user's copy is never
    // run: that is tst_e2e_guard's).
    QVERIFY(world.installForOthers());
    QVERIFY(QDir(world.tarnwellDir() + QStringLiteral("/log")).removeRecursively());
    if (upgradeDue)
        QVERIFY(world.makeCopyOlder());
    QCOMPARE(QProcess::execute(QStringLiteral("chown"),
                 { QStringLiteral("-R"), QStringLiteral("65534:65534"), world.home() }),
        0);
    QCOMPARE(QProcess::execute(
                 QStringLiteral("chmod"), { QStringLiteral("-R"), QStringLiteral("a-w"), world.home() }),
        0);
    const QMap<QString, QString> before = treeManifest(world.tarnwellDir());

    world.runAsNobody();
    const RunResult r = world.runLauncher();
    QVERIFY2(r.ok(), qPrintable(r.describe()));

    QVERIFY2(!QFile::exists(world.logFile()), "a log appeared in a read-only home folder");
    const QMap<QString, QString> after = treeManifest(world.tarnwellDir());
    QVERIFY2(after == before, qPrintable(describeDifference(before, after)));
    pid_t client = -1;
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, &client), "the client UI was not started");
    QCOMPARE(processUid(client), uid_t(65534));
}

// The sample client's start script called several times at once (a login, the menu, the upgrade
// unit): one client UI, not one for each.
void TestE2ELaunch::startScriptsTogether()
{
    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    QVERIFY(world.installFirst());

    const QString script = world.appDir() + QStringLiteral("/package/start-stop");
    for (int round = 0; round < 3; ++round) {
        killClientsUnder(world.tempPath());
        QFile::remove(world.pidFile());
        std::vector<std::unique_ptr<QProcess>> starts;
        for (int i = 0; i < 3; ++i) {
            starts.emplace_back(new QProcess);
            starts.back()->setProcessEnvironment(world.env);
            // Through timeout, whose name the reaper of the client's processes leaves alone, so that
            // QProcess gets the script's exit status.
            starts.back()->start(
                QStringLiteral("timeout"), { QStringLiteral("60"), script, QStringLiteral("start") });
        }
        for (auto &start : starts) {
            QVERIFY(start->waitForFinished(60000));
            QCOMPARE(start->exitCode(), 0);
        }
        QVERIFY2(waitForSingleClient(world.appDir(), 20000, nullptr), "not exactly one client UI runs");
    }
}

QTEST_GUILESS_MAIN(TestE2ELaunch)
#include "tst_e2e_launch.moc"
