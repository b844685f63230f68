// Status records, base names and folder creation.

#include "fileop-fixture.h"
#include "fileop/file-op.h"

#include <QtTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The "<root>" placeholder in expected log lines is replaced with the sandbox path, which is only
// known once a test runs.
std::string Expand(const QString &text, const std::string &root)
{
    return QString(text).replace("<root>", QString::fromStdString(root)).toStdString();
}

}  // namespace

// Covers FSBaseName, FSStat, FSExists and FSMKDir. The status tests use the sandbox's entry
// notation: f file, d folder, l link, p pipe, s socket.
class TestFileOpStatus : public QObject
{
    Q_OBJECT

private slots:
    // A fixed mask means folders made with the process mask have predictable modes.
    void initTestCase() { umask(022); }

    void baseName_data();
    void baseName();
    void status_data();
    void status();
    void statusOfEmptyPathLeavesRecord();
    void statusOfDevice();
    void exists_data();
    void exists();
    void makeFolder_data();
    void makeFolder();
    void makeFolderAppliesUmask();
    void concurrentCreationOfOneFolder_data();
    void concurrentCreationOfOneFolder();
};

void TestFileOpStatus::baseName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absolute") << "/a/b"
                              << "b";
    QTest::newRow("bare name") << "b"
                               << "b";
    // The base name is what follows the last slash, so a trailing slash yields an empty name;
    // doubled slashes in the middle do not change the result.
    QTest::newRow("trailing slash") << "/a/b/"
                                    << "";
    QTest::newRow("root") << "/"
                          << "";
    QTest::newRow("doubled slash") << "a//b"
                                   << "b";
    QTest::newRow("empty") << ""
                           << "";
}

void TestFileOpStatus::baseName()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(FSBaseName(path.toStdString())), expected);
}

void TestFileOpStatus::status_data()
{
    QTest::addColumn<QStringList>("prepare");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<int>("type");
    QTest::addColumn<qint64>("size");

    QTest::newRow("regular file") << QStringList { "f:file" } << "file" << 0 << true << 1 << qint64(5);
    // A size of -1 means the size is not checked. Type codes are paired with each row's name.
    QTest::newRow("folder") << QStringList { "d:dir" } << "dir" << 0 << true << 2 << qint64(-1);
    // The link's own size is the length of its text, not the folder's.
    QTest::newRow("link to folder") << QStringList { "d:dir", "l:link>dir" } << "link" << 0 << true << 3
                                    << qint64(3);
    QTest::newRow("dangling link") << QStringList { "l:link>nowhere/at/all" } << "link" << 0 << true << 3
                                   << qint64(14);
    QTest::newRow("named pipe") << QStringList { "p:pipe" } << "pipe" << 0 << true << 6 << qint64(0);
    QTest::newRow("socket") << QStringList { "s:sock" } << "sock" << 0 << true << 7 << qint64(0);
    // A missing path is not an error: the result is 0 with exists false, even when parent folders
    // are missing too.
    QTest::newRow("missing") << QStringList {} << "missing" << 0 << false << 0 << qint64(0);
    QTest::newRow("missing in missing folder")
        << QStringList {} << "no/such/thing" << 0 << false << 0 << qint64(0);
    // ENOTDIR is not "missing": something is in the way.
    QTest::newRow("below a regular file")
        << QStringList { "f:file" } << "file/x" << -2 << false << 0 << qint64(0);
}

void TestFileOpStatus::status()
{
    QFETCH(QStringList, prepare);
    QFETCH(QString, path);
    QFETCH(int, result);
    QFETCH(bool, exists);
    QFETCH(int, type);
    QFETCH(qint64, size);

    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(prepareEntries(box.path(), prepare));
    const std::string full = box.path(path.toStdString());

    // A record that held another path must not leak its fields into a missing one.
    FSStatInfo info;
    // Stating the root first fills every field. The missing rows then prove that FSStat clears the
    // fields instead of keeping them.
    QCOMPARE(FSStat(box.path(), info), 0);
    QVERIFY(info.exists);

    // For a non-zero result the record's contents are not specified, so nothing more is checked.
    QCOMPARE(FSStat(full, info), result);
    if (result != 0)
        return;
    QCOMPARE(info.exists, exists);
    QCOMPARE(info.type, type);
    QCOMPARE(info.path, full);
    QCOMPARE(info.name, FSBaseName(full));
    QVERIFY(!info.name.empty());
    if (size >= 0)
        QCOMPARE(qint64(info.size), size);

    struct stat st;
    if (!exists) {
        QCOMPARE(info.mtime, 0);
        QCOMPARE(info.mode, 0u);
        QCOMPARE(info.uid, 0u);
        QCOMPARE(info.gid, 0u);
        QCOMPARE(info.dev, uint64_t(0));
        QCOMPARE(info.size, int64_t(0));
        return;
    }
    // lstat is used because FSStat does not follow links; the link rows report the link's own
    // size.
    QCOMPARE(lstat(full.c_str(), &st), 0);
    QCOMPARE(info.mode, static_cast<uint32_t>(st.st_mode));
    // FSStat stores mtime as int32_t, so the comparison narrows st_mtime the same way.
    QCOMPARE(info.mtime, static_cast<int32_t>(st.st_mtime));
    QCOMPARE(info.dev, static_cast<uint64_t>(st.st_dev));
    QCOMPARE(info.uid, static_cast<uint32_t>(st.st_uid));
    QCOMPARE(info.gid, static_cast<uint32_t>(st.st_gid));
}

