// Links the fault interposer: readdir, readdir64 and closedir control what folder reads report, write
// makes writes to chosen files fail, and syncfs and fsync make the flush of the copy fail.

#include "service-fixture.h"
#include "service/linux/linux-service.h"

#include "common/fault-interposer.h"
#include "fileop/file-op.h"

#include <QtTest>

#include <sys/stat.h>

class TestServiceCopy : public QObject
{
    Q_OBJECT

private slots:
    // Modes of copied files are compared, and the caller's umask would change them.
    void initTestCase();
    void init();
    void cleanup();
    void untypedEntries_data();
    void untypedEntries();
    void versionRecordWrittenLast_data();
    void versionRecordWrittenLast();
    void versionRecordAppearsWhole();
    void failedFolderRead_data();
    void failedFolderRead();
    void oneFlushForTheTree();
    void failedFlushRollsBack_data();
    void failedFlushRollsBack();
    void backupThatCannotBeRemoved_data();
    void backupThatCannotBeRemoved();
    void packageChangesDuringTheUpgrade_data();
    void packageChangesDuringTheUpgrade();
};

void TestServiceCopy::initTestCase()
{
    umask(022);
    // The faults below are those of syncfs; a flush of each file has its own in tst_fileop_copy_faults.
    FSSetAutoFlushMethod(FS_FLUSH_FILE_SYSTEM);
}

void TestServiceCopy::init()
{
    faults.reset();
}

void TestServiceCopy::cleanup()
{
    init();
}

void TestServiceCopy::untypedEntries_data()
{
    QTest::addColumn<bool>("untyped");
    QTest::newRow("entries with types") << false;
    QTest::newRow("entries without types") << true;
}

void TestServiceCopy::untypedEntries()
{
    QFETCH(bool, untyped);

    TestHome home;
    MakePackage(home.Package(), "121");
    QVERIFY(writeFile(home.Package() + "/a/b/c/d", "deep", 0600));
    QVERIFY(QFile::link("../share/readme.txt", home.Package() + "/bin/readme"));

    LinuxService service;
    faults.reportUntyped = untyped;
    const int rc = service.InstallWithBackup();
    faults.reportUntyped = false;
    QCOMPARE(rc, 0);
    QCOMPARE(faults.untypedReported > 0, untyped);

    // A link arrives as a copy of its target, with the target's mode (the link's own is 0777).
    auto expected = treeSnapshot(home.Package());
    expected["bin/readme"] = expected["share/readme.txt"];
    QCOMPARE(treeSnapshot(home.App()), expected);
}

void TestServiceCopy::versionRecordWrittenLast_data()
{
    QTest::addColumn<QString>("failing");  // an entry that cannot be copied, or empty
    QTest::newRow("complete copy") << QString();
    QTest::newRow("copy fails at the top") << "zz-broken";
    QTest::newRow("copy fails in a folder") << "share/zz-broken";
}

// Entries come in name order here, so the version record "INFO" is met before everything else.
void TestServiceCopy::versionRecordWrittenLast()
{
    QFETCH(QString, failing);

    TestHome home;
    MakePackage(home.Package(), "121");
    // A named pipe is never copied: nothing would end its read.
    if (!failing.isEmpty())
        QVERIFY(prepareEntries(home.Package().toStdString(), { "p:" + failing }));
    const std::string dst = (home.home + "/copy").toStdString();

    LinuxService service;
    faults.sortedEntries = true;
    const int rc = service.FSCopyPath(home.Package().toStdString(), dst);
    faults.sortedEntries = false;

    if (failing.isEmpty()) {
        QCOMPARE(rc, 0);
        QCOMPARE(treeSnapshot(QString::fromStdString(dst)), treeSnapshot(home.Package()));
        return;
    }
    QCOMPARE(rc, -1);
    QVERIFY(QFile::exists(QString::fromStdString(dst) + "/bin/ostrel-ui"));
    QVERIFY(!QFile::exists(QString::fromStdString(dst) + "/INFO"));
    QCOMPARE(home.Messages("ERROR", "FSCopyPath: failed to copy from").first(),
        "ERROR FSCopyPath: failed to copy from '" + home.Package() + "/" + failing + "' to '"
            + QString::fromStdString(dst) + "/" + failing + "'");
}

