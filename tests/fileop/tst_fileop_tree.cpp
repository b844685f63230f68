// Moving and removing files and trees, within one file system and across two.

#include "fileop-fixture.h"
#include "fileop/file-op.h"

#include "common/unprivileged-copies.h"

#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// User and group id given to entries by chown in the root-only tests, so that the helper run
// through kAsNobody finds them owned by that id and the test's modes decide what it may do.
constexpr uid_t kNobody = 65534;

// Outcome of one helper run: ran is true only if the process finished within the timeout, exited
// normally and returned 0; out and err hold its standard output and error as UTF-8.
struct HelperRun {
    bool ran = false;
    QString out;
    QString err;
};

// The operation as an unprivileged user: root would read and remove anything.
HelperRun RunHelperAsNobody(const QStringList &args)
{
    QProcess process;
    // The first element of kAsNobody is the program started, and the rest are its leading
    // arguments; the helper's program path and then args follow them.
    process.start(kAsNobody.first(),
        kAsNobody.mid(1) + QStringList { UnprivilegedCopies::Get().Program(FILEOP_HELPER) } + args);
    HelperRun run;
    // A 60 s timeout, a crash or a nonzero exit all leave ran false, yet both streams are still
    // read so that err can explain the failure through QVERIFY2.
    run.ran = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// A sandbox in the build tree and a folder on /dev/shm (tmpfs), so that a move between them crosses
// file systems; declares box and shm in the calling test, or skips it where that cannot be had.
// clang-format off
#define TWO_FILE_SYSTEMS(box, shm)                                                                  \
    if (buildDir.isEmpty())                                                                     \
        QSKIP("TARNWELL_BUILD_DIR is not set");                                                 \
    FileOpSandbox box(buildDir);                                                                \
    QVERIFY(box.isValid());                                                                     \
    QTemporaryDir shm("/dev/shm/fileop-XXXXXX");                                                \
    QVERIFY(shm.isValid());                                                                     \
    if (StatOf(box.path()).st_dev == StatOf(shm.path().toStdString()).st_dev)                   \
        QSKIP("the build tree and /dev/shm are on one file system")
// clang-format on

struct stat StatOf(const std::string &path)
{
    // Zero-initialised, so a failing lstat yields st_mode and st_dev of 0 rather than garbage;
    // lstat reports a symbolic link as itself, not its target.
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

bool IsDir(const std::string &path)
{
    // Goes through lstat, so a link to a folder is not a folder here, and a missing path gives
    // false.
    return S_ISDIR(StatOf(path).st_mode);
}

// The tree that the cross-file-system moves carry: nested folders, an empty one, files of several sizes.
bool MakeTree(const std::string &top)
{
    // Each step runs only if the one before succeeded, so false may leave a partly built tree; f1
    // (20000 bytes, 0755), sub/deeper (0700) and f3 (1 MiB, 0600) carry the contents and modes
    // that the moves check afterwards.
    return mkdir(top.c_str(), 0755) == 0 && mkdir((top + "/sub").c_str(), 0755) == 0
        && mkdir((top + "/sub/deeper").c_str(), 0700) == 0 && mkdir((top + "/empty").c_str(), 0755) == 0
        && writeFile(top + "/f1", patternBytes(20000)) && chmod((top + "/f1").c_str(), 0755) == 0
        && writeFile(top + "/sub/f2", QByteArray())
        && writeFile(top + "/sub/deeper/f3", patternBytes(1 << 20))
        && chmod((top + "/sub/deeper/f3").c_str(), 0600) == 0;
}

}  // namespace

// QtTest runs the private slots in order, initTestCase first, and each *_data slot supplies the
// rows for the slot of the same name.
class TestFileOpTree : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void moveWithinFileSystem_data();
    void moveWithinFileSystem();
    void moveFailures_data();
    void moveFailures();
    void moveTreeAcrossFileSystems();
    void moveFileAcrossFileSystems();
    void moveTreeWithSpecialEntryAcrossFileSystems_data();
    void moveTreeWithSpecialEntryAcrossFileSystems();

    void remove_data();
    void remove();
    void removeTreeWithUnreadableFolder();
    void walkInfoOfUnsearchableFolder();
    void flushEachWithUnreadableFile();

private:
    // Empty when TARNWELL_BUILD_DIR is unset; the cross-file-system tests then skip.
    QString buildDir;
};

