/*
 * Tests the owning wrappers for folder streams and descriptors, plus openWithoutBlocking, which
 * refuses files of the wrong kind. Each test function gets a fresh temporary folder from init. The
 * shared faults object, which can make folder reads fail, is reset before and after each one so
 * its settings never leak into another test. Folder walks must report every entry and leave errno
 * 0 at the true end or the error on failure. Adopting a descriptor transfers it, and the
 * descriptor is closed whether or not a stream is made.
 */
#include "support/open-file.h"
#include "support/unique-dir.h"
#include "support/unique-fd.h"

#include "common/fault-interposer.h"
#include "common/files.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The owning types that every part uses for descriptors and folders, where they do more than close:
// a walk that misses an entry, takes a failed read for the end, or leaks a descriptor that it was
// handed, goes wrong in every part at once.
class TestResourceKit : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void walkGivesEveryEntry_data();
    void walkGivesEveryEntry();
    void failedReadIsNoEnd();
    void adoptTakesTheDescriptor();
    void adoptedNonFolderIsClosed();
    void safeOpen_data();
    void safeOpen();

private:
    // Joins a name into this test's temporary folder.
    std::string path(const char *name) const { return (dir->path() + "/" + name).toStdString(); }
    std::string folder() const { return dir->path().toStdString(); }
    // Recreated for every row, so the mkfifo and mkdir in safeOpen never meet an entry left by an
    // earlier row.
    std::unique_ptr<QTemporaryDir> dir;
};

namespace {

bool isOpen(int fd)
{
    // F_GETFD fails on a descriptor that is not open, which shows whether an owner closed it.
    return fcntl(fd, F_GETFD) != -1;
}

std::set<std::string> walk(UniqueDir &stream, UniqueDir::Dots dots)
{
    std::set<std::string> names;
    // Stops at the first null from next, leaving errno as next set it so the caller can tell the
    // end from a failure.
    while (const struct dirent *entry = stream.next(dots))
        names.insert(entry->d_name);
    return names;
}

}  // namespace

