// Copying one file on real file systems, and reading folders.

#include "fileop-fixture.h"
#include "fileop/file-op.h"

#include "common/mounts.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <map>
#include <memory>
#include <set>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// Each test builds a fresh FileOpSandbox and judges a call by three things: its return code, the
// bytes left on disk, and the log lines the sandbox captured. In the log lines, the number in
// brackets is the errno value as Linux numbers it, for example ENOENT is 2 and EISDIR is 21.
class TestFileOpCopy : public QObject
{
    Q_OBJECT

private slots:
    // The mask is fixed here so that expected modes such as 0644 (0666 & ~022) do not depend on
    // the shell that started the tests.
    void initTestCase() { umask(022); }

    void copiesBytes_data();
    void copiesBytes();
    void modes_data();
    void modes();
    void existingDestinationIsTruncatedAndKeepsItsMode();
    void removeSourceOnlyAfterSuccess_data();
    void removeSourceOnlyAfterSuccess();
    void missingSource();
    void sourceIsAFolder();
    void linkSourceCopiesTargetBytes();
    void pipesAndDevicesRefused_data();
    void pipesAndDevicesRefused();
    void fullDisk();
    void unflushedCopy_data();
    void unflushedCopy();
    void unflushedCopySharesBlocks();

    void walkReturnsEveryEntryOnce();
    void walkEntries_data();
    void walkEntries();
    void walkOfMissingFolder();
};

void TestFileOpCopy::copiesBytes_data()
{
    QTest::addColumn<int>("size");
    // An empty source must still give result 0 and an empty destination, not a missing one.
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("one whole buffer") << 8192;
    QTest::newRow("20000 bytes") << 20000;
    // 1048576 + 7 bytes: the last 7 bytes fall outside any power-of-two chunk up to 1 MiB, so a
    // copy that dropped a partial tail would fail here.
    QTest::newRow("one megabyte and a bit") << (1 << 20) + 7;
}

void TestFileOpCopy::copiesBytes()
{
    QFETCH(int, size);
    FileOpSandbox box;
    QVERIFY(box.isValid());
    const QByteArray bytes = patternBytes(size);
    QVERIFY(writeFile(box.path("src"), bytes));

    // The third argument false keeps the source, so the next lines can check that both files hold
    // the same bytes.
    QCOMPARE(CopyFile(box.path("src"), box.path("dst"), false, false), 0);
    QCOMPARE(readAll(box.path("dst"), kUnreadable), bytes);
    QCOMPARE(readAll(box.path("src"), kUnreadable), bytes);
    // A successful copy logs nothing at any level.
    QVERIFY(box.logLines().isEmpty());
}

void TestFileOpCopy::modes_data()
{
    QTest::addColumn<int>("sourceMode");
    QTest::addColumn<bool>("keepMode");
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("throughLink");
    // The expected mode is sourceMode & ~mask when the mode is kept, and 0666 & ~mask when it is
    // not. For example 0755 & ~027 = 0750, and 0666 & ~077 = 0600.
    QTest::newRow("0755 kept") << 0755 << true << 022 << 0755 << false;
    QTest::newRow("0755 not kept") << 0755 << false << 022 << 0644 << false;
    QTest::newRow("0600 kept") << 0600 << true << 022 << 0600 << false;
    QTest::newRow("0755 kept under umask 027") << 0755 << true << 027 << 0750 << false;
    QTest::newRow("0666 not kept under umask 077") << 0666 << false << 077 << 0600 << false;
    // The link's own mode is 0777; keeping that would open a private file to everyone.
    QTest::newRow("0600 kept through a link") << 0600 << true << 022 << 0600 << true;
}

void TestFileOpCopy::modes()
{
    QFETCH(int, sourceMode);
    QFETCH(bool, keepMode);
    QFETCH(int, mask);
    QFETCH(int, expected);
    QFETCH(bool, throughLink);
    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(writeFile(box.path("src"), "#!/bin/sh\n"));
    QCOMPARE(chmod(box.path("src").c_str(), static_cast<mode_t>(sourceMode)), 0);
    if (throughLink)
        QCOMPARE(symlink("src", box.path("link").c_str()), 0);

    // The mask is changed only around the call and restored before any QCOMPARE. A failing
    // QCOMPARE returns from the function, which would leave the mask changed for every later test.
    const mode_t old = umask(static_cast<mode_t>(mask));
    // With throughLink, the source path names the link, so the kept mode must be the target's
    // 0600.
    const int result = CopyFile(box.path(throughLink ? "link" : "src"), box.path("dst"), false, keepMode);
    umask(old);
    QCOMPARE(result, 0);
    QCOMPARE(fileMode(box.path("dst")), int(expected));
}