void TestFileOpTree::initTestCase()
{
    // A fixed umask keeps the modes of the entries these tests create independent of the caller's
    // umask.
    umask(022);
    buildDir = qEnvironmentVariable("TARNWELL_BUILD_DIR");
}

void TestFileOpTree::moveWithinFileSystem_data()
{
    QTest::addColumn<QStringList>("prepare");
    QTest::addColumn<int>("mode");
    QTest::newRow("file") << QStringList { "f:src" } << 0751;
    QTest::newRow("folder tree") << QStringList { "d:src", "d:src/inner", "f:src/inner/file" } << 0700;
    // Mode -1 means no chmod: chmod would follow the link to its missing target "elsewhere" and
    // fail.
    QTest::newRow("symbolic link") << QStringList { "l:src>elsewhere" } << -1;
}

// One rename: the same inode arrives, with its mode and times.
void TestFileOpTree::moveWithinFileSystem()
{
    QFETCH(QStringList, prepare);
    QFETCH(int, mode);
    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(prepareEntries(box.path(), prepare));
    const std::string src = box.path("src");
    if (mode >= 0)
        QCOMPARE(chmod(src.c_str(), static_cast<mode_t>(mode)), 0);
    // The mtime is set to a known value so that the check after the move can show that the times
    // came along.
    QVERIFY(setMtime(src, 1500000000));
    const struct stat before = StatOf(src);

    QCOMPARE(FSMove(src, box.path("dst")), 0);
    QVERIFY(!FSExists(src));
    const struct stat after = StatOf(box.path("dst"));
    // An unchanged inode number shows a rename, not a copy followed by a delete.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_mtime, time_t(1500000000));
    // Only the folder-tree row prepares more than one entry; its nested file is expected to hold
    // "hello", the content these tests expect of every f: entry.
    if (prepare.size() > 1)
        QCOMPARE(readAll(box.path("dst/inner/file"), kUnreadable), QByteArray("hello"));
    // A successful move writes no log lines.
    QVERIFY(box.logLines().isEmpty());
}

void TestFileOpTree::moveFailures_data()
{
    QTest::addColumn<QStringList>("prepare");
    QTest::addColumn<QString>("src");
    QTest::addColumn<QString>("dst");
    QTest::addColumn<int>("result");

    // 300 characters, beyond the 255-byte limit that common Linux file systems set on a single
    // name.
    const QString longName(300, 'n');
    // An empty column becomes an empty std::string in moveFailures, not the sandbox root.
    QTest::newRow("empty source") << QStringList { "f:dst" } << ""
                                  << "dst" << -1;
    QTest::newRow("empty destination") << QStringList { "f:src" } << "src"
                                       << "" << -1;
    QTest::newRow("missing source") << QStringList { "f:dst" } << "missing"
                                    << "dst" << -2;
    // "src" is a regular file, so "src/x" cannot exist and counts as a missing source (-2).
    QTest::newRow("source below a file") << QStringList { "f:src", "f:dst" } << "src/x"
                                         << "dst" << -2;
    QTest::newRow("destination name too long") << QStringList { "f:src" } << "src" << longName << -100;
    // Moving src to src/inner must be refused; moveFailures also checks that src/inner never
    // appears.
    QTest::newRow("folder into itself") << QStringList { "d:src", "f:src/keep" } << "src"
                                        << "src/inner" << -3;
    QTest::newRow("folder onto a file") << QStringList { "d:src", "f:dst" } << "src"
                                        << "dst" << -3;
}

