// The real launcher, several at once on a lock file they cannot use, and on small files of the user
// and of the installation that would block it in open or never end.

#include "e2e-fixture.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace e2e;

namespace {

// Puts something of the given shape where path is: "symlink" (to a file that must stay as it is),
// "fifo", "folder", "zero" (a link to /dev/zero), "huge" (a regular file of 128 KiB), "root-owned
// file" (mode 0600).
bool makeShape(const QString &path, const QString &shape, const QString &victim)
{
    QFile::remove(path);
    QDir(path).removeRecursively();
    const QByteArray native = QFile::encodeName(path);
    if (shape == QLatin1String("symlink")) {
        return writeFile(victim, "mine\n") && QFile::link(victim, path);
    }
    if (shape == QLatin1String("fifo"))
        return ::mkfifo(native.constData(), 0600) == 0;
    if (shape == QLatin1String("folder"))
        return QDir().mkpath(path + QStringLiteral("/inside"));
    if (shape == QLatin1String("zero"))
        return QFile::link(QStringLiteral("/dev/zero"), path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (shape == QLatin1String("huge")) {
        const QByteArray line(1023, '#');
        for (int i = 0; i < 128; ++i) {
            if (file.write(line + '\n') != 1024)
                return false;
        }
        return true;
    }
    file.close();
    return ::chown(native.constData(), 0, 0) == 0 && ::chmod(native.constData(), 0600) == 0;
}

// Whether a line of the log carries the level's tag and the message.
bool logHas(const QByteArray &log, const QByteArray &tag, const QByteArray &message)
{
    const QStringList messages = messagesAt(parseLog(log), QString::fromUtf8(tag));
    for (const QString &text : messages) {
        if (text.contains(QString::fromUtf8(message)))
            return true;
    }
    return false;
}

}  // namespace

class TestE2EGuard : public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();

    void launchersTogether_data();
    void launchersTogether();
    void blockingFiles_data();
    void blockingFiles();
    void leftoverBackupGoesOnANormalRun();
    void anotherUsersFolderIsLeftAlone();
    void lockTakenAwayDuringAnUpgrade_data();
    void lockTakenAwayDuringAnUpgrade();
};

void TestE2EGuard::initTestCase()
{
    QVERIFY(setUpWithX());
}

void TestE2EGuard::launchersTogether_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("launchers");

    for (const char *shape : { "symlink", "fifo", "folder", "root-owned file", "group-writable folder" }) {
        for (int launchers : { 2, 8 })
            QTest::addRow("%s, %d launchers", shape, launchers) << QString::fromLatin1(shape) << launchers;
    }
}

// A login and a menu click, or two installations, with an upgrade pending: whatever lies at the lock
// path, exactly one launcher installs, and the copy ends whole with exactly one client UI.
void TestE2EGuard::launchersTogether()
{
    QFETCH(QString, shape);
    QFETCH(int, launchers);

    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    // su, cron and ssh sessions have no runtime folder; the lock must not need one.
    world.env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    const bool unprivileged = shape == QLatin1String("root-owned file");
    if (unprivileged) {
        // A file left by one run with sudo that kept HOME: only a user other than root is refused it.
        E2E_SKIP_UNLESS_ROOT();
        QVERIFY(world.openToOthers());
        QCOMPARE(::chown(QFile::encodeName(world.home()).constData(), 65534, 65534), 0);
        world.runAsNobody();
    }
    QVERIFY(world.installFirst());
    // The usual umask 002 of user-private groups makes the folder group-writable.
    QCOMPARE(::chmod(QFile::encodeName(world.tarnwellDir()).constData(), 0775), 0);
    const QString lock = world.tarnwellDir() + QStringLiteral("/launcher.lock");
    const QString victim = world.tempPath() + QStringLiteral("/victim");

    for (int round = 0; round < 2; ++round) {
        QVERIFY(world.makeCopyOlder());
        if (shape != QLatin1String("group-writable folder"))
            QVERIFY2(makeShape(lock, shape, victim), qPrintable(shape));

        std::vector<std::unique_ptr<QProcess>> running;
        for (int i = 0; i < launchers; ++i)
            running.emplace_back(world.startLauncher());
        for (auto &launcher : running) {
            const RunResult r = UserWorld::finish(launcher.get(), 120000);
            QVERIFY2(r.ok(), qPrintable(r.describe()));
        }

        QCOMPARE(world.packageMismatch(), QString());
        QCOMPARE(world.backups(), QStringList());
        QVERIFY2(waitForSingleClient(world.appDir(), 20000, nullptr), "not exactly one client UI runs");
        const QFileInfo lockInfo(lock);
        QVERIFY(lockInfo.isFile() && !lockInfo.isSymLink());
        if (shape == QLatin1String("symlink")) {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("mine\n"));
        }
        QVERIFY2(!world.log().contains("no single-instance lock"), world.log().constData());
    }
}