void TestFileOpCopy::existingDestinationIsTruncatedAndKeepsItsMode()
{
    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(writeFile(box.path("src"), "short"));
    QCOMPARE(chmod(box.path("src").c_str(), 0755), 0);
    // The old destination is 30000 bytes, far longer than "short", so any tail that was not
    // truncated would make the compare below fail.
    QVERIFY(writeFile(box.path("dst"), patternBytes(30000)));
    QCOMPARE(chmod(box.path("dst").c_str(), 0600), 0);

    // keepMode is true and the source is 0755, yet the expectation below is that an existing
    // destination keeps its own 0600.
    QCOMPARE(CopyFile(box.path("src"), box.path("dst"), false, true), 0);
    QCOMPARE(readAll(box.path("dst"), kUnreadable), QByteArray("short"));
    QCOMPARE(fileMode(box.path("dst")), 0600);
}

void TestFileOpCopy::removeSourceOnlyAfterSuccess_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("sourceLeft");
    QTest::newRow("copy succeeds") << "dst" << 0 << false;
    // The folder "missing" does not exist, so opening the destination fails with ENOENT. The
    // result is -1 and the source must survive even though removal was asked.
    QTest::newRow("destination cannot be opened") << "missing/dst" << -1 << true;
}

void TestFileOpCopy::removeSourceOnlyAfterSuccess()
{
    QFETCH(QString, destination);
    QFETCH(int, result);
    QFETCH(bool, sourceLeft);
    FileOpSandbox box;
    QVERIFY(box.isValid());
    const QByteArray bytes = patternBytes(20000);
    QVERIFY(writeFile(box.path("src"), bytes));
    const std::string dst = box.path(destination.toStdString());

    // The third argument true asks to remove the source. It is expected to go only when the result
    // is 0.
    QCOMPARE(CopyFile(box.path("src"), dst, true, false), result);
    QCOMPARE(FSExists(box.path("src")), sourceLeft);
    if (result == 0) {
        QCOMPARE(readAll(dst, kUnreadable), bytes);
    } else {
        QCOMPARE(readAll(box.path("src"), kUnreadable), bytes);
        QVERIFY(box.hasLine("ERROR", "CopyFile: open(" + dst + "): " + ErrorText(ENOENT) + " (2)"));
    }
}

void TestFileOpCopy::missingSource()
{
    FileOpSandbox box;
    QVERIFY(box.isValid());
    // There is no destination afterwards and exactly one log line. This shows the source is
    // opened, and fails, before the destination is created.
    QCOMPARE(CopyFile(box.path("nothing"), box.path("dst"), true, true), -1);
    QVERIFY(!FSExists(box.path("dst")));
    QCOMPARE(box.logLines().size(), 1);
    QVERIFY(
        box.hasLine("ERROR", "CopyFile: open(" + box.path("nothing") + "): " + ErrorText(ENOENT) + " (2)"));
}

// A failure before the first write leaves an empty destination behind, as the callers expect.
void TestFileOpCopy::sourceIsAFolder()
{
    FileOpSandbox box;
    QVERIFY(box.isValid());
    QCOMPARE(mkdir(box.path("folder").c_str(), 0755), 0);
    // Opening a folder for reading succeeds; the failure shows only at the first read, as EISDIR.
    // By then the destination exists, and the folder is not removed even though removal was asked.
    QCOMPARE(CopyFile(box.path("folder"), box.path("dst"), true, false), -1);
    QVERIFY(box.hasLine("ERROR", "CopyFile: read: " + ErrorText(EISDIR) + " (21)"));
    QVERIFY(FSExists(box.path("folder")));
    QCOMPARE(readAll(box.path("dst"), kUnreadable), QByteArray());
}

void TestFileOpCopy::linkSourceCopiesTargetBytes()
{
    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(writeFile(box.path("target"), "through the link"));
    QCOMPARE(symlink("target", box.path("link").c_str()), 0);
    // The link is followed: the destination becomes a regular file holding the target's bytes, not
    // a second link.
    QCOMPARE(CopyFile(box.path("link"), box.path("dst"), false, false), 0);
    FSStatInfo info;
    QCOMPARE(FSStat(box.path("dst"), info), 0);
    QCOMPARE(info.type, int(FILE_TYPE_REGULAR));
    QCOMPARE(readAll(box.path("dst"), kUnreadable), QByteArray("through the link"));
}

