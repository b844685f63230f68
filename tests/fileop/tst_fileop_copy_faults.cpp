// CopyFile against system calls that misbehave the way real ones do: interrupted reads and writes,
// short writes, a disk that refuses the data only at write, fsync or close, and a kernel that refuses
// or fails the range copy.
//
// This executable links the fault interposer: read, write, copy_file_range, fsync and close pass every
// call on to the C library, except the calls on the one source and destination that a test arms them
// for.

#include "fileop-fixture.h"
#include "fileop/file-op.h"

#include "common/fault-interposer.h"

#include <QtTest>

#include <vector>

class TestFileOpCopyFaults : public QObject
{
    Q_OBJECT

private slots:
    void init() { FSForgetRangeCopyRefusals(); }
    void faultyCalls_data();
    void faultyCalls();
    void refusedRangeCopyNotAskedAgain_data();
    void refusedRangeCopyNotAskedAgain();
    void flushOfEachFileFails_data();
    void flushOfEachFileFails();
};

namespace {

// Three buffers' worth: 131072, 131072 and 37856 bytes.
const int kSize = 300000;

}  // namespace

void TestFileOpCopyFaults::faultyCalls_data()
{
    QTest::addColumn<int>("rangeFailAt");  // -1: the range copy does the work
    QTest::addColumn<int>("rangeErrno");
    QTest::addColumn<int>("readFailAt");
    QTest::addColumn<int>("readErrno");
    QTest::addColumn<int>("writeFailAt");
    QTest::addColumn<int>("writeErrno");
    QTest::addColumn<bool>("shortWrites");
    QTest::addColumn<int>("fsyncErrno");
    QTest::addColumn<int>("closeErrno");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("message");  // the one ERROR line, "%e" the error text and code
    QTest::addColumn<int>("written");      // bytes at the destination afterwards

    const QString fsyncLine = "CopyFile: fsync(<dst>): %e";
    const QString closeLine = "CopyFile: close(<dst>): %e";
    const QString writeLine = "CopyFile: write: %e";
    const QString readLine = "CopyFile: read: %e";
    const int all = kSize;
    const int buffer = 128 * 1024;

    // clang-format off
    //                                        range at/errno   read at/errno   write at/errno  short  fsync   close   result
    QTest::newRow("range copy")               << -1 << 0       << -1 << 0      << -1 << 0      << false << 0     << 0     << 0  << "" << all;
    QTest::newRow("range copy interrupted")   << 0 << EINTR    << -1 << 0      << -1 << 0      << false << 0     << 0     << 0  << "" << all;
    // The buffer goes on from where the range copy stopped, and meets the same full disk.
    QTest::newRow("range copy, disk full")    << 0 << ENOSPC   << -1 << 0      << 0 << ENOSPC  << false << 0     << 0     << -2 << writeLine << 0;
    QTest::newRow("range copy fails late")    << 1 << EIO      << -1 << 0      << -1 << 0      << false << 0     << 0     << 0  << "" << all;
    QTest::newRow("range copy, fsync fails")  << -1 << 0       << -1 << 0      << -1 << 0      << false << EIO   << 0     << -1 << fsyncLine << all;
    QTest::newRow("buffer")                   << 0 << EXDEV    << -1 << 0      << -1 << 0      << false << 0     << 0     << 0  << "" << all;
    QTest::newRow("first read interrupted")   << 0 << EXDEV    << 0 << EINTR   << -1 << 0      << false << 0     << 0     << 0  << "" << all;
    QTest::newRow("last read interrupted")    << 0 << EXDEV    << 3 << EINTR   << -1 << 0      << false << 0     << 0     << 0  << "" << all;
    QTest::newRow("write interrupted")        << 0 << EXDEV    << -1 << 0      << 1 << EINTR   << false << 0     << 0     << 0  << "" << all;
    QTest::newRow("short writes")             << 0 << EXDEV    << -1 << 0      << -1 << 0      << true  << 0     << 0     << 0  << "" << all;
    QTest::newRow("close interrupted")        << 0 << EXDEV    << -1 << 0      << -1 << 0      << false << 0     << EINTR << 0  << "" << all;
    QTest::newRow("read fails")               << 0 << EXDEV    << 1 << EIO     << -1 << 0      << false << 0     << 0     << -1 << readLine << buffer;
    QTest::newRow("disk full at write")       << 0 << EXDEV    << -1 << 0      << 1 << ENOSPC  << false << 0     << 0     << -2 << writeLine << buffer;
    QTest::newRow("quota at write")           << 0 << EXDEV    << -1 << 0      << 2 << EDQUOT  << false << 0     << 0     << -2 << writeLine << 2 * buffer;
    QTest::newRow("write fails")              << 0 << EXDEV    << -1 << 0      << 0 << EIO     << false << 0     << 0     << -1 << writeLine << 0;
    QTest::newRow("write makes no progress")  << 0 << EXDEV    << -1 << 0      << 0 << 0       << false << 0     << 0     << -1 << writeLine << 0;
    QTest::newRow("fsync fails")              << 0 << EXDEV    << -1 << 0      << -1 << 0      << false << EIO   << 0     << -1 << fsyncLine << all;
    QTest::newRow("disk full at fsync")       << 0 << EXDEV    << -1 << 0      << -1 << 0      << false << ENOSPC << 0    << -2 << fsyncLine << all;
    QTest::newRow("quota at fsync")           << 0 << EXDEV    << -1 << 0      << -1 << 0      << false << EDQUOT << 0    << -2 << fsyncLine << all;
    QTest::newRow("close fails")              << 0 << EXDEV    << -1 << 0      << -1 << 0      << false << 0     << EIO   << -1 << closeLine << all;
    QTest::newRow("disk full at close")       << 0 << EXDEV    << -1 << 0      << -1 << 0      << false << 0     << ENOSPC << -2 << closeLine << all;
    // clang-format on
}