// A refused move leaves both sides exactly as they were.
void TestFileOpTree::moveFailures()
{
    QFETCH(QStringList, prepare);
    QFETCH(QString, src);
    QFETCH(QString, dst);
    QFETCH(int, result);
    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(prepareEntries(box.path(), prepare));
    // An empty path stays empty so that FSMove itself sees it, rather than the path of the
    // sandbox.
    const std::string srcPath = src.isEmpty() ? std::string() : box.path(src.toStdString());
    const std::string dstPath = dst.isEmpty() ? std::string() : box.path(dst.toStdString());

    QCOMPARE(FSMove(srcPath, dstPath), result);
    for (const QString &entry : prepare) {
        // mid(2) drops the "f:" or "d:" prefix; every prepared entry must survive the refusal, and
        // every file must keep its content.
        const std::string path = box.path(entry.mid(2).toStdString());
        QVERIFY2(FSExists(path), path.c_str());
        if (entry.startsWith("f:"))
            QCOMPARE(readAll(path, kUnreadable), QByteArray("hello"));
    }
    // Trivially true for rows without a src folder; it catches a partial move in the "folder into
    // itself" row.
    QVERIFY(!FSExists(box.path("src/inner")));
    QVERIFY(box.logLines().isEmpty());
}

void TestFileOpTree::moveTreeAcrossFileSystems()
{
    // May skip; it declares box (build tree) and shm (tmpfs) for the rest of the test.
    TWO_FILE_SYSTEMS(box, shm);

    const std::string src = box.path("top");
    const std::string dst = shm.path().toStdString() + "/top";
    QVERIFY(MakeTree(src));

    // Source and destination are on different devices, so a plain rename(2) would fail with EXDEV
    // and the tree must reach shm some other way.
    QCOMPARE(FSMove(src, dst), 0);
    QVERIFY(!FSExists(src));
    QVERIFY(IsDir(dst));
    QVERIFY(IsDir(dst + "/sub/deeper"));
    QVERIFY(IsDir(dst + "/empty"));
    // Contents are compared byte for byte, including the empty f2 and the 1 MiB f3.
    QCOMPARE(readAll(dst + "/f1", kUnreadable), patternBytes(20000));
    QCOMPARE(readAll(dst + "/sub/f2", kUnreadable), QByteArray());
    QCOMPARE(readAll(dst + "/sub/deeper/f3", kUnreadable), patternBytes(1 << 20));
    // Recreated, yet with the permissions a rename would have kept: private data stays private.
    QCOMPARE(fileMode(dst + "/f1"), 0755);
    QCOMPARE(fileMode(dst + "/sub/deeper"), 0700);
    QCOMPARE(fileMode(dst + "/sub/deeper/f3"), 0600);
    QVERIFY(box.logLines().isEmpty());
}

void TestFileOpTree::moveFileAcrossFileSystems()
{
    TWO_FILE_SYSTEMS(box, shm);

    // The opposite direction, tmpfs to build tree, with one file instead of a tree.
    const std::string src = shm.path().toStdString() + "/file";
    QVERIFY(writeFile(src, patternBytes(100000)));
    QCOMPARE(chmod(src.c_str(), 0600), 0);
    QCOMPARE(FSMove(src, box.path("file")), 0);
    QVERIFY(!FSExists(src));
    QCOMPARE(readAll(box.path("file"), kUnreadable), patternBytes(100000));
    // The 0600 mode set on the source must arrive unchanged.
    QCOMPARE(fileMode(box.path("file")), 0600);
}

void TestFileOpTree::moveTreeWithSpecialEntryAcrossFileSystems_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("symbolic link") << "l:top/sub/link>../f1";
    QTest::newRow("named pipe") << "p:top/sub/pipe";
}

// What cannot be copied stops the move; nothing is undone, and the entry itself stays at the source.
void TestFileOpTree::moveTreeWithSpecialEntryAcrossFileSystems()
{
    QFETCH(QString, entry);
    TWO_FILE_SYSTEMS(box, shm);

    QVERIFY(MakeTree(box.path("top")));
    QVERIFY(prepareEntries(box.path(), { entry }));
    // For "l:top/sub/link>../f1", mid(2) gives "top/sub/link>../f1" and section gives
    // "top/sub/link"; a pipe row has no '>' and keeps its whole path.
    const std::string special = box.path(entry.mid(2).section('>', 0, 0).toStdString());

    // -3 is expected; afterwards the special entry and the source tree are still there, and the
    // partial copy under shm is not rolled back.
    QCOMPARE(FSMove(box.path("top"), shm.path().toStdString() + "/top"), -3);
    QVERIFY(FSExists(special));
    QVERIFY(IsDir(box.path("top/sub")));
    QVERIFY(IsDir(shm.path().toStdString() + "/top"));
}

