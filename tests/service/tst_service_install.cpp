#include "service-fixture.h"
#include "service/linux/linux-service.h"

#include "common/mounts.h"
#include "common/unprivileged-copies.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kHelper = QStringLiteral(SERVICE_HELPER);

bool exists(const QString &path)
{
    struct stat st {};
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The text of a symbolic link, or a null string when path is none.
QString linkText(const QString &path)
{
    char text[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
    return length < 0 ? QString() : QFile::decodeName(QByteArray(text, int(length)));
}

QStringList backups(const TestHome &home)
{
    return QDir(home.Tarnwell())
        .entryList({ "Tarnwell.app_tmp*" }, QDir::AllEntries | QDir::Hidden | QDir::System);
}

// Old copies renamed out of the way and not yet freed.
QStringList discarded(const TestHome &home)
{
    return QDir(home.Tarnwell())
        .entryList({ "Tarnwell.app_discarded_*" }, QDir::AllEntries | QDir::Hidden | QDir::System);
}

// What an earlier run may have left under the first backup name: nothing, an empty folder, a folder
// with files, or a complete older copy.
void makeLeftover(
    const QString &first, const QString &leftover, const QString &build, const QByteArray &payload)
{
    if (leftover == "empty")
        QVERIFY(QDir().mkpath(first));
    else if (leftover == "files")
        QVERIFY(writeFile(first + "/junk/file", "junk"));
    else if (leftover == "complete")
        MakePackage(first, build, payload);
}

// Installation in a process of its own; as the unprivileged user when asked. Returns the exit code.
int runHelper(const TestHome &home, const QString &op, bool asNobody)
{
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    if (asNobody) {
        const UnprivilegedCopies &copies = UnprivilegedCopies::Get();
        helper.setProcessEnvironment(copies.Environment(home.HelperEnvironment()));
        helper.start(kAsNobody.first(), kAsNobody.mid(1) + QStringList { copies.Program(kHelper), op });
    } else {
        helper.setProcessEnvironment(home.HelperEnvironment());
        helper.start(kHelper, { op });
    }
    if (!helper.waitForFinished(120000) || helper.exitStatus() != QProcess::NormalExit)
        return -1;
    return helper.exitCode();
}

}  // namespace

class TestServiceInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstInstallation_data();
    void firstInstallation();
    void upgrade_data();
    void upgrade();
    void allBackupNamesTaken();
    void failedCopyRollsBack_data();
    void failedCopyRollsBack();
    void failedFirstInstallation();
    void modesAndLinks();
    void linksThatAreNoFiles_data();
    void linksThatAreNoFiles();
    void killedDuringCopy_data();
    void killedDuringCopy();
    void leftoverBackupsBesideCurrentCopy_data();
    void leftoverBackupsBesideCurrentCopy();
    void lockLostAtEveryStep_data();
    void lockLostAtEveryStep();
    void anotherUsersCopy_data();
    void anotherUsersCopy();
};

void TestServiceInstall::initTestCase()
{
    umask(022);
}

void TestServiceInstall::firstInstallation_data()
{
    QTest::addColumn<QString>("leftover");
    QTest::addColumn<QString>("homeName");
    QTest::newRow("nothing left over") << "none"
                                       << "home";
    QTest::newRow("home folder with blanks") << "none"
                                             << "my home folder";
    QTest::newRow("empty leftover backup") << "empty"
                                           << "home";
    QTest::newRow("leftover backup with files") << "files"
                                                << "home";
    // An earlier run moved the old copy aside and was killed before it had made the new one.
    QTest::newRow("complete old copy left as backup") << "complete"
                                                      << "home";
}

void TestServiceInstall::firstInstallation()
{
    QFETCH(QString, leftover);
    QFETCH(QString, homeName);

    TestHome home(homeName);
    MakePackage(home.Package(), "121");
    makeLeftover(home.App() + "_tmp", leftover, "120", "old");

    LinuxService service;
    QCOMPARE(service.InstallWithBackup(), 0);
    QCOMPARE(treeSnapshot(home.App()), treeSnapshot(home.Package()));
    QCOMPARE(backups(home), QStringList());
    QCOMPARE(home.Messages("ERROR"), QStringList());
    QCOMPARE(home.Messages("INFO"),
        QStringList({ "INFO copy package:'" + home.Package() + "' -> '" + home.App() + "' ",
            "INFO user installation is ready, removing backup app" }));
    QCOMPARE(home.Messages("NOTE").size(), leftover == "complete" ? 1 : 0);
}