void TestFileOpCopyFaults::faultyCalls()
{
    QFETCH(int, rangeFailAt);
    QFETCH(int, rangeErrno);
    QFETCH(int, readFailAt);
    QFETCH(int, readErrno);
    QFETCH(int, writeFailAt);
    QFETCH(int, writeErrno);
    QFETCH(bool, shortWrites);
    QFETCH(int, fsyncErrno);
    QFETCH(int, closeErrno);
    QFETCH(int, result);
    QFETCH(QString, message);
    QFETCH(int, written);

    FileOpSandbox box;
    QVERIFY(box.isValid());
    const QByteArray bytes = patternBytes(kSize);
    QVERIFY(writeFile(box.path("src"), bytes));

    faults.reset();
    faults.src = box.path("src");
    faults.dst = box.path("dst");
    faults.rangeFailAt = rangeFailAt;
    faults.rangeErrno = rangeErrno;
    faults.readFailAt = readFailAt;
    faults.readErrno = readErrno;
    faults.writeFailAt = writeFailAt;
    faults.writeErrno = writeErrno;
    faults.shortWrites = shortWrites;
    faults.fsyncErrno = fsyncErrno;
    faults.closeErrno = closeErrno;

    // The source goes only when the copy succeeded, and that includes the data reaching the disk.
    faults.armed = true;
    const int rc = CopyFile(box.path("src"), box.path("dst"), true, false);
    faults.armed = false;

    QCOMPARE(rc, result);
    QCOMPARE(faults.srcCloses, 1);
    QCOMPARE(faults.dstCloses, 1);
    QCOMPARE(readAll(box.path("dst"), kUnreadable), bytes.left(written));
    QCOMPARE(FSExists(box.path("src")), result != 0);

    const QStringList lines = box.logLines();
    if (message.isEmpty()) {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        QCOMPARE(faults.dstFsyncs, 1);
        if (rangeErrno != EXDEV) {
            // The kernel copied: nothing passed through a buffer, except what is read to the end.
            QVERIFY(faults.got.size() <= 1);
            return;
        }
        // One buffer of 128 KiB: two full reads, the rest, and the end.
        QCOMPARE(faults.got, (std::vector<ssize_t> { 131072, 131072, 37856, 0 }));
        QCOMPARE(faults.requested, (std::vector<size_t> { 131072, 131072, 131072, 131072 }));
        return;
    }
    const int err = readErrno ? readErrno
        : writeErrno          ? writeErrno
        : fsyncErrno          ? fsyncErrno
        : closeErrno          ? closeErrno
                              : EIO;
    const std::string expected = QString(message)
                                     .replace("<dst>", QString::fromStdString(faults.dst))
                                     .replace("%e", QString("%1 (%2)").arg(strerror(err)).arg(err))
                                     .toStdString();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(
        box.hasLine("ERROR", expected), qPrintable(lines.join('\n') + "\nexpected: " + expected.c_str()));
}

