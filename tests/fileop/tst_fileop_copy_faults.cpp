// CopyFile against system calls that misbehave the way real ones do: interrupted reads and writes,
// short writes, and a disk that refuses the data only at write, fsync or close.
//
// This executable defines read, write, fsync and close itself. They pass every call on to the C
// library, except the calls on the one source and destination that a test arms them for.

#include "fileop-fixture.h"
#include "fileop/file-op.h"

#include <QtTest>

#include <atomic>
#include <cstdio>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace {

struct Faults {
    std::atomic<bool> armed { false };
    std::string src;
    std::string dst;
    int readFailAt = -1;  // index of the source read that fails
    int readErrno = 0;
    int writeFailAt = -1;  // index of the destination write that fails; errno 0: it returns 0
    int writeErrno = 0;
    bool shortWrites = false;
    int fsyncErrno = 0;
    int closeErrno = 0;

    int readCalls = 0;
    int writeCalls = 0;
    int srcCloses = 0;
    int dstCloses = 0;
    int dstFsyncs = 0;
    std::vector<size_t> requested;
    std::vector<ssize_t> got;
};

Faults faults;

bool FdIs(int fd, const std::string &path)
{
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target);
    return n > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0;
}

template <typename F> F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    static const auto real = Next<ssize_t (*)(int, void *, size_t)>("read");
    if (!faults.armed || !FdIs(fd, faults.src))
        return real(fd, buffer, count);
    if (faults.readCalls++ == faults.readFailAt) {
        errno = faults.readErrno;
        return -1;
    }
    const ssize_t n = real(fd, buffer, count);
    faults.requested.push_back(count);
    faults.got.push_back(n);
    return n;
}

extern "C" ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    if (!faults.armed || !FdIs(fd, faults.dst))
        return real(fd, buffer, count);
    if (faults.writeCalls++ == faults.writeFailAt) {
        if (faults.writeErrno == 0)
            return 0;
        errno = faults.writeErrno;
        return -1;
    }
    if (faults.shortWrites && count > 1)
        count = (count + 1) / 2;
    return real(fd, buffer, count);
}

extern "C" int fsync(int fd)
{
    static const auto real = Next<int (*)(int)>("fsync");
    if (!faults.armed || !FdIs(fd, faults.dst))
        return real(fd);
    ++faults.dstFsyncs;
    if (faults.fsyncErrno != 0) {
        errno = faults.fsyncErrno;
        return -1;
    }
    return real(fd);
}

extern "C" int close(int fd)
{
    static const auto real = Next<int (*)(int)>("close");
    if (!faults.armed)
        return real(fd);
    const bool isSrc = FdIs(fd, faults.src);
    const bool isDst = FdIs(fd, faults.dst);
    faults.srcCloses += isSrc;
    faults.dstCloses += isDst;
    const int rc = real(fd);
    if (isDst && faults.closeErrno != 0) {
        errno = faults.closeErrno;
        return -1;
    }
    return rc;
}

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
    const QByteArray bytes = PatternBytes(20000);
    QVERIFY(WriteBytes(box.path("src"), bytes));

    faults.src = box.path("src");
    faults.dst = box.path("dst");
    faults.readFailAt = readFailAt;
    faults.readErrno = readErrno;
    faults.writeFailAt = writeFailAt;
    faults.writeErrno = writeErrno;
    faults.shortWrites = shortWrites;
    faults.fsyncErrno = fsyncErrno;
    faults.closeErrno = closeErrno;
    faults.readCalls = faults.writeCalls = faults.srcCloses = faults.dstCloses = faults.dstFsyncs = 0;
    faults.requested.clear();
    faults.got.clear();

    // The source goes only when the copy succeeded, and that includes the data reaching the disk.
    faults.armed = true;
    const int rc = CopyFile(box.path("src"), box.path("dst"), true, false);
    faults.armed = false;

    QCOMPARE(rc, result);
    QCOMPARE(faults.srcCloses, 1);
    QCOMPARE(faults.dstCloses, 1);
    QCOMPARE(ReadBytes(box.path("dst")), bytes.left(written));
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