void TestFileOpTree::remove_data()
{
    QTest::addColumn<QStringList>("prepare");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("kept");  // must still exist afterwards

    // Removing a path that does not exist counts as success.
    QTest::newRow("missing path") << QStringList {} << "missing" << 0 << QStringList {};
    QTest::newRow("file") << QStringList { "f:x" } << "x" << 0 << QStringList {};
    QTest::newRow("dangling link") << QStringList { "l:x>gone" } << "x" << 0 << QStringList {};
    // Only the link goes; the folder it points to and that folder's content stay.
    QTest::newRow("link to folder") << QStringList { "d:d", "f:d/keep", "l:x>d" } << "x" << 0
                                    << QStringList { "d", "d/keep" };
    // A pipe, a socket, a link out to ../out and a link "up" to ".." inside the tree: the removal
    // must not follow the links, so out/keep survives.
    QTest::newRow("tree with every kind of entry") << QStringList { "d:out", "f:out/keep", "d:x", "d:x/a",
        "d:x/a/b", "f:x/a/b/f", "f:x/f", "p:x/pipe", "s:x/sock", "l:x/link>../out", "l:x/a/up>.." }
                                                   << "x" << 0 << QStringList { "out", "out/keep" };
    // "x" is a file, so the status of "x/y" cannot be had: -1, and x stays.
    QTest::newRow("status failure") << QStringList { "f:x" } << "x/y" << -1 << QStringList { "x" };
    QTest::newRow("empty path") << QStringList { "f:x" } << "" << -1 << QStringList { "x" };
    // More folders than removal threads, nested, so that threads wait for each other's subfolders.
    QStringList wide { "d:x" };
    // 12 branches of 5 entries each, plus x itself, give 61 entries.
    for (int i = 0; i < 12; ++i) {
        wide << QString("d:x/%1").arg(i) << QString("f:x/%1/f").arg(i) << QString("d:x/%1/sub").arg(i)
             << QString("f:x/%1/sub/g").arg(i) << QString("d:x/%1/sub/empty").arg(i);
    }
    QTest::newRow("wide and deep tree") << wide << "x" << 0 << QStringList {};
}

void TestFileOpTree::remove()
{
    QFETCH(QStringList, prepare);
    QFETCH(QString, path);
    QFETCH(int, result);
    QFETCH(QStringList, kept);
    // The removal for large trees has the same results, also where links point out of the tree.
    for (const auto remove : { FSRemove, FSRemoveTree }) {
        FileOpSandbox box;
        QVERIFY(box.isValid());
        QVERIFY(prepareEntries(box.path(), prepare));
        const std::string target = path.isEmpty() ? std::string() : box.path(path.toStdString());

        QCOMPARE(remove(target), result);
        // Checked only on success; on failure the kept list says what must remain.
        if (result == 0)
            QVERIFY(!FSExists(target));
        for (const QString &entry : kept)
            QVERIFY2(FSExists(box.path(entry.toStdString())), qPrintable(entry));
        QVERIFY(box.logLines().isEmpty());
    }
}

void TestFileOpTree::removeTreeWithUnreadableFolder()
{
    // Only root can chown the entries to kNobody.
    if (geteuid() != 0)
        QSKIP("changing owners needs root");
    FileOpSandbox box;
    QVERIFY(box.isValid());
    const std::string work = box.path();
    // The folder above the sandbox gets 0755 so that the unprivileged helper can reach the sandbox
    // at all.
    QCOMPARE(chmod(work.substr(0, work.rfind('/')).c_str(), 0755), 0);
    QVERIFY(
        prepareEntries(work, { "d:t", "f:t/a", "d:t/sub", "f:t/sub/b", "d:t/locked", "f:t/locked/inner" }));
    // t/locked/inner stays owned by root; t/locked belongs to kNobody but gets mode 0000 next, so
    // the helper can neither list it nor enter it.
    for (const char *name : { "t", "t/a", "t/sub", "t/sub/b", "t/locked" })
        QCOMPARE(chown(box.path(name).c_str(), kNobody, kNobody), 0);
    QCOMPARE(chmod(box.path("t/locked").c_str(), 0000), 0);
    // Probing first turns a helper that cannot run unprivileged here into a skip instead of a
    // failure.
    if (!RunHelperAsNobody({ "probe" }).ran)
        QSKIP("the helper cannot be run as an unprivileged user here");

    for (const char *op : { "remove", "remove-tree" }) {
        const HelperRun run = RunHelperAsNobody({ op, QString::fromStdString(box.path("t")) });
        QVERIFY2(run.ran, qPrintable(run.err));
        // The helper prints the result code; -3 is expected, and the locked folder, its content
        // and t itself remain.
        QCOMPARE(run.out.trimmed(), QString("-3"));
        QVERIFY(FSExists(box.path("t/locked")));
        QVERIFY(FSExists(box.path("t/locked/inner")));
        QVERIFY(FSExists(box.path("t")));
        // FSRemove reports by its result alone.
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    }
}