void TestFileOpStatus::statusOfEmptyPathLeavesRecord()
{
    FSStatInfo info;
    info.path = "kept";
    info.size = 42;
    info.exists = true;
    // An empty path fails with -1 before the record is touched, so every field keeps its earlier
    // value.
    QCOMPARE(FSStat("", info), -1);
    QCOMPARE(info.path, std::string("kept"));
    QCOMPARE(info.size, int64_t(42));
    QVERIFY(info.exists);
}

void TestFileOpStatus::statusOfDevice()
{
    FSStatInfo info;
    // /dev/null is a character device on Linux, so this needs no sandbox; devices share one type.
    QCOMPARE(FSStat("/dev/null", info), 0);
    QCOMPARE(info.type, int(FILE_TYPE_DEVICE));
    QCOMPARE(info.name, std::string("null"));
}

void TestFileOpStatus::exists_data()
{
    QTest::addColumn<QStringList>("prepare");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("exists");
    QTest::newRow("file") << QStringList { "f:file" } << "file" << true;
    // A dangling link exists because the link itself is there.
    QTest::newRow("dangling link") << QStringList { "l:link>gone" } << "link" << true;
    QTest::newRow("missing") << QStringList {} << "missing" << false;
    // Here ENOTDIR just gives false, whereas FSStat reports the same path as -2.
    QTest::newRow("status failure") << QStringList { "f:file" } << "file/x" << false;
}

void TestFileOpStatus::exists()
{
    QFETCH(QStringList, prepare);
    QFETCH(QString, path);
    QFETCH(bool, exists);
    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(prepareEntries(box.path(), prepare));
    QCOMPARE(FSExists(box.path(path.toStdString())), exists);
    // An empty path is reported as not existing.
    QVERIFY(!FSExists(""));
}

void TestFileOpStatus::makeFolder_data()
{
    QTest::addColumn<QStringList>("prepare");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("parents");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("folders");  // must be folders afterwards
    QTest::addColumn<QString>("level");        // of the one expected log line; empty: no line
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("error");  // errno afterwards, 0: not checked

    // The message text is matched exactly as logged, wording included. %2 is the type code FSStat
    // reports for x.
    const QString notDir = "FSMKDir: Create a folder but local file system is not directory '<root>/%1' (%2)";
    const QString noInfo = "FSMKDir: Failed to to file info '<root>/%1'";
    const QString failed = "path = <root>/%1 errno : %2";
    const QString enoent = QString::fromStdString(ErrorText(ENOENT));
    const QString eexist = QString::fromStdString(ErrorText(EEXIST));

    // Each case here runs both with and without parents; the result is the same either way.
    for (bool parents : { false, true }) {
        const QString p = parents ? " with parents" : "";
        QTest::newRow(qPrintable("existing folder" + p))
            << QStringList { "d:x" } << "x" << parents << 0 << QStringList { "x" } << ""
            << "" << 0;
        QTest::newRow(qPrintable("existing file" + p))
            << QStringList { "f:x" } << "x" << parents << -1 << QStringList {} << "ERROR"
            << notDir.arg("x").arg(1) << 0;
        // The status does not follow the link, so even a link to a folder is refused.
        QTest::newRow(qPrintable("link to folder" + p))
            << QStringList { "d:d", "l:x>d" } << "x" << parents << -1 << QStringList {} << "ERROR"
            << notDir.arg("x").arg(3) << 0;
        // The status of x/y/z fails with ENOTDIR because x is a file, which gives this log line
        // and -1.
        QTest::newRow(qPrintable("middle component is a file" + p))
            << QStringList { "f:x" } << "x/y/z" << parents << -1 << QStringList {} << "ERROR"
            << noInfo.arg("x/y/z") << 0;
        QTest::newRow(qPrintable("new folder" + p))
            << QStringList {} << "x" << parents << 0 << QStringList { "x" } << ""
            << "" << 0;
        // A dangling link must not be mistaken for a place to create the folder at.
        QTest::newRow(qPrintable("dangling link with trailing slash" + p))
            << QStringList { "l:x>gone" } << "x/" << parents << -2 << QStringList {} << "ERROR"
            << failed.arg("x/", eexist) << 0;
    }
    // Without parents, mkdir itself fails with ENOENT, giving -2. errno still holds ENOENT
    // afterwards.
    QTest::newRow("missing parent") << QStringList {} << "x/y" << false << -2 << QStringList {} << "ERROR"
                                    << failed.arg("x/y", enoent) << ENOENT;
    QTest::newRow("nested with parents")
        << QStringList {} << "x/y/z" << true << 0 << QStringList { "x", "x/y", "x/y/z" } << ""
        << "" << 0;
    QTest::newRow("nested with parents and trailing slash")
        << QStringList {} << "x/y/z/" << true << 0 << QStringList { "x", "x/y", "x/y/z" } << ""
        << "" << 0;
    // Only x/y and x/y/z are listed because x existed beforehand.
    QTest::newRow("nested below an existing part")
        << QStringList { "d:x" } << "x/y/z" << true << 0 << QStringList { "x/y", "x/y/z" } << ""
        << "" << 0;
    QTest::newRow("doubled slashes") << QStringList {} << "x//y///z" << true << 0
                                     << QStringList { "x", "x/y", "x/y/z" } << ""
                                     << "" << 0;
    // A link to a folder in the middle is walked through.
    QTest::newRow("through a link to a folder")
        << QStringList { "d:d", "l:x>d" } << "x/y/z" << true << 0 << QStringList { "d/y", "d/y/z" } << ""
        << "" << 0;
    // mkdir of x fails with EEXIST because the link itself occupies the name. The dangling link is
    // not treated as a folder.
    QTest::newRow("through a dangling link")
        << QStringList { "l:x>gone" } << "x/y" << true << -2 << QStringList {} << "ERROR"
        << failed.arg("x/y", eexist) << EEXIST;
}

