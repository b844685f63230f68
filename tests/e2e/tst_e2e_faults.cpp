// Upgrades that go wrong for real: a home folder on a file system that fills up, and a launcher
// killed at any moment of an upgrade and started again.

#include "e2e-fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

#include <limits>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace e2e;

namespace {

// Ends the clients that run from a folder, before a mount under them goes: they keep their working
// folder there, and once it is detached they can no longer be found by their path.
struct EndClientsUnder {
    QString path;
    ~EndClientsUnder() { killClientsUnder(path); }
};

// A world whose package is more than half a megabyte and whose home lies on a file system of 4 MiB of
// its own, for as long as the test runs.
struct SmallHome {
    explicit SmallHome(UserWorld &user)
        : world(user)
        , packaged(user.isValid() && user.useOwnInstallation() && user.installation.addPayload(4, 128 * 1024))
        , tmpfs(QStringLiteral("4m"), user.home(), QStringLiteral("0755"))
        , endClients { user.home() }
    {
    }
    bool isReady() const { return packaged && tmpfs.isMounted(); }

    UserWorld &world;
    const bool packaged;
    SmallTmpfs tmpfs;
    const EndClientsUnder endClients;
};

// Fills the file system that holds `dir` until `leave` bytes are free.
bool fillUpTo(const QString &dir, qint64 leave)
{
    struct statvfs sv {};
    if (::statvfs(QFile::encodeName(dir).constData(), &sv) != 0)
        return false;
    qint64 toWrite = qint64(sv.f_bavail) * qint64(sv.f_frsize) - leave;
    QFile filler(dir + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray chunk(64 * 1024, 'x');
    while (toWrite > 0) {
        const qint64 n = filler.write(chunk.constData(), qMin<qint64>(chunk.size(), toWrite));
        if (n <= 0)
            return false;
        toWrite -= n;
    }
    return filler.flush();
}

}  // namespace

class TestE2EFaults : public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();

    void fullDiskKeepsOldCopy();
    void failedFirstInstallationStartsNothing();
    void readOnlyHomeKeepsTheUpgradesLines();
    void killedAtAnyMomentEndsComplete();

private:
    bool ownMounts = false;
};

void TestE2EFaults::initTestCase()
{
    // Mounts made by this test stay in its own mount namespace: nothing leaks if it dies. This must
    // come before any thread is started.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0
        && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        ownMounts = true;
    QVERIFY(setUpWithX());
}

void TestE2EFaults::fullDiskKeepsOldCopy()
{
    if (!ownMounts)
        QSKIP("mounting a small tmpfs needs root");

    const SmallHome home(newWorld(x.display()));
    QVERIFY(home.isReady());
    UserWorld &world = home.world;
    Installation &system = world.installation;

    QVERIFY(world.installFirst());
    const pid_t oldClient = readPidFile(world.pidFile());
    const QMap<QString, QString> oldCopy = treeManifest(world.appDir());

    // The new package needs more than half a megabyte; 64 KiB are left.
    QVERIFY(system.setBuild(system.build() + 1));
    QVERIFY(fillUpTo(world.home(), 64 * 1024));

    const RunResult r = world.runLauncher();
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    const QMap<QString, QString> copy = treeManifest(world.appDir());
    QVERIFY2(copy == oldCopy, qPrintable(describeDifference(oldCopy, copy)));
    QCOMPARE(world.backups(), QStringList());
    QVERIFY2(world.log().contains("Failed to upgrade package"), world.log().constData());

    QVERIFY2(OrphanReaper::waitForEnd(oldClient, 10000, nullptr), "the old client UI was not stopped");
    pid_t client = -1;
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, &client), "the old copy's client UI was not started");
    QVERIFY(client != oldClient);
}

// A first installation that the disk cannot hold leaves a copy cut short, whose start script may
// itself be cut short mid-line: nothing of it is run. Once there is room, the next run installs.
void TestE2EFaults::failedFirstInstallationStartsNothing()
{
    if (!ownMounts)
        QSKIP("mounting a small tmpfs needs root");

    const SmallHome home(newWorld(x.display()));
    QVERIFY(home.isReady());
    UserWorld &world = home.world;
    QVERIFY(fillUpTo(world.home(), 256 * 1024));

    const RunResult r = world.runLauncher();
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    QVERIFY(!QFile::exists(world.appDir() + QStringLiteral("/INFO")));
    // The lines that the full disk refused are on standard error.
    const QByteArray log = world.log() + r.err;
    QVERIFY2(log.contains("Failed to extract package, and no old installation to rollback"), log.constData());
    QVERIFY2(log.contains("'" + QFile::encodeName(world.appDir())
                 + "' has no version record (the copy is missing or incomplete): the client is not started"),
        log.constData());
    // The start script is waited for: a client it started would run by now.
    QCOMPARE(clientsUnder(world.appDir()), QList<pid_t>());

    QVERIFY(QFile::remove(world.home() + QStringLiteral("/filler")));
    const RunResult next = world.runLauncher();
    QVERIFY2(next.ok(), qPrintable(next.describe()));
    QCOMPARE(world.packageMismatch(), QString());
    QVERIFY2(waitForSingleClient(world.appDir(), 20000, nullptr), "not exactly one client UI runs");
}

