// A power cut right after a flushed copy: on loop-mounted ext4 and XFS images the file system is shut
// down without writing its log (as xfstests simulates a cut), mounted again, and the copy must be
// there whole, its version record last. Needs root for the loop mounts.

#include "fileop-fixture.h"
#include "fileop/file-op.h"

#include "common/mounts.h"
#include "common/tree.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The shutdown request of XFS, which ext4 answers too; without flushing the log, like a power cut.
constexpr unsigned long kGoingDown = _IOR('X', 125, uint32_t);
constexpr uint32_t kNoLogFlush = 2;

// The service's order: folders, files unflushed, one flush, then INFO.part flushed and renamed.
bool copyTree(const std::string &src, const std::string &dst, FSFlushHandle &flush)
{
    if (FSMKDir(dst, false) != 0)
        return false;
    FSDirHandle dir;
    if (FSOpenDir(src, 0, dir) != 0)
        return false;
    FSDirEntry entry;
    bool ok = true;
    while (ok && FSReadDir(dir, entry) > 0) {
        if (entry.name == "." || entry.name == ".." || entry.name == "INFO")
            continue;
        const std::string s = src + "/" + entry.name;
        const std::string d = dst + "/" + entry.name;
        ok = entry.type == FILE_TYPE_DIR ? copyTree(s, d, flush) : CopyFileUnflushed(s, d, true) == 0;
    }
    FSCloseDir(dir);
    return ok;
}

bool shutDown(const QString &mountPoint)
{
    const int fd = open(QFile::encodeName(mountPoint).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    uint32_t flags = kNoLogFlush;
    const bool done = fd >= 0 && ioctl(fd, kGoingDown, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return done;
}

}  // namespace

class TestFileOpPowerCut : public QObject
{
    Q_OBJECT

private slots:
    void flushedCopySurvives_data();
    void flushedCopySurvives();
};

void TestFileOpPowerCut::flushedCopySurvives_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("method");
    QTest::newRow("ext4, syncfs") << "ext4" << int(FS_FLUSH_FILE_SYSTEM);
    QTest::newRow("ext4, each file") << "ext4" << int(FS_FLUSH_EACH_FILE);
    QTest::newRow("xfs, syncfs") << "xfs" << int(FS_FLUSH_FILE_SYSTEM);
    QTest::newRow("xfs, each file") << "xfs" << int(FS_FLUSH_EACH_FILE);
}

void TestFileOpPowerCut::flushedCopySurvives()
{
    QFETCH(QString, type);
    QFETCH(int, method);
    if (geteuid() != 0)
        QSKIP("loop mounts need root");

    FileOpSandbox box;
    QVERIFY(box.isValid());
    const std::string package = box.path("package");
    QVERIFY(writeFile(package + "/INFO", infoText("121")));
    for (int i = 0; i < 120; ++i) {
        const std::string folder = package + "/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3);
        QVERIFY(
            writeFile(folder + "/f" + std::to_string(i), patternBytes(1000 + 997 * i), i % 2 ? 0755 : 0644));
    }
    QVERIFY(QDir().mkpath(QString::fromStdString(package + "/empty/folder")));

    const QString image = QString::fromStdString(box.path("fs.img"));
    const QString mountPoint = QString::fromStdString(box.path("mnt"));
    QVERIFY(QDir().mkpath(mountPoint));
    // XFS wants 300 MB at least; the image file stays sparse.
    LoopMount mount(type, image, mountPoint, "320m");
    if (!mount.isMounted())
        QSKIP(qPrintable(mount.error()));
    // Written before the copy and left unflushed: data of another program that a cut may lose.
    QVERIFY(writeFile(mountPoint + "/other", patternBytes(1 << 20)));

    const std::string app = mountPoint.toStdString() + "/app";
    QVERIFY(FSMKDir(app, false) == 0);
    FSFlushHandle flush;
    QCOMPARE(FSFlushBegin(app, flush, FSFlushMethod(method)), 0);
    QVERIFY(copyTree(package, app + "/tree", flush));
    QCOMPARE(FSFlushEnd(flush), 0);
    QCOMPARE(CopyFile(package + "/INFO", app + "/INFO.part", false, false), 0);
    QCOMPARE(std::rename((app + "/INFO.part").c_str(), (app + "/INFO").c_str()), 0);
    QCOMPARE(FSFlushFolder(flush), 0);
    FSFlushClose(flush);

    QVERIFY2(shutDown(mountPoint), "the file system refused to shut down");
    QCOMPARE(QProcess::execute("umount", { mountPoint }), 0);
    QCOMPARE(QProcess::execute("mount", { "-o", "loop", image, mountPoint }), 0);

    QCOMPARE(readAll(app + "/INFO", kUnreadable), infoText("121"));
    QMap<QString, QString> expected = treeManifest(QString::fromStdString(package));
    expected.remove("INFO");
    const QMap<QString, QString> copy = treeManifest(QString::fromStdString(app + "/tree"));
    QVERIFY2(copy == expected, qPrintable(describeDifference(expected, copy)));
}

QTEST_GUILESS_MAIN(TestFileOpPowerCut)
#include "tst_fileop_power_cut.moc"