void TestFileOpCopy::pipesAndDevicesRefused_data()
{
    // Entries use the sandbox notation: "p:name" makes a named pipe, and "l:name>target" makes a
    // symbolic link.
    QTest::addColumn<QString>("entry");  // as PrepareEntries takes it
    // Reading a pipe would wait for a writer forever.
    QTest::newRow("named pipe") << "p:src";
    // A device may never end: /dev/zero would fill the disk.
    QTest::newRow("link to /dev/zero") << "l:src>/dev/zero";
}

void TestFileOpCopy::pipesAndDevicesRefused()
{
    QFETCH(QString, entry);
    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(prepareEntries(box.path(), { entry }));

    // The check on the source's type comes before the destination is created, so nothing is left
    // behind and the log line names the source path.
    QCOMPARE(CopyFile(box.path("src"), box.path("dst"), false, true), -1);
    QVERIFY(!FSExists(box.path("dst")));
    QVERIFY(box.hasLine("ERROR", "CopyFile: " + box.path("src") + " is not a regular file, not copied"));
}

void TestFileOpCopy::fullDisk()
{
    // The root check comes first, so an unprivileged run is skipped before any mount is tried.
    if (geteuid() != 0)
        QSKIP("mounting a small tmpfs needs root");
    FileOpSandbox box;
    QVERIFY(box.isValid());
    // 400000 bytes cannot fit in 64 KiB, so a write is bound to fail with ENOSPC.
    SmallTmpfs disk("64k");
    if (!disk.isMounted())
        QSKIP("mount refused in this environment");

    const QByteArray bytes = patternBytes(400000);
    QVERIFY(writeFile(box.path("src"), bytes));
    const std::string dst = disk.path("dst");

    // Running out of space gives -2, which sets it apart from the -1 of other failures. The source
    // stays in place although removal was asked.
    QCOMPARE(CopyFile(box.path("src"), dst, true, false), -2);
    QVERIFY2(box.hasLine("ERROR", "CopyFile: write: " + ErrorText(ENOSPC) + " (28)"),
        qPrintable(box.logLines().join('\n')));
    // No undo: what was written stays, and it is the start of the source.
    const QByteArray partial = readAll(dst, kUnreadable);
    QVERIFY(partial.size() > 0);
    QVERIFY(partial.size() < bytes.size());
    QVERIFY(bytes.startsWith(partial));
    QCOMPARE(readAll(box.path("src"), kUnreadable), bytes);
}

void TestFileOpCopy::unflushedCopy_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("keepMode");
    // An empty value writes into the sandbox; "full" redirects the destination onto the small
    // tmpfs.
    QTest::addColumn<QString>("disk");  // "full": a 64 KiB tmpfs
    QTest::newRow("empty") << 0 << false << QString();
    QTest::newRow("20000 bytes, mode kept") << 20000 << true << QString();
    QTest::newRow("one megabyte and a bit") << (1 << 20) + 7 << false << QString();
    QTest::newRow("full disk") << 400000 << false << "full";
}