// A home that turned read-only under the user (a remount after a disk error) refuses the lock file
// too; the lock is then taken on this machine, and the upgrade is tried and reported as it fails,
// instead of being skipped for want of a lock.
void TestE2EFaults::readOnlyHomeKeepsTheUpgradesLines()
{
    if (!ownMounts)
        QSKIP("a read-only mount needs root");

    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    QVERIFY(world.prepareUpgrade(OldClient::EndsOnTerm));
    const QMap<QString, QString> before = treeManifest(world.home());

    const QByteArray home = QFile::encodeName(world.home());
    QCOMPARE(::mount(home.constData(), home.constData(), nullptr, MS_BIND, nullptr), 0);
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount { home };
    const EndClientsUnder endClients { world.home() };
    QCOMPARE(::mount(nullptr, home.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    const RunResult r = world.runLauncher();
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    // The log file cannot take the lines either: they are on standard error.
    const QStringList errors = messagesAt(parseLog(r.err), QStringLiteral("ERROR"));
    QVERIFY2(
        errors.contains(QStringLiteral("failed to backup app from '%1' -> '%1_tmp9' at max retries, exiting")
                .arg(world.appDir())),
        r.err.constData());
    QVERIFY2(errors.contains(QStringLiteral("Failed to upgrade package")), r.err.constData());
    QVERIFY2(!r.err.contains("no single-instance lock"), r.err.constData());
    const QMap<QString, QString> after = treeManifest(world.home());
    QVERIFY2(after == before, qPrintable(describeDifference(before, after)));
}

void TestE2EFaults::killedAtAnyMomentEndsComplete()
{
    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    // A copy that takes a while, so that many kills land in the middle of it.
    QVERIFY(world.useSlowCopy());
    QVERIFY(world.installFirst());
    Installation &system = world.installation;

    // The faster of two undisturbed upgrades sets the span of the moments. Every run starts without
    // a running client, so that each takes about as long as these.
    int build = system.build();
    qint64 duration = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 2; ++i) {
        killClientsUnder(world.tempPath());
        QVERIFY(system.setBuild(++build));
        QElapsedTimer timer;
        timer.start();
        const RunResult undisturbed = world.runLauncher();
        duration = qMin(duration, timer.elapsed());
        QVERIFY2(undisturbed.ok(), qPrintable(undisturbed.describe()));
    }
    qInfo("an undisturbed upgrade takes %lld ms", duration);

    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    const int rounds = 20;
    int killed = 0;
    int killedWithBackup = 0;
    for (int i = 0; i < rounds; ++i) {
        killClientsUnder(world.tempPath());
        QVERIFY(system.setBuild(++build));
        // One moment in each twentieth of the run, so that the moments cover all of it.
        const int moment = int(double(duration) * (i + random.generateDouble()) / rounds);
        const QString where = QStringLiteral("round %1, killed at %2 of %3 ms (seed %4)")
                                  .arg(i)
                                  .arg(moment)
                                  .arg(duration)
                                  .arg(seed);

        QScopedPointer<QProcess> victim(world.startLauncher());
        QVERIFY(victim->waitForStarted(30000));
        if (!victim->waitForFinished(moment)) {
            // The run with a window ends with the launcher, as soon as the system call it is in
            // returns; until then it holds the single-instance lock, and the next launcher would leave.
            const QList<pid_t> launcher = launcherProcesses(pid_t(victim->processId()));
            victim->kill();
            QVERIFY(victim->waitForFinished(30000));
            QVERIFY2(waitUntilEnded(launcher, 30000),
                qPrintable(where + QStringLiteral(": the run outlived the launcher")));
        }

        if (victim->exitStatus() == QProcess::CrashExit) {
            ++killed;
            if (QFile::exists(world.appDir() + QStringLiteral("_tmp")))
                ++killedWithBackup;
        }

        const RunResult r = world.runLauncher();
        QVERIFY2(r.ok(), qPrintable(where + QStringLiteral(": ") + r.describe()));
        const QString mismatch = world.packageMismatch();
        QVERIFY2(mismatch.isEmpty(), qPrintable(where + QStringLiteral(": ") + mismatch));
        QVERIFY2(
            !clientsUnder(world.appDir()).isEmpty() || waitForSingleClient(world.appDir(), 20000, nullptr),
            qPrintable(where + QStringLiteral(": the client UI was not started")));
    }
    qInfo("%d of %d launchers were killed, %d of them with the old copy moved aside", killed, rounds,
        killedWithBackup);
}

QTEST_GUILESS_MAIN(TestE2EFaults)
#include "tst_e2e_faults.moc"
