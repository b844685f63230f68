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
    if (!failing.isEmpty())
        QVERIFY(QFile::link("nowhere", home.Package() + "/" + failing));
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
    faults.readsBeforeFailure = readsBeforeFailure;
    faults.failFolderRead = true;
    const int rc = service.InstallWithBackup();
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

QTEST_GUILESS_MAIN(TestServiceCopy)
#include "tst_service_copy.moc"