// The variant for trees: the same bytes, modes, results and log lines as CopyFile; only the flush
// is left to the caller.
void TestFileOpCopy::unflushedCopy()
{
    QFETCH(int, size);
    QFETCH(bool, keepMode);
    QFETCH(QString, disk);
    FileOpSandbox box;
    QVERIFY(box.isValid());
    // The tmpfs is mounted only for the "full" row and held until the test returns, so dst stays
    // on it for every later check.
    std::unique_ptr<SmallTmpfs> small;
    std::string dst = box.path("dst");
    if (disk == "full") {
        if (geteuid() != 0)
            QSKIP("mounting a small tmpfs needs root");
        small = std::make_unique<SmallTmpfs>("64k");
        if (!small->isMounted())
            QSKIP("mount refused in this environment");
        dst = small->path("dst");
    }
    const QByteArray bytes = patternBytes(size);
    QVERIFY(writeFile(box.path("src"), bytes));
    // Mode 0750 is set so the two cases differ: keepMode expects 0750, and otherwise 0666 & ~022 =
    // 0644.
    QCOMPARE(chmod(box.path("src").c_str(), 0750), 0);

    const int rc = CopyFileUnflushed(box.path("src"), dst, keepMode);
    if (disk == "full") {
        QCOMPARE(rc, -2);
        QVERIFY2(box.hasLine("ERROR", "CopyFile: write: " + ErrorText(ENOSPC) + " (28)"),
            qPrintable(box.logLines().join('\n')));
        // On a full disk, the only check is that whatever reached the destination is a prefix of
        // the source.
        QVERIFY(bytes.startsWith(readAll(dst, kUnreadable)));
        return;
    }
    QCOMPARE(rc, 0);
    QCOMPARE(readAll(dst, kUnreadable), bytes);
    QCOMPARE(fileMode(dst), int(keepMode ? 0750 : 0644));
    QVERIFY(box.logLines().isEmpty());

    // The flush runs in its shown order: begin on the folder, end, flush the folder's entries,
    // then close. Closing leaves the descriptor at -1.
    FSFlushHandle flush;
    QCOMPARE(FSFlushBegin(box.path(), flush), 0);
    QCOMPARE(FSFlushEnd(flush), 0);
    QCOMPARE(FSFlushFolder(flush), 0);
    FSFlushClose(flush);
    QCOMPARE(flush.fd.get(), -1);
}

