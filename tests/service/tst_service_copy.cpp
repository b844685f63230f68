// Defines readdir, readdir64 and closedir to control what folder reads report, write to make
// writes to chosen files fail, and syncfs and fsync to make the flush of the copy fail; kept in its
// own executable for that reason.

#include "service-fixture.h"
#include "service/linux/linux-service.h"

#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Untyped: every entry reports DT_UNKNOWN, as on file systems that leave the type out.
// Sorted: entries come in name order, so that a test can tell which one a copy meets first.
// Failing: after that many entries one folder read fails with EIO, as on a damaged disk.
bool reportUntyped = false;
bool sortedEntries = false;
int untypedReported = 0;
int readsBeforeFailure = -1;
// Writes to files whose name begins with this fail with EIO.
const char *failWritesTo = nullptr;
// Non-zero: every syncfs, or every fsync of a folder, fails with this error.
int syncfsErrno = 0;
int folderFsyncErrno = 0;
int syncfsCalls = 0;
int fileFsyncCalls = 0;

bool readFails()
{
    if (readsBeforeFailure < 0)
        return false;
    if (readsBeforeFailure > 0) {
        --readsBeforeFailure;
        return false;
    }
    readsBeforeFailure = -1;
    errno = EIO;
    return true;
}

struct SortedStream {
    std::vector<dirent64> entries;
    size_t next = 0;
};
std::mutex streamsMutex;
std::map<DIR *, SortedStream> streams;

template <typename Entry> Entry *adjust(Entry *entry)
{
    if (entry && reportUntyped) {
        entry->d_type = DT_UNKNOWN;
        ++untypedReported;
    }
    return entry;
}

dirent64 *nextSorted(DIR *dir, dirent64 *(*real)(DIR *))
{
    std::lock_guard<std::mutex> lock(streamsMutex);
    auto found = streams.find(dir);
    if (found == streams.end()) {
        SortedStream stream;
        while (dirent64 *entry = real(dir)) {
            dirent64 copy {};
            copy.d_ino = entry->d_ino;
            copy.d_off = entry->d_off;
            copy.d_reclen = entry->d_reclen;
            copy.d_type = entry->d_type;
            std::snprintf(copy.d_name, sizeof(copy.d_name), "%s", entry->d_name);
            stream.entries.push_back(copy);
        }
        std::sort(stream.entries.begin(), stream.entries.end(),
            [](const dirent64 &a, const dirent64 &b) { return std::strcmp(a.d_name, b.d_name) < 0; });
        found = streams.emplace(dir, std::move(stream)).first;
    }
    SortedStream &stream = found->second;
    return stream.next < stream.entries.size() ? &stream.entries[stream.next++] : nullptr;
}

}  // namespace

extern "C" {

struct dirent64 *readdir64(DIR *dir)
{
    static auto real = reinterpret_cast<dirent64 *(*)(DIR *)>(dlsym(RTLD_NEXT, "readdir64"));
    if (readFails())
        return nullptr;
    return adjust(sortedEntries ? nextSorted(dir, real) : real(dir));
}

struct dirent *readdir(DIR *dir)
{
    static auto real = reinterpret_cast<dirent *(*)(DIR *)>(dlsym(RTLD_NEXT, "readdir"));
    if (readFails())
        return nullptr;
    if (sortedEntries) {
        static_assert(sizeof(dirent) == sizeof(dirent64), "one layout for both entry kinds");
        return adjust(
            reinterpret_cast<dirent *>(nextSorted(dir, reinterpret_cast<dirent64 *(*)(DIR *)>(real))));
    }
    return adjust(real(dir));
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    static auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
    if (failWritesTo && fd > 2) {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, target, sizeof(target) - 1);
        if (length > 0) {
            target[length] = '\0';
            const char *name = std::strrchr(target, '/');
            if (name && std::strncmp(name + 1, failWritesTo, std::strlen(failWritesTo)) == 0) {
                errno = EIO;
                return -1;
            }
        }
    }
    return real(fd, buffer, size);
}

int syncfs(int fd)
{
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "syncfs"));
    ++syncfsCalls;
    if (syncfsErrno != 0) {
        errno = syncfsErrno;
        return -1;
    }
    return real(fd);
}

int fsync(int fd)
{
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st {
    };
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (!folder)
        ++fileFsyncCalls;
    if (folder && folderFsyncErrno != 0) {
        errno = folderFsyncErrno;
        return -1;
    }
    return real(fd);
}

int closedir(DIR *dir)
{
    static auto real = reinterpret_cast<int (*)(DIR *)>(dlsym(RTLD_NEXT, "closedir"));
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        streams.erase(dir);
    }
    return real(dir);
}
}