void TestServiceInstall::upgrade_data()
{
    QTest::addColumn<QString>("leftover");
    QTest::addColumn<QStringList>("errors");  // %1: the application folder
    QTest::newRow("plain upgrade") << "none" << QStringList();
    QTest::newRow("empty leftover backup is replaced") << "empty" << QStringList();
    QTest::newRow("leftover backup with files: next name")
        << "files" << QStringList { "ERROR failed to backup app from '%1' -> '%1_tmp'" };
    QTest::newRow("leftover complete copy: next name")
        << "complete" << QStringList { "ERROR failed to backup app from '%1' -> '%1_tmp'" };
}

void TestServiceInstall::upgrade()
{
    QFETCH(QString, leftover);
    QFETCH(QStringList, errors);

    TestHome home;
    MakePackage(home.Package(), "121", "new");
    MakePackage(home.App(), "120", "old");
    QVERIFY(writeFile(home.App() + "/only-in-old", "old"));
    makeLeftover(home.App() + "_tmp", leftover, "119", "older");

    const auto oldCopy = treeSnapshot(home.App());

    LinuxService service;
    QCOMPARE(service.UpgradePackage(), 0);
    QCOMPARE(treeSnapshot(home.App()), treeSnapshot(home.Package()));
    QCOMPARE(backups(home), QStringList());
    for (QString &error : errors)
        error = error.arg(home.App());
    QCOMPARE(home.Messages("ERROR"), errors);
    QCOMPARE(home.Messages("INFO", "user installation is ready").size(), 1);
    QCOMPARE(home.Messages("DEBUG", "local appdata exist").size(), 1);

    // The old copy is out of the way under a name of its own until its blocks are freed; a leftover
    // with files went the same way.
    const QStringList aside = discarded(home);
    QCOMPARE(aside.size(), leftover == "files" || leftover == "complete" ? 2 : 1);
    QVERIFY(std::any_of(aside.begin(), aside.end(),
        [&](const QString &name) { return treeSnapshot(home.Tarnwell() + "/" + name) == oldCopy; }));
    service.freeDiscardedBackups();
    QCOMPARE(discarded(home), QStringList());
    QCOMPARE(QDir(home.Tarnwell()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { "Tarnwell.app" });
    QCOMPARE(home.Messages("ERROR"), errors);
}

void TestServiceInstall::allBackupNamesTaken()
{
    TestHome home;
    MakePackage(home.Package(), "121", "new");
    MakePackage(home.App(), "120", "old");
    for (int n = 0; n <= 9; ++n)
        QVERIFY(writeFile(QString::fromStdString(BackupName(home.App().toStdString(), n)) + "/taken", "x"));
    const auto before = treeSnapshot(home.App());

    LinuxService service;
    QCOMPARE(service.InstallWithBackup(), -1);
    QCOMPARE(treeSnapshot(home.App()), before);

    QStringList expected;
    for (int n = 0; n <= 9; ++n) {
        expected << "ERROR failed to backup app from '" + home.App() + "' -> '"
                + QString::fromStdString(BackupName(home.App().toStdString(), n)) + "'";
    }
    expected << "ERROR failed to backup app from '" + home.App() + "' -> '" + home.App()
            + "_tmp9' at max retries, exiting";
    QCOMPARE(home.Messages("ERROR"), expected);
    QCOMPARE(home.Messages("INFO", "copy package").size(), 0);
    for (int n = 0; n <= 9; ++n)
        QCOMPARE(QDir(QString::fromStdString(BackupName(home.App().toStdString(), n))).entryList(QDir::Files),
            QStringList { "taken" });
}

void TestServiceInstall::failedCopyRollsBack_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("line");  // %1: package folder
    QTest::newRow("missing package folder") << "missing"
                                            << "ERROR FSCopyPath: source path '%1' does not exist";
    QTest::newRow("unreadable file, unprivileged user") << "unreadable file"
                                                        << "ERROR CopyFile: open(%1/zz/secret)";
    QTest::newRow("unreadable package folder, unprivileged user")
        << "unreadable folder"
        << "WARNING FSCopyPath: failed to create handle  for src '%1' failed";
    QTest::newRow("full disk, small tmpfs as HOME") << "full disk"
                                                    << "ERROR CopyFile: write:";
    QTest::newRow("full disk, small ext4 image as HOME") << "full ext4"
                                                         << "ERROR CopyFile: write:";
    QTest::newRow("named pipe in the package")
        << "fifo"
        << "ERROR CopyFile: " + QStringLiteral("%1/zz-pipe is not a regular file");
}