void TestResourceKit::init()
{
    faults.reset();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestResourceKit::cleanup()
{
    faults.reset();
}

void TestResourceKit::walkGivesEveryEntry_data()
{
    QTest::addColumn<bool>("withDots");
    QTest::addColumn<QStringList>("expected");
    // Only the exact names "." and ".." count as dots; ".hidden" and "..x" are always listed.
    QTest::newRow("dots skipped") << false << QStringList { ".hidden", "..x", "a" };
    QTest::newRow("dots included") << true << QStringList { ".", "..", ".hidden", "..x", "a" };
}

// Names that only begin with dots are entries like any other.
void TestResourceKit::walkGivesEveryEntry()
{
    QFETCH(bool, withDots);
    QFETCH(QStringList, expected);
    for (const char *name : { "a", ".hidden", "..x" })
        QVERIFY(writeFile(path(name), "x"));

    UniqueDir stream = UniqueDir::open(folder().c_str());
    QVERIFY(stream.valid());
    const std::set<std::string> names
        = walk(stream, withDots ? UniqueDir::Dots::Include : UniqueDir::Dots::Skip);
    // The end of the folder says so with errno 0.
    QCOMPARE(errno, 0);
    std::set<std::string> wanted;
    for (const QString &name : expected)
        wanted.insert(name.toStdString());
    // Comparing sets ignores the order in which the folder yields its entries.
    QVERIFY(names == wanted);
}

void TestResourceKit::failedReadIsNoEnd()
{
    for (const char *name : { "a", "b", "c" })
        QVERIFY(writeFile(path(name), "x"));
    UniqueDir stream = UniqueDir::open(folder().c_str());
    QVERIFY(stream.valid());
    // Lets some reads succeed and then fails a folder read, so a walk that treats the failure as
    // the end would leave errno 0 instead of EIO.
    faults.readsBeforeFailure = 2;
    faults.failFolderRead = true;
    (void)walk(stream, UniqueDir::Dots::Include);
    QCOMPARE(errno, EIO);
}

void TestResourceKit::adoptTakesTheDescriptor()
{
    QVERIFY(writeFile(path("a"), "x"));
    UniqueFd opened = openFolder(folder().c_str());
    QVERIFY(opened.valid());
    const int fd = opened.get();
    {
        UniqueDir stream = UniqueDir::adopt(std::move(opened));
        QVERIFY(stream.valid());
        // The stream uses the very descriptor it adopted rather than a duplicate.
        QCOMPARE(stream.fd(), fd);
        QVERIFY(walk(stream, UniqueDir::Dots::Skip) == std::set<std::string> { "a" });
    }
    // Leaving the scope destroys the stream, which closes the adopted descriptor.
    QVERIFY(!isOpen(fd));
}

// A descriptor that makes no stream must not stay open: the caller has handed it over.
void TestResourceKit::adoptedNonFolderIsClosed()
{
    QVERIFY(writeFile(path("file"), "x"));
    UniqueFd file(open(path("file").c_str(), O_RDONLY | O_CLOEXEC));
    QVERIFY(file.valid());
    const int fd = file.get();
    const UniqueDir stream = UniqueDir::adopt(std::move(file));
    QVERIFY(!stream.valid());
    // A regular file cannot become a folder stream; adopt reports ENOTDIR and still closes the
    // descriptor it was given.
    QCOMPARE(errno, ENOTDIR);
    QVERIFY(!isOpen(fd));
    // An empty descriptor yields an invalid stream.
    QVERIFY(!UniqueDir::adopt(UniqueFd()).valid());
}

void TestResourceKit::safeOpen_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("kinds");
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("error");
    const int regular = int(FileKinds::Regular);
    const int none = int(OpenedFile::Failure::None);
    const int open = int(OpenedFile::Failure::Open);
    const int kind = int(OpenedFile::Failure::Kind);
    QTest::newRow("regular file") << "file" << O_RDONLY << regular << none << 0;
    // Opened for reading a pipe opens at once and is refused by its kind; for writing, with nobody
    // reading it, the open itself fails. Neither waits for the other end.
    QTest::newRow("pipe, read") << "fifo" << O_RDONLY << regular << kind << EINVAL;
    QTest::newRow("pipe, write") << "fifo" << O_WRONLY << regular << open << ENXIO;
    QTest::newRow("pipe, read and write") << "fifo" << O_RDWR << regular << kind << EINVAL;
    QTest::newRow("folder") << "folder" << O_RDONLY << regular << kind << EINVAL;
    QTest::newRow("folder as a source")
        << "folder" << O_RDONLY << int(FileKinds::RegularOrFolder) << none << 0;
    // A character device is refused when only regular files are allowed, and accepted by the next
    // row's RegularOrCharDevice.
    QTest::newRow("device") << "/dev/null" << O_WRONLY << regular << kind << EINVAL;
    QTest::newRow("device for the log")
        << "/dev/null" << O_WRONLY << int(FileKinds::RegularOrCharDevice) << none << 0;
    QTest::newRow("missing") << "missing" << O_RDONLY << regular << open << ENOENT;
}

void TestResourceKit::safeOpen()
{
    QFETCH(QString, entry);
    QFETCH(int, flags);
    QFETCH(int, kinds);
    QFETCH(int, failure);
    QFETCH(int, error);
    QVERIFY(writeFile(path("file"), "x"));
    QCOMPARE(mkfifo(path("fifo").c_str(), 0600), 0);
    QCOMPARE(mkdir(path("folder").c_str(), 0700), 0);
    // Absolute entries such as /dev/null are used as they stand; the rest are made inside the
    // temporary folder.
    const std::string name
        = entry.startsWith('/') ? entry.toStdString() : path(entry.toLocal8Bit().constData());

    // Cleared so a value left from setup cannot satisfy the errno check.
    errno = 0;
    const OpenedFile opened = openWithoutBlocking(name.c_str(), flags, FileKinds(kinds));
    QCOMPARE(int(opened.failure), failure);
    QCOMPARE(opened.fd.valid(), failure == int(OpenedFile::Failure::None));
    if (failure != int(OpenedFile::Failure::None))
        QCOMPARE(errno, error);
    else
        QCOMPARE(opened.status.st_mode & S_IFMT,
            entry == "folder"     ? S_IFDIR
                : entry == "file" ? S_IFREG
                                  : S_IFCHR);
}

QTEST_GUILESS_MAIN(TestResourceKit)
#include "tst_resource_kit.moc"