void TestE2EGuard::blockingFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("shape");

    for (const char *kind : { "user INFO", "system INFO", "ui.pid", "level file", "log file" }) {
        for (const char *shape : { "fifo", "zero", "folder", "huge" })
            QTest::addRow("%s, %s", kind, shape) << QString::fromLatin1(kind) << QString::fromLatin1(shape);
    }
}

// Each shape would hold the launcher in open or in an endless read; the harness's time-out is the
// only clock here. The launcher treats the file as unreadable, says so, and goes on to the client.
void TestE2EGuard::blockingFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, shape);

    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    QVERIFY(world.useOwnInstallation());
    Installation &copy = world.installation;
    QVERIFY(world.installFirst());

    QString path;
    QByteArray tag;
    QByteArray expected;
    if (kind.contains(QLatin1String("INFO"))) {
        path = kind == QLatin1String("user INFO") ? world.appDir() + QStringLiteral("/INFO")
                                                  : copy.root + QStringLiteral("/INFO");
        tag = "WARNING";
        expected = "version record '" + QFile::encodeName(path) + "' is not readable";
    } else if (kind == QLatin1String("ui.pid")) {
        // Read only on the way to an upgrade.
        QVERIFY(world.makeCopyOlder());
        QVERIFY(copy.setLogLevels("service_debug=5\n"));
        path = world.pidFile();
        tag = "NOTE";
        expected = "Failed to read pid file '" + QFile::encodeName(path) + "', not exist ?";
    } else if (kind == QLatin1String("level file")) {
        path = copy.root + QStringLiteral("/log/launcher.debug");
    } else {
        QVERIFY(copy.setLogLevels("launcher_debug=7\n"));
        path = world.logFile();
    }
    QVERIFY(makeShape(path, shape, QString()));

    const RunResult r = world.runLauncher(600000);
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    if (kind == QLatin1String("log file")) {
        // A device such as /dev/zero takes the lines and drops them, as a link to /dev/null is meant
        // to; a FIFO or a folder cannot take them, and they go to stderr.
        const bool refused = shape == QLatin1String("fifo") || shape == QLatin1String("folder");
        const QByteArray warning = "log file '" + QFile::encodeName(path) + "' cannot be used";
        QVERIFY2(logHas(r.err, "WARNING", warning) == refused, r.err.constData());
        if (shape == QLatin1String("huge"))
            QVERIFY2(logHas(world.log(), "INFO", ">>> "), "no line was appended to the log");
    } else if (!expected.isEmpty()) {
        QVERIFY2(logHas(world.log(), tag, expected), world.log().constData());
    }

    if (kind == QLatin1String("user INFO")) {
        // Without a version record the copy counts as old and is replaced by a whole one.
        QCOMPARE(world.packageMismatch(), QString());
    }
    if (kind == QLatin1String("ui.pid")) {
        // The old client UI could not be found to be stopped; the new one runs all the same.
        QTRY_VERIFY_WITH_TIMEOUT(!clientsUnder(world.appDir()).isEmpty(), 20000);
    } else {
        QVERIFY2(waitForSingleClient(world.appDir(), 20000, nullptr), "not exactly one client UI runs");
    }
}

// A launcher stopped at logout while it removed the backup leaves part of it; the next run, with the
// copy current, removes it.
void TestE2EGuard::leftoverBackupGoesOnANormalRun()
{
    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    QVERIFY(world.useOwnInstallation());
    QVERIFY(world.installation.setLogLevels("service_debug=6\n"));
    QVERIFY(world.installFirst());
    const QString leftover = world.appDir() + QStringLiteral("_tmp");
    QVERIFY(QDir().mkpath(leftover + QStringLiteral("/bin/half")));
    const QMap<QString, QString> copyBefore = treeManifest(world.appDir());

    const RunResult r = world.runLauncher();
    QVERIFY2(r.ok(), qPrintable(r.describe()));
    QCOMPARE(world.backups(), QStringList());
    QVERIFY2(logHas(world.log(), "INFO", "removing leftover backup '" + QFile::encodeName(leftover) + "'"),
        world.log().constData());
    QCOMPARE(treeManifest(world.appDir()), copyBefore);
}