// A copy cut short while writing the version record must leave none, not an empty one that would
// count as a finished copy at the next start.
void TestServiceCopy::versionRecordAppearsWhole()
{
    TestHome home;
    MakePackage(home.Package(), "121");
    const QString dst = home.home + "/copy";

    LinuxService service;
    faults.failWritesTo = "INFO";
    const int rc = service.FSCopyPath(home.Package().toStdString(), dst.toStdString());
    faults.failWritesTo.clear();

    QCOMPARE(rc, -1);
    QVERIFY(QFile::exists(dst + "/bin/ostrel-ui"));
    QVERIFY(!QFile::exists(dst + "/INFO"));
}

void TestServiceCopy::failedFolderRead_data()
{
    QTest::addColumn<int>("readsBeforeFailure");
    QTest::newRow("first read of the package folder") << 0;
    QTest::newRow("in the middle of the tree") << 4;
}

// A folder read that fails must not pass for the end of the folder: the installation rolls back to
// the old copy instead of keeping a new one with entries missing.
void TestServiceCopy::failedFolderRead()
{
    QFETCH(int, readsBeforeFailure);

    TestHome home;
    MakePackage(home.Package(), "121");
    QVERIFY(writeFile(home.Package() + "/a/b/c/d", "deep", 0600));
    MakePackage(home.App(), "120");
    const auto oldCopy = treeSnapshot(home.App());

    LinuxService service;
    // Armed when the copy begins (by making the new copy's folder), past the look at the package.
    faults.readsBeforeFailure = readsBeforeFailure;
    faults.hookPath = home.App().toStdString();
    faults.hook = [] { faults.failFolderRead = true; };
    const int rc = service.InstallWithBackup();
    QVERIFY(faults.hookCalls > 0);
    faults.failFolderRead = false;

    QCOMPARE(rc, -1);
    QCOMPARE(treeSnapshot(home.App()), oldCopy);
    QVERIFY(!home.Messages("ERROR", "FSReadDir: Failed to read directory").isEmpty());
    QVERIFY(!home.Messages("ERROR", "Failed to extract package, rollback to old installation").isEmpty());
}

// The files of a tree are flushed together: one syncfs, and a flush of its own only for the version
// record, which must be on the disk before the copy counts as done.
void TestServiceCopy::oneFlushForTheTree()
{
    TestHome home;
    MakePackage(home.Package(), "121");
    QVERIFY(writeFile(home.Package() + "/a/b/c/d", "deep", 0600));

    LinuxService service;
    QCOMPARE(service.FSCopyPath(home.Package().toStdString(), (home.home + "/copy").toStdString()), 0);
    QCOMPARE(treeSnapshot(home.home + "/copy"), treeSnapshot(home.Package()));
    QCOMPARE(faults.syncfsCalls, 1);
    QCOMPARE(faults.fileFsyncCalls, 1);
}

void TestServiceCopy::failedFlushRollsBack_data()
{
    QTest::addColumn<bool>("oldCopy");
    QTest::addColumn<int>("syncfsError");
    QTest::addColumn<int>("folderError");
    QTest::addColumn<QString>("line");  // %1: the application folder
    QTest::newRow("write-back error at the flush") << true << EIO << 0 << "ERROR FSFlush: syncfs(%1): ";
    QTest::newRow("disk full at the flush") << true << ENOSPC << 0 << "ERROR FSFlush: syncfs(%1): ";
    QTest::newRow("flush of the folder fails") << true << 0 << EIO << "ERROR FSFlush: fsync(%1): ";
    QTest::newRow("first installation, flush fails") << false << EIO << 0 << "ERROR FSFlush: syncfs(%1): ";
    QTest::newRow("first installation, folder flush fails")
        << false << 0 << EIO << "ERROR FSFlush: fsync(%1): ";
}