// Listing works without search permission, but the status of each entry does not.
void TestFileOpTree::walkInfoOfUnsearchableFolder()
{
    if (geteuid() != 0)
        QSKIP("changing owners needs root");
    FileOpSandbox box;
    QVERIFY(box.isValid());
    const std::string work = box.path();
    QCOMPARE(chmod(work.substr(0, work.rfind('/')).c_str(), 0755), 0);
    QVERIFY(prepareEntries(work, { "d:list", "f:list/a" }));
    // Owned by kNobody with 0400, list can be read but not searched, so its names are listed while
    // lstat on each entry fails.
    QCOMPARE(chown(box.path("list").c_str(), kNobody, kNobody), 0);
    QCOMPARE(chmod(box.path("list").c_str(), 0400), 0);
    if (!RunHelperAsNobody({ "probe" }).ran)
        QSKIP("the helper cannot be run as an unprivileged user here");

    const HelperRun run = RunHelperAsNobody({ "walk-info", QString::fromStdString(box.path("list")) });
    QVERIFY2(run.ran, qPrintable(run.err));
    // The whole output must be exactly "-1" and a newline.
    QCOMPARE(run.out, QString("-1\n"));
    // The folder path is escaped so that its characters match literally; \d+ stands for any source
    // line number and [^/]+ for the entry's name.
    const QRegularExpression line(QString(
        "\\[ERROR\\] src/fileop/file-op\\.cpp\\(\\d+\\): FSOpenDir: Failed to get info for '%1/[^/]+'\n")
            .arg(QRegularExpression::escape(QString::fromStdString(box.path("list")))));
    QVERIFY2(line.match(run.err).hasMatch(), qPrintable(run.err));
}

// A file copied with its mode may be one its owner cannot read; flushing each file cannot open it,
// so the flush is done for the whole file system instead of failing the copy.
void TestFileOpTree::flushEachWithUnreadableFile()
{
    if (geteuid() != 0)
        QSKIP("changing owners needs root");
    FileOpSandbox box;
    QVERIFY(box.isValid());
    const std::string work = box.path();
    QCOMPARE(chmod(work.substr(0, work.rfind('/')).c_str(), 0755), 0);
    // write-only gets 0200 below, so its owner kNobody can write it but cannot open it for
    // reading.
    QVERIFY(prepareEntries(work, { "d:copy", "f:copy/readable", "f:copy/write-only" }));
    for (const char *name : { "copy", "copy/readable", "copy/write-only" })
        QCOMPARE(chown(box.path(name).c_str(), kNobody, kNobody), 0);
    QCOMPARE(chmod(box.path("copy/write-only").c_str(), 0200), 0);
    if (!RunHelperAsNobody({ "probe" }).ran)
        QSKIP("the helper cannot be run as an unprivileged user here");

    const HelperRun run = RunHelperAsNobody({ "flush-each", QString::fromStdString(box.path("copy")) });
    QVERIFY2(run.ran, qPrintable(run.err));
    // Success with an empty error stream: the unreadable file must neither fail the flush nor be
    // logged.
    QCOMPARE(run.out, QString("0\n"));
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
}

QTEST_GUILESS_MAIN(TestFileOpTree)
#include "tst_fileop_tree.moc"