// On a file system that shares data blocks the copy moves no bytes: its extents are the source's.
void TestFileOpCopy::unflushedCopySharesBlocks()
{
    // Both the loop device and the btrfs mount need root, so the test skips early without it.
    if (geteuid() != 0)
        QSKIP("loop-mounting a btrfs image needs root");
    FileOpSandbox box;
    QVERIFY(box.isValid());
    const QString image = QString::fromStdString(box.path("btrfs.img"));
    const QString mountPoint = QString::fromStdString(box.path("mnt"));
    QVERIFY(QDir().mkpath(mountPoint));
    const LoopMount btrfs("btrfs", image, mountPoint, "128m");
    if (!btrfs.isMounted())
        QSKIP(qPrintable(btrfs.error()));

    const std::string src = mountPoint.toStdString() + "/src";
    const std::string dst = mountPoint.toStdString() + "/dst";
    // At 1 MiB, the file spans data blocks that can be shared with the copy.
    const QByteArray bytes = patternBytes(1 << 20);
    QVERIFY(writeFile(src, bytes));
    QCOMPARE(CopyFileUnflushed(src, dst, true), 0);
    QCOMPARE(readAll(dst, kUnreadable), bytes);

    // The copy's first extent is marked as shared with another file.
    const int fd = open(dst.c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // The buffer holds the fiemap header plus room for one extent. It is zeroed, so every request
    // field not set below is 0.
    alignas(fiemap) char buffer[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto *map = reinterpret_cast<fiemap *>(buffer);
    // FIEMAP_MAX_OFFSET maps the whole file. FIEMAP_FLAG_SYNC writes dirty data out first, so the
    // unflushed copy has allocated extents to report.
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    // Asking for at most one extent is enough, because only the first one is inspected.
    map->fm_extent_count = 1;
    const int rc = ioctl(fd, FS_IOC_FIEMAP, map);
    close(fd);
    QCOMPARE(rc, 0);
    QCOMPARE(map->fm_mapped_extents, 1u);
    // FIEMAP_EXTENT_SHARED is set when the extent's blocks also belong to another file. Here that
    // file is the source.
    QVERIFY(map->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED);
}

void TestFileOpCopy::walkReturnsEveryEntryOnce()
{
    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(writeFile(box.path("a"), "1"));
    QVERIFY(writeFile(box.path("b"), "22"));

    FSDirHandle handle;
    // Flags 0 asks for names and types only.
    QCOMPARE(FSOpenDir(box.path(), 0, handle), 0);
    QCOMPARE(handle.path, box.path());
    QVERIFY(handle.stream.get() != nullptr);
    std::multiset<std::string> names;
    FSDirEntry entry;
    int rc;
    // FSReadDir returns 1 for each entry and 0 at the end, so the loop stops on anything else and
    // the check below separates the end from an error.
    while ((rc = FSReadDir(handle, entry)) == 1)
        names.insert(entry.name);
    QCOMPARE(rc, 0);
    // Once the end is reached, reading again keeps returning 0.
    QCOMPARE(FSReadDir(handle, entry), 0);
    FSCloseDir(handle);
    // Closing empties both the stream and the path. A read from the closed handle, and a second
    // close, are expected to return 0 without failing.
    QVERIFY(handle.stream.get() == nullptr);
    QVERIFY(handle.path.empty());
    QCOMPARE(FSReadDir(handle, entry), 0);
    FSCloseDir(handle);

    // A multiset keeps duplicates, so an entry returned twice would fail the comparison. "." and
    // ".." are expected as entries too.
    const std::multiset<std::string> expected { ".", "..", "a", "b" };
    QVERIFY(names == expected);
}

void TestFileOpCopy::walkEntries_data()
{
    QTest::addColumn<bool>("withInfo");
    QTest::newRow("names and types only") << false;
    QTest::newRow("with time and size") << true;
}

void TestFileOpCopy::walkEntries()
{
    QFETCH(bool, withInfo);
    FileOpSandbox box;
    QVERIFY(box.isValid());
    QVERIFY(writeFile(box.path("file"), patternBytes(20000)));
    QCOMPARE(mkdir(box.path("dir").c_str(), 0755), 0);
    QCOMPARE(symlink("file", box.path("link").c_str()), 0);
    QCOMPARE(mkfifo(box.path("pipe").c_str(), 0600), 0);
    QVERIFY(setMtime(box.path("file"), 1500000000));
    // The link gets its own mtime, distinct from the file's, so an entry that followed the link
    // would show 1500000000 and fail.
    QVERIFY(setMtime(box.path("link"), 1400000000));

    struct Expected {
        int type;
        int32_t mtime;
        int64_t size;
    };
    // -1 means the value is not checked: a folder's size depends on the file system, and the
    // folder's and pipe's times are their creation times. The link's size 4 is the length of its
    // text "file".
    std::map<std::string, Expected> expected { { "file", { FILE_TYPE_REGULAR, 1500000000, 20000 } },
        { "dir", { FILE_TYPE_DIR, -1, -1 } }, { "link", { FILE_TYPE_LINK, 1400000000, 4 } },
        { "pipe", { FILE_TYPE_FIFO, -1, 0 } } };

    FSDirHandle handle;
    QCOMPARE(FSOpenDir(box.path(), withInfo ? FS_DIR_WITH_INFO : 0, handle), 0);
    FSDirEntry entry;
    std::set<std::string> seen;
    while (FSReadDir(handle, entry) == 1) {
        if (entry.name == "." || entry.name == "..")
            continue;
        seen.insert(entry.name);
        const auto it = expected.find(entry.name);
        QVERIFY2(it != expected.end(), entry.name.c_str());
        QCOMPARE(entry.type, it->second.type);
        // Without FS_DIR_WITH_INFO, mtime and size must stay 0 rather than hold leftovers from an
        // earlier entry.
        if (!withInfo) {
            QCOMPARE(entry.mtime, 0);
            QCOMPARE(entry.size, int64_t(0));
            continue;
        }
        FSStatInfo info;
        // FSStat reports the link's own size and time, so it must agree with the entry for every
        // type.
        QCOMPARE(FSStat(box.path(entry.name), info), 0);
        QCOMPARE(entry.mtime, info.mtime);
        QCOMPARE(entry.size, info.size);
        if (it->second.mtime >= 0)
            QCOMPARE(entry.mtime, it->second.mtime);
        if (it->second.size >= 0)
            QCOMPARE(entry.size, it->second.size);
    }
    FSCloseDir(handle);
    // Every name that was seen was found in the map, so equal sizes mean each expected entry
    // appeared.
    QCOMPARE(seen.size(), expected.size());
}

void TestFileOpCopy::walkOfMissingFolder()
{
    FileOpSandbox box;
    QVERIFY(box.isValid());
    FSDirHandle handle;
    // Opening a missing folder returns -1 and leaves no stream. Reading and closing that handle
    // afterwards are expected to return 0.
    QCOMPARE(FSOpenDir(box.path("missing"), FS_DIR_WITH_INFO, handle), -1);
    QVERIFY(handle.stream.get() == nullptr);
    QVERIFY(box.hasLine(
        "ERROR", "FSOpenDir: Failed to open directory '" + box.path("missing") + "'. " + ErrorText(ENOENT)));
    FSDirEntry entry;
    QCOMPARE(FSReadDir(handle, entry), 0);
    FSCloseDir(handle);
}

QTEST_GUILESS_MAIN(TestFileOpCopy)
#include "tst_fileop_copy.moc"