// A copy whose data may not have reached the disk is a failed copy: the old copy comes back, and
// without one the new copy carries no version record, so the next run installs again.
void TestServiceCopy::failedFlushRollsBack()
{
    QFETCH(bool, oldCopy);
    QFETCH(int, syncfsError);
    QFETCH(int, folderError);
    QFETCH(QString, line);

    TestHome home;
    MakePackage(home.Package(), "121", "new");
    if (oldCopy)
        MakePackage(home.App(), "120", "old");
    const auto before = treeSnapshot(home.App());

    LinuxService service;
    faults.syncfsErrno = syncfsError;
    faults.folderFsyncErrno = folderError;
    const int rc = service.InstallWithBackup();
    faults.syncfsErrno = faults.folderFsyncErrno = 0;

    QCOMPARE(rc, -1);
    const QString wanted = QString(line).replace("%1", home.App());
    QVERIFY2(!home.Messages("ERROR", wanted.mid(6)).isEmpty(), qPrintable(home.LogMessages().join('\n')));
    QVERIFY(home.Messages("ERROR").contains(
        "ERROR FSCopyPath: failed to flush '" + home.App() + "' to the disk"));
    if (oldCopy) {
        QCOMPARE(treeSnapshot(home.App()), before);
        QVERIFY(
            home.Messages("ERROR").contains("ERROR Failed to extract package, rollback to old installation"));
    } else {
        QVERIFY(QFile::exists(home.App() + "/bin/ostrel-ui"));
        QVERIFY(!QFile::exists(home.App() + "/INFO"));
        QVERIFY(!QFile::exists(home.App() + "/INFO.part"));
    }
}

void TestServiceCopy::backupThatCannotBeRemoved_data()
{
    QTest::addColumn<int>("error");
    QTest::newRow("disk full") << ENOSPC;
    QTest::newRow("input/output error") << EIO;
}

// The new copy is in place whatever becomes of the old one; a backup that stays is named, and the next
// run with nothing to install removes it.
void TestServiceCopy::backupThatCannotBeRemoved()
{
    QFETCH(int, error);

    TestHome home;
    MakePackage(home.Package(), "121", "new");
    MakePackage(home.App(), "120", "old");
    const QString backup = home.App() + "_tmp";

    LinuxService service;
    QCOMPARE(service.InstallWithBackup(), 0);
    // Out of the way under a name of its own at once; its blocks go once the client runs.
    QVERIFY(!QFileInfo::exists(backup));
    QCOMPARE(service.discardedBackups.size(), size_t(1));
    const QString discarded = QString::fromStdString(service.discardedBackups.front());
    faults.failRemovalsUnder = discarded.toStdString();
    faults.unlinkErrno = error;
    service.freeDiscardedBackups();
    faults.failRemovalsUnder.clear();

    QCOMPARE(treeSnapshot(home.App()), treeSnapshot(home.Package()));
    QVERIFY(QFileInfo::exists(discarded + "/INFO"));
    QCOMPARE(home.Messages("WARNING"), QStringList { "WARNING failed to remove backup '" + discarded + "'" });
    QCOMPARE(home.Messages("ERROR"), QStringList());

    LinuxService next;
    next.removeLeftoverBackups();
    next.freeDiscardedBackups();
    QVERIFY(!QFileInfo::exists(discarded));
}