void TestFileOpStatus::makeFolder()
{
    QFETCH(QStringList, prepare);
    QFETCH(QString, path);
    QFETCH(bool, parents);
    QFETCH(int, result);
    QFETCH(QStringList, folders);
    QFETCH(QString, level);
    QFETCH(QString, message);
    QFETCH(int, error);

    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(prepareEntries(box.path(), prepare));

    // errno is cleared so the check below sees only what FSMKDir left.
    errno = 0;
    QCOMPARE(FSMKDir(box.path(path.toStdString()), parents), result);
    if (error != 0)
        QCOMPARE(errno, error);
    for (const QString &folder : folders) {
        struct stat st;
        // stat follows links, so folders created through a link are found under the link's target.
        QVERIFY2(stat(box.path(folder.toStdString()).c_str(), &st) == 0 && S_ISDIR(st.st_mode),
            qPrintable(folder));
    }
    const QStringList lines = box.logLines();
    if (level.isEmpty()) {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(box.hasLine(qPrintable(level), Expand(message, box.path())), qPrintable(lines.join('\n')));
    }
}

void TestFileOpStatus::makeFolderAppliesUmask()
{
    FileOpSandbox box;
    QVERIFY(box.isValid());
    const mode_t old = umask(027);
    // Under mask 027, every created folder ends at 0750, intermediate parents included.
    const int plain = FSMKDir(box.path("plain"), false);
    const int nested = FSMKDir(box.path("a/b"), true);
    // The mask is restored before any compare, since a failed compare returns early.
    umask(old);
    QCOMPARE(plain, 0);
    QCOMPARE(nested, 0);
    QCOMPARE(fileMode(box.path("plain")), 0750);
    QCOMPARE(fileMode(box.path("a")), 0750);
    QCOMPARE(fileMode(box.path("a/b")), 0750);
}

void TestFileOpStatus::concurrentCreationOfOneFolder_data()
{
    QTest::addColumn<bool>("parents");
    QTest::newRow("without parents") << false;
    QTest::newRow("with parents") << true;
}

// Both callers race from the same start line many times; the loser's EEXIST must count as success.
void TestFileOpStatus::concurrentCreationOfOneFolder()
{
    QFETCH(bool, parents);
    FileOpSandbox box;
    QVERIFY(box.isValid());

    // Each round uses a fresh path, so both threads always race to create a folder that does not
    // exist yet.
    for (int round = 0; round < 300; ++round) {
        const std::string path = parents ? box.path("r" + std::to_string(round) + "/a/b/c")
                                         : box.path("r" + std::to_string(round));
        std::atomic<int> ready { 0 };
        // The results start at 1 so that a racer whose result never arrived would fail the
        // compare.
        int results[2] = { 1, 1 };
        auto racer = [&](int i) {
            ready.fetch_add(1);
            // Each thread spins until both have arrived, so the two FSMKDir calls start as close
            // together as possible.
            while (ready.load() < 2) { }
            results[i] = FSMKDir(path, parents);
        };
        std::thread first(racer, 0);
        std::thread second(racer, 1);
        first.join();
        second.join();
        QCOMPARE(results[0], 0);
        QCOMPARE(results[1], 0);
        struct stat st;
        QVERIFY(stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    }
    // The loser's EEXIST is expected to pass silently, without a log line.
    QVERIFY2(box.logLines().isEmpty(), qPrintable(box.logLines().join('\n')));
}

QTEST_GUILESS_MAIN(TestFileOpStatus)
#include "tst_fileop_status.moc"