class ServiceCopyTest : public QObject
{
    Q_OBJECT

private slots:
    // Modes of copied files are compared, and the caller's umask would change them.
    void initTestCase() { umask(022); }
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

void ServiceCopyTest::init()
{
    reportUntyped = false;
    sortedEntries = false;
    untypedReported = 0;
    readsBeforeFailure = -1;
    syncfsErrno = 0;
    folderFsyncErrno = 0;
    syncfsCalls = 0;
    fileFsyncCalls = 0;
}

void ServiceCopyTest::cleanup()
{
    init();
}

void ServiceCopyTest::untypedEntries_data()
{
    QTest::addColumn<bool>("untyped");
    QTest::newRow("entries with types") << false;
    QTest::newRow("entries without types") << true;
}

void ServiceCopyTest::untypedEntries()
{
    QFETCH(bool, untyped);

    TestHome home;
    MakePackage(home.Package(), "121");
    WriteFile(home.Package() + "/a/b/c/d", "deep", 0600);
    QVERIFY(QFile::link("../share/readme.txt", home.Package() + "/bin/readme"));

    LinuxService service;
    reportUntyped = untyped;
    const int rc = service.InstallWithBackup();
    reportUntyped = false;
    QCOMPARE(rc, 0);
    QCOMPARE(untypedReported > 0, untyped);

    // A link arrives as a copy of its target, with the target's mode (the link's own is 0777).
    auto expected = Tree(home.Package());
    expected["bin/readme"] = expected["share/readme.txt"];
    QCOMPARE(Tree(home.App()), expected);
}

void ServiceCopyTest::versionRecordWrittenLast_data()
{
    QTest::addColumn<QString>("failing");  // an entry that cannot be copied, or empty
    QTest::newRow("complete copy") << QString();
    QTest::newRow("copy fails at the top") << "zz-broken";
    QTest::newRow("copy fails in a folder") << "share/zz-broken";
}

// Entries come in name order here, so the version record "INFO" is met before everything else.
void ServiceCopyTest::versionRecordWrittenLast()
{
    QFETCH(QString, failing);

    TestHome home;
    MakePackage(home.Package(), "121");
    if (!failing.isEmpty())
        QVERIFY(QFile::link("nowhere", home.Package() + "/" + failing));
    const std::string dst = (home.home + "/copy").toStdString();

    LinuxService service;
    sortedEntries = true;
    const int rc = service.FSCopyPath(home.Package().toStdString(), dst);
    sortedEntries = false;

    if (failing.isEmpty()) {
        QCOMPARE(rc, 0);
        QCOMPARE(Tree(QString::fromStdString(dst)), Tree(home.Package()));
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
void ServiceCopyTest::versionRecordAppearsWhole()
{
    TestHome home;
    MakePackage(home.Package(), "121");
    const QString dst = home.home + "/copy";

    LinuxService service;
    failWritesTo = "INFO";
    const int rc = service.FSCopyPath(home.Package().toStdString(), dst.toStdString());
    failWritesTo = nullptr;

    QCOMPARE(rc, -1);
    QVERIFY(QFile::exists(dst + "/bin/ostrel-ui"));
    QVERIFY(!QFile::exists(dst + "/INFO"));
}

void ServiceCopyTest::failedFolderRead_data()
{
    QTest::addColumn<int>("readsBeforeFailure");
    QTest::newRow("first read of the package folder") << 0;
    QTest::newRow("in the middle of the tree") << 4;
}

// A folder read that fails must not pass for the end of the folder: the installation rolls back to
// the old copy instead of keeping a new one with entries missing.
void ServiceCopyTest::failedFolderRead()
{
    QFETCH(int, readsBeforeFailure);

    TestHome home;
    MakePackage(home.Package(), "121");
    WriteFile(home.Package() + "/a/b/c/d", "deep", 0600);
    MakePackage(home.App(), "120");
    const auto oldCopy = Tree(home.App());

    LinuxService service;
    ::readsBeforeFailure = readsBeforeFailure;
    const int rc = service.InstallWithBackup();
    ::readsBeforeFailure = -1;

    QCOMPARE(rc, -1);
    QCOMPARE(Tree(home.App()), oldCopy);
    QVERIFY(!home.Messages("ERROR", "FSReadDir: Failed to read directory").isEmpty());
    QVERIFY(!home.Messages("ERROR", "Failed to extract package, rollback to old installation").isEmpty());
}

// The files of a tree are flushed together: one syncfs, and a flush of its own only for the version
// record, which must be on the disk before the copy counts as done.
void ServiceCopyTest::oneFlushForTheTree()
{
    TestHome home;
    MakePackage(home.Package(), "121");
    WriteFile(home.Package() + "/a/b/c/d", "deep", 0600);

    LinuxService service;
    QCOMPARE(service.FSCopyPath(home.Package().toStdString(), (home.home + "/copy").toStdString()), 0);
    QCOMPARE(Tree(home.home + "/copy"), Tree(home.Package()));
    QCOMPARE(syncfsCalls, 1);
    QCOMPARE(fileFsyncCalls, 1);
}

void ServiceCopyTest::failedFlushRollsBack_data()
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
void ServiceCopyTest::failedFlushRollsBack()
{
    QFETCH(bool, oldCopy);
    QFETCH(int, syncfsError);
    QFETCH(int, folderError);
    QFETCH(QString, line);

    TestHome home;
    MakePackage(home.Package(), "121", "new");
    if (oldCopy)
        MakePackage(home.App(), "120", "old");
    const auto before = Tree(home.App());

    LinuxService service;
    syncfsErrno = syncfsError;
    folderFsyncErrno = folderError;
    const int rc = service.InstallWithBackup();
    syncfsErrno = folderFsyncErrno = 0;

    QCOMPARE(rc, -1);
    const QString wanted = QString(line).replace("%1", home.App());
    QVERIFY2(!home.Messages("ERROR", wanted.mid(6)).isEmpty(), qPrintable(home.LogMessages().join('\n')));
    QVERIFY(home.Messages("ERROR").contains(
        "ERROR FSCopyPath: failed to flush '" + home.App() + "' to the disk"));
    if (oldCopy) {
        QCOMPARE(Tree(home.App()), before);
        QVERIFY(
            home.Messages("ERROR").contains("ERROR Failed to extract package, rollback to old installation"));
    } else {
        QVERIFY(QFile::exists(home.App() + "/bin/ostrel-ui"));
        QVERIFY(!QFile::exists(home.App() + "/INFO"));
        QVERIFY(!QFile::exists(home.App() + "/INFO.part"));
    }
}

QTEST_GUILESS_MAIN(ServiceCopyTest)
#include "tst_service_copy.moc"