void TestFileOpCopyFaults::refusedRangeCopyNotAskedAgain_data()
{
    QTest::addColumn<int>("rangeErrno");
    QTest::addColumn<bool>("askedAgain");
    QTest::newRow("other file system") << EXDEV << false;
    QTest::newRow("not supported") << EOPNOTSUPP << false;
    QTest::newRow("unknown system call") << ENOSYS << false;
    // A failure of one copy says nothing about the next.
    QTest::newRow("disk error") << EIO << true;
}

void TestFileOpCopyFaults::refusedRangeCopyNotAskedAgain()
{
    QFETCH(int, rangeErrno);
    QFETCH(bool, askedAgain);

    FileOpSandbox box;
    QVERIFY(box.isValid());
    const QByteArray bytes = patternBytes(kSize);
    QVERIFY(writeFile(box.path("src"), bytes));
    faults.reset();
    faults.src = box.path("src");
    faults.dst = box.path("dst");
    faults.rangeFailAt = 0;
    faults.rangeErrno = rangeErrno;
    faults.armed = true;
    QCOMPARE(CopyFileUnflushed(box.path("src"), box.path("dst"), false), 0);
    QCOMPARE(faults.rangeCalls, 1);

    faults.rangeCalls = 0;
    faults.rangeFailAt = -1;
    QCOMPARE(CopyFileUnflushed(box.path("src"), box.path("dst"), false), 0);
    faults.armed = false;
    QCOMPARE(faults.rangeCalls > 0, askedAgain);
    QCOMPARE(readAll(box.path("dst"), kUnreadable), bytes);
    QVERIFY(box.logLines().isEmpty());
}

void TestFileOpCopyFaults::flushOfEachFileFails_data()
{
    QTest::addColumn<int>("fileErrno");
    QTest::addColumn<int>("folderErrno");
    QTest::addColumn<int>("result");
    QTest::newRow("write-back error of one file") << EIO << 0 << -1;
    QTest::newRow("disk full for one file") << ENOSPC << 0 << -2;
    QTest::newRow("folder entries not flushed") << 0 << EIO << -1;
}

// Flushing each file on its own must report the one that failed, like syncfs does for the whole.
void TestFileOpCopyFaults::flushOfEachFileFails()
{
    QFETCH(int, fileErrno);
    QFETCH(int, folderErrno);
    QFETCH(int, result);

    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(writeFile(box.path("src"), patternBytes(kSize)));
    const std::string top = box.path("top");
    QCOMPARE(FSMKDir(top + "/a/b", true), 0);
    FSFlushHandle flush;
    QCOMPARE(FSFlushBegin(top, flush, FS_FLUSH_EACH_FILE), 0);
    for (const char *name : { "/one", "/a/two", "/a/b/three" })
        QCOMPARE(CopyFileUnflushed(box.path("src"), top + name, false), 0);

    faults.reset();
    faults.src = box.path("src");
    faults.dst = top + "/a/two";
    faults.fsyncErrno = fileErrno;
    faults.folderFsyncErrno = folderErrno;
    faults.armed = true;
    const int rc = FSFlushEnd(flush);
    faults.armed = false;
    faults.folderFsyncErrno = 0;
    FSFlushClose(flush);

    QCOMPARE(rc, result);
    const int err = fileErrno ? fileErrno : folderErrno;
    const QString text = QString("%1 (%2)").arg(strerror(err)).arg(err);
    const QStringList lines = box.logLines();
    QCOMPARE(lines.size(), 1);
    if (fileErrno) {
        QCOMPARE(lines.first(), "ERROR FSFlush: fsync(" + QString::fromStdString(top) + "/a/two): " + text);
    } else {
        QVERIFY2(lines.first().startsWith("ERROR FSFlush: fsync(" + QString::fromStdString(top))
                && lines.first().endsWith("): " + text),
            qPrintable(lines.first()));
    }
}

QTEST_GUILESS_MAIN(TestFileOpCopyFaults)
#include "tst_fileop_copy_faults.moc"