void TestServiceCopy::packageChangesDuringTheUpgrade_data()
{
    // What dpkg does to the package, and when: "copy" at the copy's first read of a file, again at
    // every copy when "repeat"; "wait" while the launcher looks at the package before it starts.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("installed");  // whether the new copy ends in place; else the old one stays
    QTest::addColumn<QString>("line");    // %1: the package folder

    QTest::newRow("a file replaced during the copy")
        << "replace file"
        << "copy" << true << "NOTE package '%1' changed while it was copied, copying it again";
    QTest::newRow("version record replaced during the copy")
        << "replace INFO"
        << "copy" << true << "NOTE package '%1' changed while it was copied, copying it again";
    QTest::newRow("a file removed during the copy")
        << "remove file"
        << "copy" << true << "NOTE package '%1' changed while it was copied, copying it again";
    QTest::newRow("keeps changing") << "replace file"
                                    << "repeat" << false
                                    << "ERROR package '%1' kept changing while it was copied, not copied";
    QTest::newRow("unpack in progress, then done")
        << "finish unpack"
        << "wait" << true << "NOTE package '%1' is being unpacked, waiting up to 60 s for it to be whole";
    QTest::newRow("unpack never done")
        << "none"
        << "wait" << false
        << "WARNING package '%1' is still being unpacked after 1 s, the installed "
           "copy is kept";
}

// dpkg upgrading the package while the launcher copies it (a login during apt upgrade): the copy is
// completed only from a package that stood still, or the old copy stays.
void TestServiceCopy::packageChangesDuringTheUpgrade()
{
    QFETCH(QString, change);
    QFETCH(QString, when);
    QFETCH(bool, installed);
    QFETCH(QString, line);

    TestHome home;
    const QString package = home.Package();
    MakePackage(package, "121", "new");
    MakePackage(home.App(), "120", "old");
    const auto oldCopy = treeSnapshot(home.App());
    if (when == "wait") {
        QVERIFY(writeFile(package + "/share/readme.txt.dpkg-new", "newer readme"));
        QVERIFY(writeFile(package + "/bin/ostrel-ui.dpkg-tmp", "older ui"));
    }

    // As dpkg does it: the new file under another name, then renamed into place.
    const auto replace = [](const QString &path, const QByteArray &bytes) {
        return writeFile(path + ".dpkg-new", bytes)
            && ::rename(
                   QFile::encodeName(path + ".dpkg-new").constData(), QFile::encodeName(path).constData())
            == 0;
    };
    faults.hookPath = (when == "wait" ? package : package + "/share/readme.txt").toStdString();
    faults.hookAt = when == "wait" ? 3 : 1;
    faults.hook = [&] {
        if (change == "replace file")
            (void)replace(
                package + "/share/deep/er/data.bin", "newer data " + QByteArray::number(faults.hookCalls));
        else if (change == "replace INFO")
            (void)(replace(package + "/INFO", infoText("122"))
                && replace(home.root + "/INFO", infoText("122")));
        else if (change == "remove file")
            (void)QFile::remove(package + "/share/readme.txt");
        else if (change == "finish unpack")
            (void)(::rename(QFile::encodeName(package + "/share/readme.txt.dpkg-new").constData(),
                       QFile::encodeName(package + "/share/readme.txt").constData())
                    == 0
                && QFile::remove(package + "/bin/ostrel-ui.dpkg-tmp"));
        if (when == "repeat")
            faults.hookAt = faults.hookCalls + 1;
    };

    LinuxService service;
    if (change == "none")
        service.packageSettleMs = 1000;
    const int rc = service.UpgradePackage();
    faults.reset();
    service.freeDiscardedBackups();

    QCOMPARE(rc, installed ? 0 : -1);
    QCOMPARE(treeSnapshot(home.App()), installed ? treeSnapshot(package) : oldCopy);
    QCOMPARE(QDir(home.Tarnwell()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList { "Tarnwell.app" });
    QVERIFY2(home.LogMessages().contains(line.arg(package)), qPrintable(home.LogMessages().join('\n')));
}

QTEST_GUILESS_MAIN(TestServiceCopy)
#include "tst_service_copy.moc"