// The per-user folder of another user (made by a run with sudo that kept HOME, then opened to all):
// nothing of theirs is run, moved or removed, even with an upgrade due, nothing of this user's is
// left there, and standard error says why.
void TestE2EGuard::anotherUsersFolderIsLeftAlone()
{
    E2E_SKIP_UNLESS_ROOT();
    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    QVERIFY(world.installForOthers());
    QVERIFY(world.makeCopyOlder());
    QVERIFY(QFile::remove(world.logFile()));
    for (const QString &folder : { world.home(), world.tarnwellDir(), world.tarnwellDir() + "/log" })
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    const QMap<QString, QString> before = treeManifest(world.home());

    world.runAsNobody();
    const RunResult r = world.runLauncher();
    QVERIFY2(r.ok(), qPrintable(r.describe()));

    QVERIFY2(logHas(r.err, "WARNING",
                 "'" + QFile::encodeName(world.tarnwellDir())
                     + "' belongs to another user (uid 0): nothing is installed, started or written there"),
        r.err.constData());
    const QMap<QString, QString> after = treeManifest(world.home());
    QVERIFY2(after == before, qPrintable(describeDifference(before, after)));
    // The start script is waited for, so a client it started would run by now.
    QCOMPARE(clientsUnder(world.appDir()), QList<pid_t>());
}

// A user who takes the lock file for stale removes it while a launcher upgrades, and the next
// launcher takes a new one. The first changes nothing more once it notices; whatever the moment, a
// whole copy (old or new) remains, and the next run ends with the new copy alone and one client UI.
void TestE2EGuard::lockTakenAwayDuringAnUpgrade_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("lock file removed") << "remove";
    QTest::newRow("lock file renamed") << "rename";
}

void TestE2EGuard::lockTakenAwayDuringAnUpgrade()
{
    QFETCH(QString, change);

    UserWorld &world = newWorld(x.display());
    QVERIFY(world.isValid());
    QVERIFY(world.useSlowCopy());
    QVERIFY(world.installFirst());
    const QString lock = world.tarnwellDir() + QStringLiteral("/launcher.lock");

    const int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        const QMap<QString, QString> oldCopy = treeManifest(world.appDir());
        QVERIFY(world.installation.setBuild(world.installation.build() + 1));
        const QMap<QString, QString> package = treeManifest(world.installation.packageDir());
        std::unique_ptr<QProcess> first(world.startLauncher());
        // Once the old copy has been moved aside, the first launcher is in the middle of its work.
        QTRY_VERIFY_WITH_TIMEOUT(first->state() == QProcess::NotRunning
                || QFileInfo::exists(world.appDir() + QStringLiteral("_tmp")),
            60000);
        if (change == QLatin1String("remove"))
            QFile::remove(lock);
        else
            QFile::rename(lock, lock + QStringLiteral(".stale"));
        std::unique_ptr<QProcess> second(world.startLauncher());
        for (QProcess *launcher : { first.get(), second.get() }) {
            const RunResult r = UserWorld::finish(launcher, 120000);
            QVERIFY2(r.ok(), qPrintable(r.describe()));
        }
        QFile::remove(lock + QStringLiteral(".stale"));

        bool whole = false;
        const QStringList places = world.backups() + QStringList { QStringLiteral("Tarnwell.app") };
        for (const QString &place : places) {
            const QMap<QString, QString> copy = treeManifest(world.tarnwellDir() + QLatin1Char('/') + place);
            whole = whole || copy == oldCopy || copy == package;
        }
        QVERIFY2(whole,
            qPrintable(QStringLiteral("round %1: no whole copy in %2").arg(round).arg(places.join(' '))));

        const RunResult next = world.runLauncher();
        QVERIFY2(next.ok(), qPrintable(next.describe()));
        QCOMPARE(world.packageMismatch(), QString());
        QCOMPARE(world.backups(), QStringList());
        QVERIFY2(waitForSingleClient(world.appDir(), 20000, nullptr), "not exactly one client UI runs");
    }
    const QStringList noticed = messagesAt(parseLog(world.log()), QStringLiteral("WARNING"))
                                    .filter(QStringLiteral("the single-instance lock was taken away before"));
    qInfo("the first launcher noticed the loss in %d of %d rounds", int(noticed.size()), rounds);
}

QTEST_GUILESS_MAIN(TestE2EGuard)
#include "tst_e2e_guard.moc"
