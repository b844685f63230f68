// CopyFile against system calls that misbehave the way real ones do: interrupted reads and writes,
// short writes, and a disk that refuses the data only at write, fsync or close.
//
// This executable links the fault interposer: read, write, fsync and close pass every call on to the
// C library, except the calls on the one source and destination that a test arms them for.

#include "fileop-fixture.h"
#include "fileop/file-op.h"

#include "common/fault-interposer.h"

#include <QtTest>

#include <vector>

class TestFileOpCopyFaults : public QObject
{
    Q_OBJECT

private slots:
    void faultyCalls_data();
    void faultyCalls();
};

void TestFileOpCopyFaults::faultyCalls_data()
{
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

    // clang-format off
    //                                        read at/errno   write at/errno  short  fsync   close   result
    QTest::newRow("no fault")                 << -1 << 0      << -1 << 0      << false << 0     << 0     << 0  << "" << 20000;
    QTest::newRow("first read interrupted")   << 0 << EINTR   << -1 << 0      << false << 0     << 0     << 0  << "" << 20000;
    QTest::newRow("last read interrupted")    << 3 << EINTR   << -1 << 0      << false << 0     << 0     << 0  << "" << 20000;
    QTest::newRow("write interrupted")        << -1 << 0      << 1 << EINTR   << false << 0     << 0     << 0  << "" << 20000;
    QTest::newRow("short writes")             << -1 << 0      << -1 << 0      << true  << 0     << 0     << 0  << "" << 20000;
    QTest::newRow("close interrupted")        << -1 << 0      << -1 << 0      << false << 0     << EINTR << 0  << "" << 20000;
    QTest::newRow("read fails")               << 1 << EIO     << -1 << 0      << false << 0     << 0     << -1 << readLine << 8192;
    QTest::newRow("disk full at write")       << -1 << 0      << 1 << ENOSPC  << false << 0     << 0     << -2 << writeLine << 8192;
    QTest::newRow("quota at write")           << -1 << 0      << 2 << EDQUOT  << false << 0     << 0     << -2 << writeLine << 16384;
    QTest::newRow("write fails")              << -1 << 0      << 0 << EIO     << false << 0     << 0     << -1 << writeLine << 0;
    QTest::newRow("write makes no progress")  << -1 << 0      << 0 << 0       << false << 0     << 0     << -1 << writeLine << 0;
    QTest::newRow("fsync fails")              << -1 << 0      << -1 << 0      << false << EIO   << 0     << -1 << fsyncLine << 20000;
    QTest::newRow("disk full at fsync")       << -1 << 0      << -1 << 0      << false << ENOSPC << 0    << -2 << fsyncLine << 20000;
    QTest::newRow("quota at fsync")           << -1 << 0      << -1 << 0      << false << EDQUOT << 0    << -2 << fsyncLine << 20000;
    QTest::newRow("close fails")              << -1 << 0      << -1 << 0      << false << 0     << EIO   << -1 << closeLine << 20000;
    QTest::newRow("disk full at close")       << -1 << 0      << -1 << 0      << false << 0     << ENOSPC << -2 << closeLine << 20000;
    // clang-format on
}

void TestFileOpCopyFaults::faultyCalls()
{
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
    const QByteArray bytes = patternBytes(20000);
    QVERIFY(writeFile(box.path("src"), bytes));

    faults.reset();
    faults.src = box.path("src");
    faults.dst = box.path("dst");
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
        // One buffer of 8192 bytes: two full reads, the rest, and the end.
        QCOMPARE(faults.got, (std::vector<ssize_t> { 8192, 8192, 3616, 0 }));
        QCOMPARE(faults.requested, (std::vector<size_t> { 8192, 8192, 8192, 8192 }));
        QCOMPARE(faults.dstFsyncs, 1);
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

QTEST_GUILESS_MAIN(TestFileOpCopyFaults)
#include "tst_fileop_copy_faults.moc"