void TestServiceInstall::failedCopyRollsBack()
{
    QFETCH(QString, fault);
    QFETCH(QString, line);

    const bool privileged
        = fault == "unreadable file" || fault == "unreadable folder" || fault.startsWith("full");
    if (privileged && geteuid() != 0)
        QSKIP("needs root to change user or mount");

    TestHome home;
    std::unique_ptr<SmallTmpfs> tmpfs;
    std::unique_ptr<LoopMount> ext4;
    if (fault == "full disk") {
        tmpfs = std::make_unique<SmallTmpfs>("1m", home.home);
        if (!tmpfs->isMounted())
            QSKIP("mount refused in this environment");
    } else if (fault == "full ext4") {
        // Unlike tmpfs it has write-back and a journal, so the copy's flush has real work to do there.
        ext4 = std::make_unique<LoopMount>("ext4", home.dir.path() + "/home.img", home.home, "4m");
        if (!ext4->isMounted())
            QSKIP(qPrintable(ext4->error()));
    }
    if (fault != "missing")
        MakePackage(home.Package(), "121", "new");
    MakePackage(home.App(), "120", "old");
    QVERIFY(writeFile(home.App() + "/only-in-old", "old", 0600));
    QVERIFY(QFile::link("bin/ostrel-ui", home.App() + "/ui-link"));
    const auto before = treeSnapshot(home.App());

    int rc = 0;
    if (fault == "unreadable file" || fault == "unreadable folder") {
        if (fault == "unreadable file")
            QVERIFY(writeFile(home.Package() + "/zz/secret", "secret", 0600));
        else
            QVERIFY(QFile::setPermissions(home.Package(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        QVERIFY(home.HandToNobody());
        rc = runHelper(home, "install", true) == 0 ? 0 : -1;
    } else {
        if (fault.startsWith("full"))
            QVERIFY(writeFile(home.Package() + "/big/blob", QByteArray(3 << 20, 'b')));
        if (fault == "fifo")
            QVERIFY(prepareEntries(home.Package().toStdString(), { "p:zz-pipe" }));
        LinuxService service;
        rc = service.InstallWithBackup();
    }

    QCOMPARE(rc, -1);
    QCOMPARE(treeSnapshot(home.App()), before);
    QCOMPARE(backups(home), QStringList());
    QStringList messages = home.LogMessages();
    QVERIFY(messages.contains("ERROR Failed to extract package, rollback to old installation"));
    const QString wanted = QString(line).replace("%1", home.Package());
    QVERIFY2(
        std::any_of(messages.begin(), messages.end(), [&](const QString &m) { return m.startsWith(wanted); }),
        qPrintable(wanted));
}

void TestServiceInstall::failedFirstInstallation()
{
    TestHome home;
    LinuxService service;
    QCOMPARE(service.InstallWithBackup(), -1);
    QCOMPARE(home.Messages("ERROR"),
        QStringList({ "ERROR FSCopyPath: source path '" + home.Package() + "' does not exist",
            "ERROR Failed to extract package, and no old installation to rollback" }));
    QVERIFY(!exists(home.App()));
}

void TestServiceInstall::modesAndLinks()
{
    TestHome home;
    MakePackage(home.Package(), "121");
    QVERIFY(writeFile(home.Package() + "/a", "run me", 0755));
    QVERIFY(writeFile(home.Package() + "/b/c", "private", 0600));
    QVERIFY(QFile::link("a", home.Package() + "/l"));

    LinuxService service;
    QCOMPARE(service.InstallWithBackup(), 0);
    QCOMPARE(fileMode(home.App() + "/a"), 0755);
    QCOMPARE(fileMode(home.App() + "/b/c"), 0600);
    // A link arrives as a regular file with its target's bytes.
    QFileInfo link(home.App() + "/l");
    QVERIFY(!link.isSymLink());
    QCOMPARE(fileMode(home.App() + "/l"), 0755);
    QFile copied(link.filePath());
    QVERIFY(copied.open(QIODevice::ReadOnly));
    QCOMPARE(copied.readAll(), QByteArray("run me"));

    // A single file at the top gets the plain file mode.
    QCOMPARE(
        service.FSCopyPath((home.Package() + "/a").toStdString(), (home.home + "/single").toStdString()), 0);
    QCOMPARE(fileMode(home.home + "/single"), 0644);
}

void TestServiceInstall::linksThatAreNoFiles_data()
{
    QTest::addColumn<QStringList>("entries");  // made in the package, as prepareEntries takes them
    QTest::addColumn<bool>("linkedPackage");   // the package folder itself a link to where it lies
    QTest::newRow("link to a folder") << QStringList { "l:share-link>share" } << false;
    QTest::newRow("link to a folder elsewhere") << QStringList { "l:tmp-link>/tmp" } << false;
    QTest::newRow("dangling link") << QStringList { "l:share/gone>nowhere" } << false;
    // Followed, they would make the copy endless.
    QTest::newRow("link to its own folder") << QStringList { "l:share/deep/loop>." } << false;
    QTest::newRow("link to the package folder") << QStringList { "l:share/deep/er/top>../../.." } << false;
    QTest::newRow("package folder a link") << QStringList() << true;
}

// A package holding links that lead to no regular file installs, every time, and its copy leads
// where the package leads: such links arrive as links with the same text.
void TestServiceInstall::linksThatAreNoFiles()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, linkedPackage);

    TestHome home;
    const QString package = linkedPackage ? home.root + "/kept-elsewhere" : home.Package();
    MakePackage(package, "121", "new");
    QVERIFY(prepareEntries(package.toStdString(), entries));
    if (linkedPackage)
        QVERIFY(QDir().mkpath(home.root + "/package") && QFile::link(package, home.Package()));
    MakePackage(home.App(), "120", "old");

    for (int run = 0; run < 2; ++run) {
        LinuxService service;
        QCOMPARE(service.InstallWithBackup(), 0);
        auto expected = treeManifest(package);
        auto copied = treeManifest(home.App());
        // The snapshot resolves links; what must match is their text.
        for (const QString &entry : entries) {
            const QString name = entry.mid(2).section('>', 0, 0);
            QCOMPARE(linkText(home.App() + "/" + name), entry.section('>', 1));
            expected.remove(name);
            copied.remove(name);
        }
        QVERIFY2(copied == expected, qPrintable(describeDifference(expected, copied)));
        QCOMPARE(backups(home), QStringList());
        QCOMPARE(home.Messages("ERROR"), QStringList());
    }
}

void TestServiceInstall::killedDuringCopy_data()
{
    QTest::addColumn<bool>("oldCopy");
    QTest::newRow("first installation") << false;
    QTest::newRow("upgrade") << true;
}

// A launcher killed (logout, power loss) while it copies must leave a copy that the next run
// recognises as incomplete, keep the old copy until the new one is complete, and finish the job
// on the next run.
void TestServiceInstall::killedDuringCopy()
{
    QFETCH(bool, oldCopy);

    TestHome home;
    MakeLargePackage(home.Package(), 3000, 30 << 20, "121");
    if (oldCopy)
        MakePackage(home.App(), "120", "old");
    const auto old = treeSnapshot(home.App());

    const auto startOver = [&] {
        QVERIFY(QDir(home.App()).removeRecursively());
        for (const QString &backup : backups(home))
            QVERIFY(QDir(home.Tarnwell() + "/" + backup).removeRecursively());
        if (oldCopy)
            MakePackage(home.App(), "120", "old");
    };
    // How long a whole run takes here, so that the kills can be spread over it: the copy writes
    // everything first and flushes once, and a kill may land in either part.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(runHelper(home, "install", false), 0);
    const qint64 runMs = std::max<qint64>(clock.elapsed(), 50);
    startOver();

    int kills = 0;
    for (int attempt = 0; attempt < 12 && kills < 3; ++attempt) {
        QProcess helper;
        helper.setProcessEnvironment(home.HelperEnvironment());
        helper.setProcessChannelMode(QProcess::ForwardedChannels);
        helper.start(kHelper, { "install" });
        QVERIFY(helper.waitForStarted());
        // Once the new copy has begun, at a moment spread over the run. Where there is an old copy,
        // the new one begins only after the old one has been moved aside; before that the
        // application folder is still the old copy.
        QTRY_VERIFY_WITH_TIMEOUT(helper.state() == QProcess::NotRunning
                || ((!oldCopy || exists(home.App() + "_tmp"))
                    && QDir(home.App()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size() > 1),
            60000);
        QTest::qWait(
            int(runMs * (attempt % 4) / 4 + QRandomGenerator::global()->bounded(int(runMs / 4 + 1))));
        helper.kill();
        QVERIFY(helper.state() == QProcess::NotRunning || helper.waitForFinished(60000));
        const bool finished = helper.exitStatus() == QProcess::NormalExit;
        if (finished || exists(home.App() + "/INFO")) {
            // The copy was complete before the kill: either the run had ended, or only the removal
            // of the old copy was cut short. Start over from the same state.
            if (finished)
                QCOMPARE(helper.exitCode(), 0);
            QCOMPARE(treeSnapshot(home.App()), treeSnapshot(home.Package()));
            startOver();
            continue;
        }
        ++kills;
        // The interrupted copy carries no version record, so the next run reinstalls it.
        QVERIFY(!exists(home.App() + "/INFO"));
        if (oldCopy)
            QCOMPARE(treeSnapshot(home.App() + "_tmp"), old);
    }
    QVERIFY2(kills >= 2, qPrintable(QString("%1 kills landed in the copy").arg(kills)));

    QCOMPARE(runHelper(home, "install", false), 0);
    QCOMPARE(treeSnapshot(home.App()), treeSnapshot(home.Package()));
    QCOMPARE(backups(home), QStringList());
}

void TestServiceInstall::leftoverBackupsBesideCurrentCopy_data()
{
    QTest::addColumn<bool>("complete");
    QTest::newRow("complete copy") << true;
    // The backup may be the only whole copy a later run can go back to.
    QTest::newRow("copy without its version record") << false;
}

// A run stopped at logout while it removed the backup leaves part of it behind; the next run with
// nothing to install clears such leftovers, and only names the installation gives its backups.
void TestServiceInstall::leftoverBackupsBesideCurrentCopy()
{
    QFETCH(bool, complete);

    TestHome home;
    MakePackage(home.App(), "121");
    if (!complete)
        QVERIFY(QFile::remove(home.App() + "/INFO"));
    const QStringList leftovers { home.App() + "_tmp", home.App() + "_tmp3", home.App() + "_tmp9" };
    QVERIFY(writeFile(leftovers[0] + "/bin/half", "half"));
    QVERIFY(QDir().mkpath(leftovers[1]));
    // A link goes as a link.
    const QString elsewhere = home.home + "/elsewhere";
    QVERIFY(writeFile(elsewhere + "/keep", "keep"));
    QVERIFY(QFile::link(elsewhere, leftovers[2]));
    // What a run cut short while it freed a discarded backup leaves: part of it, under its own name.
    const QString discardedLeftover = home.App() + "_discarded_4242_1765500000_123_1";
    QVERIFY(writeFile(discardedLeftover + "/bin/part", "part"));
    // Only the ten names the installation gives; these look alike but are not among them.
    const QStringList others { home.App() + "_tmp.notes", home.App() + "_tmpx", home.App() + "_tmp0",
        home.App() + "_tmp12", home.App() + "_tmp007", home.Tarnwell() + "/data",
        home.App() + "_discarded_notes", home.App() + "_discarded_" };
    for (const QString &other : others)
        QVERIFY(writeFile(other + "/file", "mine"));
    const auto copyBefore = treeSnapshot(home.App());

    LinuxService service;
    service.removeLeftoverBackups();
    // Nothing goes under a backup name any more; the blocks are freed later, once the client runs.
    for (const QString &leftover : leftovers)
        QCOMPARE(exists(leftover), !complete);
    service.freeDiscardedBackups();

    QVERIFY(!exists(discardedLeftover));
    QCOMPARE(home.Messages("INFO", "removing discarded backup"),
        QStringList { "INFO removing discarded backup '" + discardedLeftover + "'" });
    QCOMPARE(treeSnapshot(home.App()), copyBefore);
    for (const QString &other : others)
        QVERIFY2(QFileInfo::exists(other + "/file"), qPrintable(other));
    QVERIFY(QFileInfo::exists(elsewhere + "/keep"));
    QStringList removed;
    for (const QString &leftover : leftovers) {
        if (QFileInfo::exists(leftover) || QFileInfo(leftover).isSymLink())
            continue;
        removed << "INFO removing leftover backup '" + leftover + "'";
    }
    QStringList lines = home.Messages("INFO", "removing leftover backup");
    lines.sort();
    removed.sort();
    QCOMPARE(lines, removed);
    QCOMPARE(removed.size(), complete ? 3 : 0);
    QCOMPARE(home.Messages("ERROR"), QStringList());
}

void TestServiceInstall::lockLostAtEveryStep_data()
{
    QTest::addColumn<QString>("start");
    QTest::newRow("upgrade") << "upgrade";
    QTest::newRow("first installation") << "first";
    QTest::newRow("copy fails, rollback") << "failing";
    QTest::newRow("interrupted run resumed") << "interrupted";
}

// The lock file removed or replaced while this launcher works (a user who took it for stale, another
// launcher that took a new one): from the first step after that, the copy and its backups are
// another launcher's, and this one changes nothing more. Whatever the step, a whole copy remains.
void TestServiceInstall::lockLostAtEveryStep()
{
    QFETCH(QString, start);

    for (int lossAt = 1;; ++lossAt) {
        QVERIFY2(lossAt < 40, "the installation never ends");
        TestHome home;
        MakePackage(home.Package(), "121", "new");
        if (start == "failing")
            QVERIFY(prepareEntries(home.Package().toStdString(), { "p:zz-pipe" }));
        if (start != "first")
            MakePackage(start == "interrupted" ? home.App() + "_tmp" : home.App(), "120", "old");
        if (start == "interrupted")
            QVERIFY(writeFile(home.App() + "/bin/half", "half"));
        const QList<TreeSnapshot> whole { treeSnapshot(
                                              start == "interrupted" ? home.App() + "_tmp" : home.App()),
            treeSnapshot(home.Package()) };

        LinuxService service;
        int asked = 0;
        bool lost = false;
        TreeSnapshot atLoss;
        service.lockHeld = [&] {
            if (++asked < lossAt)
                return true;
            if (!lost)
                atLoss = treeSnapshot(home.Tarnwell());
            lost = true;
            return false;
        };
        const int rc = service.UpgradePackage();
        if (!lost) {
            QCOMPARE(rc, start == "failing" ? -1 : 0);
            QCOMPARE(home.Messages("WARNING"), QStringList());
            break;
        }
        QVERIFY(service.leftAlone);
        QCOMPARE(treeSnapshot(home.Tarnwell()), atLoss);
        QCOMPARE(home.Messages("WARNING", "the single-instance lock was taken away before").size(), 1);
        if (start != "first") {
            bool kept = false;
            const QStringList places = backups(home) + QStringList { "Tarnwell.app" };
            for (const QString &name : places)
                kept = kept || whole.contains(treeSnapshot(home.Tarnwell() + "/" + name));
            QVERIFY2(kept,
                qPrintable(QString("no whole copy left after losing the lock at question %1").arg(lossAt)));
        }
    }
}

void TestServiceInstall::anotherUsersCopy_data()
{
    QTest::addColumn<QString>("foreign");
    QTest::newRow("copy") << "copy";
    QTest::newRow("per-user folder") << "folder";
}

// Another user's copy (left by a run as root that kept HOME, or in a shared HOME) is not stopped,
// moved, replaced or removed, even by root, and one line says so.
void TestServiceInstall::anotherUsersCopy()
{
    QFETCH(QString, foreign);
    if (geteuid() != 0)
        QSKIP("needs root to give a folder to another user");

    TestHome home;
    MakePackage(home.Package(), "121", "new");
    MakePackage(home.App(), "120", "old");
    QVERIFY(writeFile(home.App() + "_tmp/left", "over"));
    const QString owned = foreign == "copy" ? home.App() : home.Tarnwell();
    QCOMPARE(::chown(QFile::encodeName(owned).constData(), 65534, 65534), 0);
    const auto before = treeSnapshot(home.Tarnwell());

    LinuxService service;
    QCOMPARE(service.UpgradePackage(), -1);
    service.removeLeftoverBackups();
    service.StartClient();

    QCOMPARE(treeSnapshot(home.Tarnwell()), before);
    QCOMPARE(home.Messages("WARNING"),
        QStringList { "WARNING '" + owned
            + "' belongs to another user (uid 65534): nothing in it is run, moved or removed" });
    QCOMPARE(home.Messages("ERROR"), QStringList());
    QCOMPARE(home.Messages("DEBUG", "local appdata exist"), QStringList());
}

QTEST_GUILESS_MAIN(TestServiceInstall)
#include "tst_service_install.moc"
