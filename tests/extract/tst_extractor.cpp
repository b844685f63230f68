/*
 * Unit tests for Extractor. Each test writes a small archive with libarchive's writer, runs
 * Extractor over it into a fresh destination, and then checks three things: the tree on disk, the
 * progress and dialog-text signals of Notify_Adapter caught by spies, and the messages logged
 * since init(). initTestCase points HOME at a temporary folder and starts the log capture once.
 * init then marks the log, makes a new work folder with its "dest" inside, and makes new spies, so
 * every test starts from empty lists and zero counts. The cases cover the formats, empty and
 * unreadable inputs, paths and links that lead out of the destination, truncation, foreign
 * archives, refusals for lack of space, and a zip whose header understates an entry's size.
 */
#include "extract/extractor.h"
#include "extract/notify-adapter.h"
#include "support/debug-log.h"
#include "support/ui-string.h"

#include "common/files.h"
#include "common/log-capture.h"
#include "common/mounts.h"
#include "common/tree.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The container writeArchive produces: Tar and TarGz both write restricted pax headers, TarGz adds
// a gzip filter on top, and Zip writes a zip.
enum class Format { Tar, TarGz, Zip };

// One archive entry as the tests write it. For links, data is the link target.
struct Entry {
    // Hardlink is written as a regular-file header that carries a hard-link target and no data.
    enum Kind { File, Dir, Symlink, Hardlink };
    QByteArray path;
    Kind kind = File;
    QByteArray data;
};

// Returns an empty string on success, otherwise libarchive's text for the first failure. After a
// failure no further entries are written, but the writer is still closed and freed.
QString writeArchive(const QString &file, Format format, const QVector<Entry> &entries)
{
    struct archive *out = archive_write_new();
    if (format == Format::Zip) {
        archive_write_set_format_zip(out);
    } else {
        archive_write_set_format_pax_restricted(out);
        if (format == Format::TarGz)
            archive_write_add_filter_gzip(out);
    }
    QString error;
    // When the file cannot be opened, error is set here and the loop below breaks at once, so only
    // close and free run.
    if (archive_write_open_filename(out, QFile::encodeName(file).constData()) != ARCHIVE_OK)
        error = QString::fromUtf8(archive_error_string(out));
    for (const Entry &e : entries) {
        if (!error.isEmpty())
            break;
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.constData());
        // Only files keep data.size() as their size. Folders and both kinds of link are given 0,
        // so their data, which holds a link target, is never written as content.
        qint64 size = e.data.size();
        switch (e.kind) {
        case Entry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            break;
        case Entry::Dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
            size = 0;
            break;
        case Entry::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, e.data.constData());
            size = 0;
            break;
        case Entry::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_hardlink(entry, e.data.constData());
            size = 0;
            break;
        }
        archive_entry_set_size(entry, size);
        // Data is written only for a positive size, and a short write counts as a failure, just
        // like a rejected header.
        if (archive_write_header(out, entry) != ARCHIVE_OK
            || (size > 0 && archive_write_data(out, e.data.constData(), size) != size))
            error = QString::fromUtf8(archive_error_string(out));
        archive_entry_free(entry);
    }
    // A close error is kept only when nothing failed before it, so the first failure is the one
    // reported.
    if (archive_write_close(out) != ARCHIVE_OK && error.isEmpty())
        error = QString::fromUtf8(archive_error_string(out));
    archive_write_free(out);
    return error;
}

using Progress = QList<QPair<int, int>>;

// Sets the uncompressed size that a zip's first local header and first central directory entry
// declare, leaving the data as it is.
bool declareZipSize(const QString &file, quint32 size)
{
    // The whole zip is read into memory, patched there, and written back over the file.
    QByteArray bytes = readAll(file, kUnreadable);
    // These are the zip signatures of a local file header and a central directory header. Only the
    // first of each is found, so only the archive's first entry is changed.
    const int local = bytes.indexOf(QByteArray("PK\x03\x04", 4));
    const int central = bytes.indexOf(QByteArray("PK\x01\x02", 4));
    if (local < 0 || central < 0)
        return false;
    // Writes size as four little-endian bytes from the given offset; for example, 10 becomes 0a 00
    // 00 00.
    const auto put = [&bytes, size](int at) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    // A local header written before its data carries zeros and a data descriptor instead.
    if (bytes.mid(local + 22, 4) != QByteArray(4, '\0'))
        put(local + 22);
    // Offset 24 of a central directory header holds the uncompressed size, and it is always
    // patched.
    put(central + 24);
    return writeFile(file, bytes);
}

}  // namespace

// QFETCH can only carry types known to the meta-type system; Entry is needed because linkEscapes
// passes a QVector<Entry> per row.
Q_DECLARE_METATYPE(Format)
Q_DECLARE_METATYPE(Entry)

class TestExtractor : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void extractsEveryFormat_data();
    void extractsEveryFormat();
    void emptyPaths_data();
    void emptyPaths();
    void unreadableArchive_data();
    void unreadableArchive();
    void dotDotEntryStopsExtraction();
    void absolutePathStaysInside();
    void linksInsidePackage();
    void linkEscapes_data();
    void linkEscapes();
    void destinationReachedThroughLink_data();
    void destinationReachedThroughLink();
    void replacesFilesKeepsFolders();
    void truncatedArchiveFailsAtDamage();
    void extractsForeignArchive();
    void extractsStagedPackage();
    void archiveThatCannotFit_data();
    void archiveThatCannotFit();
    void entryLargerThanItsHeader();

private:
    // The messages logged since init(), each as "LEVEL: text".
    QStringList logged() const;
    Progress progress() const;
    int run(const QByteArray &archive, const QByteArray &destination);

    // home lives for the whole test case, while work, dest and both spies are replaced in every
    // init().
    QTemporaryDir home;
    std::unique_ptr<LogCapture> log;
    QScopedPointer<QTemporaryDir> work;
    QString dest;
    QScopedPointer<QSignalSpy> progressSpy;
    QScopedPointer<QSignalSpy> textSpy;
};

// HOME is set before the LogCapture is made, and the UI text table is filled before any extraction
// can emit a dialog text.
void TestExtractor::initTestCase()
{
    QVERIFY(home.isValid());
    // Start-up fills the UI text table before anything can show a text.
    fillUiStrings();
    qputenv("HOME", QFile::encodeName(home.path()));
    log = std::make_unique<LogCapture>("extractor_debug=7\n", home.path());
    QVERIFY(log->isValid());
}

// mark() makes logged() return only this test's messages. The spies are built fresh here, so the
// counts the tests compare start at zero.
void TestExtractor::init()
{
    log->mark();
    work.reset(new QTemporaryDir);
    QVERIFY(work->isValid());
    // The caller creates the destination before extracting.
    dest = work->filePath("dest");
    QVERIFY(QDir().mkpath(dest));
    progressSpy.reset(new QSignalSpy(Notify_Adapter::getInstance(), &Notify_Adapter::sigUpdateProgress));
    textSpy.reset(new QSignalSpy(Notify_Adapter::getInstance(), &Notify_Adapter::sigUpdateDialogText));
}

// The spies go first and the work folder last, so nothing from this test reaches the next one.
void TestExtractor::cleanup()
{
    progressSpy.reset();
    textSpy.reset();
    work.reset();
}

// A line without a level is kept with a "<malformed> " prefix, so that a comparison of whole lists
// shows it instead of silently dropping it.
QStringList TestExtractor::logged() const
{
    QStringList messages;
    for (const LogLine &line : log->lines())
        messages << (line.level.isEmpty() ? QStringLiteral("<malformed> ") + line.message
                                          : line.level + QStringLiteral(": ") + line.message);
    return messages;
}

// Turns each spied signal's argument list into a (total, current) pair, in emission order.
Progress TestExtractor::progress() const
{
    Progress reports;
    for (const QList<QVariant> &args : std::as_const(*progressSpy))
        reports.append({ args.at(0).toInt(), args.at(1).toInt() });
    return reports;
}

// A fresh Extractor for every call, with nothing but the two paths set. Its status is returned as
// is: the tests expect 0 on success and -1 on failure.
int TestExtractor::run(const QByteArray &archive, const QByteArray &destination)
{
    Extractor extractor;
    extractor.SetArchivePath(archive.toStdString());
    extractor.SetDestination(destination.toStdString());
    return extractor.Extract();
}

void TestExtractor::extractsEveryFormat_data()
{
    QTest::addColumn<Format>("format");
    QTest::addColumn<QString>("name");
    QTest::newRow("tar") << Format::Tar << "pkg.tar";
    QTest::newRow("tar.gz") << Format::TarGz << "pkg.tar.gz";
    QTest::newRow("zip") << Format::Zip << "pkg.zip";
}

// Three entries, one of them a folder, must give totals of 3 and currents 1, 2, 3, with exactly
// one label emitted before the first report.
void TestExtractor::extractsEveryFormat()
{
    QFETCH(Format, format);
    QFETCH(QString, name);
    const QString archive = work->filePath(name);
    const QByteArray payload(70000, 'x');
    QCOMPARE(writeArchive(archive, format,
                 { { "bin/", Entry::Dir, {} }, { "bin/ostrel-ui", Entry::File, payload },
                     { "INFO", Entry::File, "[Version]\nbuild_version=121\n" } }),
        QString());

    // The window's label must be set before the first entry is reported.
    int textsBeforeFirstProgress = -1;
    // guard is the connection's context object, so the lambda is disconnected when guard goes out
    // of scope and cannot fire later with dangling captures.
    QObject guard;
    connect(Notify_Adapter::getInstance(), &Notify_Adapter::sigUpdateProgress, &guard, [&](int, int current) {
        if (current == 1)
            textsBeforeFirstProgress = textSpy->count();
    });

    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(dest)), 0);

    QCOMPARE(progress(), (Progress { { 3, 1 }, { 3, 2 }, { 3, 3 } }));
    QCOMPARE(textSpy->count(), 1);
    QCOMPARE(textSpy->at(0).at(0).toString(), QStringLiteral("Tarnwell Client is initializing..."));
    QCOMPARE(textsBeforeFirstProgress, 1);
    QVERIFY(QFileInfo(dest + "/bin").isDir());
    QCOMPARE(readAll(dest + "/bin/ostrel-ui", kUnreadable), payload);
    QCOMPARE(readAll(dest + "/INFO", kUnreadable), QByteArray("[Version]\nbuild_version=121\n"));
    QCOMPARE(
        logged(), QStringList { QStringLiteral("DEBUG: decompress from '%1' to '%2'").arg(archive, dest) });

    // A second extractor first counts the archive, then extracts over the files the first run
    // wrote. mid(3) skips the first run's three reports.
    Extractor counter;
    counter.SetArchivePath(QFile::encodeName(archive).toStdString());
    counter.SetDestination(QFile::encodeName(dest).toStdString());
    QCOMPARE(counter.CountEntries(), 3);
    // Nothing but the two paths carries over: the same extractor runs again over what it wrote.
    QCOMPARE(counter.Extract(), 0);
    QCOMPARE(progress().mid(3), (Progress { { 3, 1 }, { 3, 2 }, { 3, 3 } }));
    QCOMPARE(readAll(dest + "/bin/ostrel-ui", kUnreadable), payload);
}

void TestExtractor::emptyPaths_data()
{
    QTest::addColumn<bool>("withArchive");
    QTest::addColumn<bool>("withDestination");
    QTest::newRow("no destination") << true << false;
    QTest::newRow("no archive") << false << true;
    QTest::newRow("neither") << false << false;
}

// An empty archive path or an empty destination must be refused before any dialog text, any
// progress or any write.
void TestExtractor::emptyPaths()
{
    QFETCH(bool, withArchive);
    QFETCH(bool, withDestination);
    const QString archive = work->filePath("pkg.tar");
    QCOMPARE(writeArchive(archive, Format::Tar, { { "a", Entry::File, "a" } }), QString());
    const QByteArray archiveArg = withArchive ? QFile::encodeName(archive) : QByteArray();
    const QByteArray destArg = withDestination ? QFile::encodeName(dest) : QByteArray();

    QCOMPARE(run(archiveArg, destArg), -1);
    // The check comes first: no dialog text, no counting pass.
    QCOMPARE(logged(), QStringList { QStringLiteral("ERROR: Invalid Argument") });
    QCOMPARE(textSpy->count(), 0);
    QCOMPARE(progressSpy->count(), 0);
    QCOMPARE(treeNames(dest), QStringList());

    // The log is marked again so that only CountEntries' own message is compared. It is spelled
    // differently from Extract's and is compared exactly.
    log->mark();
    Extractor counter;
    counter.SetArchivePath(archiveArg.toStdString());
    counter.SetDestination(destArg.toStdString());
    QCOMPARE(counter.CountEntries(), -1);
    QCOMPARE(logged(), QStringList { QStringLiteral("ERROR: Invalid argument") });
}

void TestExtractor::unreadableArchive_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<int>("count");
    QTest::newRow("missing") << false << -1;
    QTest::newRow("empty file") << true << 0;
}

// A missing file fails at open and then at counting with -1. An empty file opens, but the count of
// 0 is still reported as a failure. In both cases the dialog text has already been emitted once.
void TestExtractor::unreadableArchive()
{
    QFETCH(bool, exists);
    QFETCH(int, count);
    const QString archive = work->filePath("nimbarro.vpk");
    if (exists)
        QVERIFY(writeFile(archive, QByteArray()));

    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(dest)), -1);

    QStringList messages = logged();
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.takeFirst(), QStringLiteral("DEBUG: decompress from '%1' to '%2'").arg(archive, dest));
    if (!exists) {
        QVERIFY2(!messages.isEmpty()
                && messages.takeFirst().startsWith(
                    QStringLiteral("ERROR: archive_read_open_filename failed: '")),
            qPrintable(logged().join('\n')));
    }
    QCOMPARE(messages,
        QStringList { QStringLiteral("ERROR: Failed to calculate total file numbers, ret: %1").arg(count) });
    QCOMPARE(textSpy->count(), 1);
    QCOMPARE(progressSpy->count(), 0);
    QCOMPARE(treeNames(dest), QStringList());
}

// The first entry is written and reported as (3, 1). The ".." entry fails and is not reported, and
// nothing after it runs. The two messages are the decompress line and the extract error.
void TestExtractor::dotDotEntryStopsExtraction()
{
    const QString archive = work->filePath("pkg.tar");
    QCOMPARE(writeArchive(archive, Format::Tar,
                 { { "first", Entry::File, "1" }, { "a/../../b", Entry::File, "escaped" },
                     { "last", Entry::File, "3" } }),
        QString());

    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(dest)), -1);

    QCOMPARE(progress(), (Progress { { 3, 1 } }));
    QCOMPARE(treeNames(dest), QStringList { QStringLiteral("first") });
    // "b" would be the path of the escaping entry, one level above dest inside the work folder.
    QVERIFY(!QFileInfo::exists(work->filePath("b")));
    const QStringList messages = logged();
    QCOMPARE(messages.size(), 2);
    QVERIFY2(messages.at(1).startsWith(QStringLiteral("ERROR: archive_read_extract2 failed: '")),
        qPrintable(messages.at(1)));
}

// An absolute entry path is taken as relative to the destination; for example, "/tmp/x/outside/x"
// lands at dest + "/tmp/x/outside/x".
void TestExtractor::absolutePathStaysInside()
{
    const QString archive = work->filePath("pkg.tar");
    const QString outside = work->filePath("outside");
    QVERIFY(QDir().mkpath(outside));
    const QByteArray absolute = QFile::encodeName(outside + "/x");
    QCOMPARE(writeArchive(archive, Format::Tar, { { absolute, Entry::File, "inside" } }), QString());

    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(dest)), 0);

    QCOMPARE(readAll(dest + QFile::decodeName(absolute), kUnreadable), QByteArray("inside"));
    QCOMPARE(treeNames(outside), QStringList());
}

void TestExtractor::linksInsidePackage()
{
    // Links between entries of the package are kept: a hard link joins its target inside the
    // destination, a symbolic link keeps its text.
    const QString archive = work->filePath("pkg.tar");
    QCOMPARE(
        writeArchive(archive, Format::Tar,
            { { "lib/", Entry::Dir, {} }, { "lib/libcore.so.1", Entry::File, "core" },
                { "lib/libcore.so", Entry::Symlink, "libcore.so.1" }, { "bin/ostrel-ui", Entry::File, "ui" },
                { "bin/ostrel", Entry::Hardlink, "bin/ostrel-ui" } }),
        QString());

    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(dest)), 0);

    QCOMPARE(progress().size(), 5);
    char text[64] = {};
    // sizeof text - 1 keeps the zeroed last byte as a terminator. 12 is the length of
    // "libcore.so.1", which readlink returns without a terminator.
    QCOMPARE(readlink(QFile::encodeName(dest + "/lib/libcore.so").constData(), text, sizeof text - 1),
        ssize_t(12));
    QCOMPARE(QByteArray(text), QByteArray("libcore.so.1"));
    struct stat linked {}, original {};
    QCOMPARE(lstat(QFile::encodeName(dest + "/bin/ostrel").constData(), &linked), 0);
    QCOMPARE(lstat(QFile::encodeName(dest + "/bin/ostrel-ui").constData(), &original), 0);
    QCOMPARE(linked.st_ino, original.st_ino);
    // A link count of 2 shows the hard link was made to the extracted file, not to a copy.
    QCOMPARE(original.st_nlink, nlink_t(2));
}

void TestExtractor::linkEscapes_data()
{
    // In link targets, @ stands for the sentinel folder outside the destination, which holds "victim".
    // A symbolic link met on the way to an entry is removed and a real folder takes its place, so the
    // entry lands inside; a hard link to anything but an entry of the package fails.
    QTest::addColumn<QVector<Entry>>("entries");
    QTest::addColumn<bool>("linkOnDisk");
    QTest::addColumn<bool>("fromSentinel");
    QTest::addColumn<int>("result");

    QTest::newRow("symbolic link in the archive, then a file through it")
        << QVector<Entry> { { "evil", Entry::Symlink, "@" }, { "evil/victim", Entry::File, "pwned" } }
        << false << false << 0;
    QTest::newRow("relative symbolic link climbing out") << QVector<Entry> {
        { "evil", Entry::Symlink, "../sentinel" }, { "evil/victim", Entry::File, "pwned" }
    } << false << false << 0;
    QTest::newRow("symbolic link already on disk")
        << QVector<Entry> { { "evil/victim", Entry::File, "pwned" } } << true << false << 0;
    QTest::newRow("hard link to an absolute path outside")
        << QVector<Entry> { { "h", Entry::Hardlink, "@/victim" } } << false << false << -1;
    QTest::newRow("hard link resolved against the working folder")
        << QVector<Entry> { { "h", Entry::Hardlink, "victim" } } << false << true << -1;
    QTest::newRow("hard link climbing out with ..")
        << QVector<Entry> { { "h", Entry::Hardlink, "../sentinel/victim" } } << false << false << -1;
}

// Whatever the row, the sentinel must still hold only "victim", with its old text and a single
// link. So no write went through a link, and no hard link was made to it.
void TestExtractor::linkEscapes()
{
    QFETCH(QVector<Entry>, entries);
    QFETCH(bool, linkOnDisk);
    QFETCH(bool, fromSentinel);
    QFETCH(int, result);
    const QString sentinel = work->filePath("sentinel");
    QVERIFY(QDir().mkpath(sentinel));
    QVERIFY(writeFile(sentinel + "/victim", "untouched"));
    // Every @ in a link target becomes the sentinel's absolute path.
    for (Entry &e : entries)
        e.data.replace('@', QFile::encodeName(sentinel));
    if (linkOnDisk)
        QVERIFY(QFile::link(sentinel, dest + "/evil"));
    const QString archive = work->filePath("pkg.tar");
    QCOMPARE(writeArchive(archive, Format::Tar, entries), QString());

    // The launcher's working folder is wherever it was started; here it holds a file named like the
    // hard link's target.
    const QString previous = QDir::currentPath();
    // The working folder is restored right after the run, before any check that could end the test
    // early and leave it changed.
    if (fromSentinel)
        QVERIFY(QDir::setCurrent(sentinel));
    const int status = run(QFile::encodeName(archive), QFile::encodeName(dest));
    QDir::setCurrent(previous);

    QCOMPARE(treeNames(sentinel), QStringList { QStringLiteral("victim") });
    QCOMPARE(readAll(sentinel + "/victim", kUnreadable), QByteArray("untouched"));
    struct stat st {};
    QCOMPARE(stat(QFile::encodeName(sentinel + "/victim").constData(), &st), 0);
    QCOMPARE(st.st_nlink, nlink_t(1));
    QCOMPARE(status, result);
    const QStringList messages = logged();
    if (result == 0) {
        // On success every entry was reported, and "evil" is now a real folder holding the written
        // file, not a link to the sentinel.
        QCOMPARE(progressSpy->count(), entries.size());
        const QFileInfo evil(dest + "/evil");
        QVERIFY(evil.isDir() && !evil.isSymLink());
        QCOMPARE(readAll(dest + "/evil/victim", kUnreadable), QByteArray("pwned"));
    } else {
        QCOMPARE(progressSpy->count(), 0);
        QVERIFY2(messages.last().startsWith(QStringLiteral("ERROR: archive_read_extract2 failed: '")),
            qPrintable(messages.join('\n')));
    }
}

void TestExtractor::destinationReachedThroughLink_data()
{
    QTest::addColumn<QString>("below");
    QTest::addColumn<bool>("created");
    QTest::newRow("destination exists") << "app" << true;
    QTest::newRow("destination not created yet") << "app/new" << false;
}

// This test passes its own destination and does not use dest from init(). In the "app/new" row the
// extractor must create the missing folder behind the link.
void TestExtractor::destinationReachedThroughLink()
{
    // Home folders are often reached through a link (another volume). That link is none of the
    // package's business: it must stay, and the entries must land behind it.
    QFETCH(QString, below);
    QFETCH(bool, created);
    const QString real = work->filePath("volume/") + below;
    if (created)
        QVERIFY(QDir().mkpath(real));
    else
        QVERIFY(QDir().mkpath(work->filePath("volume")));
    const QString viaLink = work->filePath("home");
    QVERIFY(QFile::link(work->filePath("volume"), viaLink));
    const QString archive = work->filePath("pkg.zip");
    QCOMPARE(writeArchive(archive, Format::Zip, { { "bin/ostrel-ui", Entry::File, "ui" } }), QString());

    // The destination is given through the link, for example work + "/home/app", which resolves to
    // work + "/volume/app".
    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(viaLink + "/" + below)), 0);

    QVERIFY(QFileInfo(viaLink).isSymLink());
    QCOMPARE(readAll(real + "/bin/ostrel-ui", kUnreadable), QByteArray("ui"));
}

// An existing file is replaced, while an existing folder is kept together with files that the
// archive does not name.
void TestExtractor::replacesFilesKeepsFolders()
{
    QVERIFY(writeFile(dest + "/INFO", "old"));
    // A second name of the old file shows whether it was replaced or written into.
    QVERIFY(::link(QFile::encodeName(dest + "/INFO").constData(),
                QFile::encodeName(work->filePath("INFO.old")).constData())
        == 0);
    QVERIFY(QDir().mkpath(dest + "/data"));
    QVERIFY(writeFile(dest + "/data/settings", "kept"));
    const QString archive = work->filePath("pkg.tar.gz");
    QCOMPARE(writeArchive(archive, Format::TarGz,
                 { { "INFO", Entry::File, "new" }, { "data/", Entry::Dir, {} },
                     { "data/added", Entry::File, "added" } }),
        QString());

    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(dest)), 0);

    QCOMPARE(readAll(dest + "/INFO", kUnreadable), QByteArray("new"));
    // INFO.old still reading "old" shows that INFO became a new file, not the old inode written
    // over.
    QCOMPARE(readAll(work->filePath("INFO.old"), kUnreadable), QByteArray("old"));
    QCOMPARE(readAll(dest + "/data/settings", kUnreadable), QByteArray("kept"));
    QCOMPARE(readAll(dest + "/data/added", kUnreadable), QByteArray("added"));
}

void TestExtractor::truncatedArchiveFailsAtDamage()
{
    // Small files first, then many empty ones with unrelated names: the cut lands in the headers, well
    // after the first entries.
    QVector<Entry> entries { { "a", Entry::File, "alpha" }, { "b", Entry::File, "beta" } };
    // 400 entries with 40 random letters each give 402 entries in all. Cutting the compressed file
    // in half then leaves a count somewhere between 2 and 402.
    for (int i = 0; i < 400; ++i) {
        QByteArray name = "many/";
        for (int c = 0; c < 40; ++c)
            name += char('a' + QRandomGenerator::global()->bounded(26));
        entries.append({ name, Entry::File, {} });
    }
    const QString archive = work->filePath("pkg.tar.gz");
    QCOMPARE(writeArchive(archive, Format::TarGz, entries), QString());
    QFile file(archive);
    QVERIFY(file.resize(file.size() / 2));

    Extractor counter;
    counter.SetArchivePath(QFile::encodeName(archive).toStdString());
    counter.SetDestination(QFile::encodeName(dest).toStdString());
    const int counted = counter.CountEntries();
    QVERIFY2(counted > 2 && counted < entries.size(), qPrintable(QString::number(counted)));
    // The log is marked after counting, so the two messages compared below are the extraction's
    // own.
    log->mark();

    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(dest)), -1);

    const Progress reports = progress();
    // Every entry that could be counted is extracted and reported, up to (counted, counted); the
    // failure comes at the next header.
    QCOMPARE(reports.size(), counted);
    QCOMPARE(reports.last(), qMakePair(counted, counted));
    QCOMPARE(readAll(dest + "/a", kUnreadable), QByteArray("alpha"));
    QCOMPARE(readAll(dest + "/b", kUnreadable), QByteArray("beta"));
    const QStringList messages = logged();
    QCOMPARE(messages.size(), 2);
    QVERIFY2(messages.at(1).startsWith(QStringLiteral("ERROR: archive_read_next_header failed: '")),
        qPrintable(messages.at(1)));
}

void TestExtractor::extractsForeignArchive()
{
    // An archive made by other tools, in a container the tests never write: a Debian package is an
    // "ar" archive; a Java archive is a zip.
    QString archive;
    QStringList expected;
    QDir cache(QStringLiteral("/var/cache/apt/archives"));
    // QDir::Size sorts the largest first, so Reversed makes first() the smallest file.
    const QFileInfoList debs
        = cache.entryInfoList({ QStringLiteral("*.deb") }, QDir::Files, QDir::Size | QDir::Reversed);
    if (!debs.isEmpty()) {
        archive = debs.first().absoluteFilePath();
        expected << QStringLiteral("debian-binary");
    } else {
        const QFileInfoList jars
            = QDir(QStringLiteral("/usr/share/java"))
                  .entryInfoList({ QStringLiteral("*.jar") }, QDir::Files, QDir::Size | QDir::Reversed);
        if (jars.isEmpty())
            QSKIP("no Debian package file in the apt cache and no Java archive under /usr/share/java");
        archive = jars.first().absoluteFilePath();
        expected << QStringLiteral("META-INF/MANIFEST.MF");
    }

    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(dest)), 0);

    const Progress reports = progress();
    QVERIFY(!reports.isEmpty());
    QCOMPARE(reports.last(), qMakePair(int(reports.size()), int(reports.size())));
    const QStringList tree = treeNames(dest);
    for (const QString &name : std::as_const(expected))
        QVERIFY2(tree.contains(name), qPrintable(tree.join(' ')));
    if (expected.first() == QLatin1String("debian-binary")) {
        QCOMPARE(readAll(dest + "/debian-binary", kUnreadable), QByteArray("2.0\n"));
        // A Debian package is an ar archive with three members, so there are three reports.
        QCOMPARE(reports.size(), 3);
    }
}

void TestExtractor::extractsStagedPackage()
{
    // The package archive of the staged installation unpacks to the same tree as its package folder,
    // with the start script still executable.
    const QString stage = qEnvironmentVariable("TARNWELL_STAGE_DIR");
    const QString archive = stage + "/package/nimbarro.vpk";
    const QString folder = stage + "/package/nimbarro";
    if (stage.isEmpty() || !QFileInfo::exists(archive) || !QFileInfo(folder).isDir())
        QSKIP("the staged installation is not built");

    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(dest)), 0);

    const QStringList tree = treeNames(folder);
    QCOMPARE(treeNames(dest), tree);
    // There is one progress report per entry of the staged folder's tree.
    QCOMPARE(progress().size(), tree.size());
    for (const QString &name : tree) {
        const QFileInfo original(folder + "/" + name);
        const QFileInfo copy(dest + "/" + name);
        QCOMPARE(copy.isDir(), original.isDir());
        if (original.isFile())
            QVERIFY2(readAll(copy.filePath(), kUnreadable) == readAll(original.filePath(), kUnreadable),
                qPrintable(name));
        QCOMPARE(copy.isExecutable(), original.isExecutable());
    }
    QVERIFY(QFileInfo(dest + "/package/start-stop").isExecutable());
}

// Each row sets a format, a number of files and a size for each file, and says whether the whole
// must fit on the 8 MiB tmpfs.
void TestExtractor::archiveThatCannotFit_data()
{
    QTest::addColumn<Format>("format");
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("bytesEach");
    QTest::addColumn<bool>("fits");

    // A few hundred KiB that expand to 64 MiB, onto a disk of 8 MiB.
    QTest::newRow("compressed tar of 64 MiB of zeros") << Format::TarGz << 1 << (64 << 20) << false;
    // 64 << 20 is 67108864 bytes of zeros, eight times the disk, while the archive itself stays
    // small.
    QTest::newRow("zip of 64 MiB of zeros") << Format::Zip << 1 << (64 << 20) << false;
    // Each file takes at least one block, however small it is.
    QTest::newRow("3000 one-byte files") << Format::TarGz << 3000 << 1 << false;
    // With 4 KiB blocks, 3000 one-byte files take about 11.7 MiB, which is more than the 8 MiB
    // disk although the data is only 3000 bytes.
    QTest::newRow("1 MiB fits") << Format::TarGz << 1 << (1 << 20) << true;
}

// Refused before anything is written: the user's disk is not filled on the way to a failure.
void TestExtractor::archiveThatCannotFit()
{
    QFETCH(Format, format);
    QFETCH(int, files);
    QFETCH(int, bytesEach);
    QFETCH(bool, fits);
    // Root is required because SmallTmpfs mounts a real filesystem.
    if (::geteuid() != 0)
        QSKIP("mounting a small tmpfs needs root");
    SmallTmpfs disk(QStringLiteral("8m"));
    QVERIFY(disk.isMounted());
    const QString target = disk.path() + QStringLiteral("/dest");
    QVERIFY(QDir().mkpath(target));

    QVector<Entry> entries;
    for (int i = 0; i < files; ++i)
        entries.append(
            { QByteArray("d/f") + QByteArray::number(i), Entry::File, QByteArray(bytesEach, '\0') });
    const QString archive = work->filePath(format == Format::Zip ? "bomb.zip" : "bomb.tar.gz");
    QCOMPARE(writeArchive(archive, format, entries), QString());
    // The compressed archive is kept under 1 MiB, so only its expanded size can exceed the disk.
    QVERIFY(QFileInfo(archive).size() < (1 << 20));

    const int rc = run(QFile::encodeName(archive), QFile::encodeName(target));
    if (fits) {
        QCOMPARE(rc, 0);
        QCOMPARE(QFileInfo(target + QStringLiteral("/d/f0")).size(), qint64(bytesEach));
        return;
    }
    // The refusal leaves the target empty and sends no progress. The second message names the
    // archive and the free space.
    QCOMPARE(rc, -1);
    QCOMPARE(treeNames(target), QStringList());
    QCOMPARE(progressSpy->count(), 0);
    const QStringList messages = logged();
    QCOMPARE(messages.size(), 2);
    QVERIFY2(messages.at(1).startsWith(QStringLiteral("ERROR: '%1' needs ").arg(archive))
            && messages.at(1).contains(QStringLiteral(" bytes are free in '")),
        qPrintable(messages.at(1)));
}

// Data beyond what the header declared is not written, and the entry fails.
void TestExtractor::entryLargerThanItsHeader()
{
    const QString archive = work->filePath("liar.zip");
    QCOMPARE(writeArchive(archive, Format::Zip,
                 { { "big", Entry::File, QByteArray(100000, 'A') }, { "after", Entry::File, "x" } }),
        QString());
    // The first entry now declares 10 bytes for 100000 bytes of data.
    QVERIFY(declareZipSize(archive, 10));

    QCOMPARE(run(QFile::encodeName(archive), QFile::encodeName(dest)), -1);

    // At most the declared 10 bytes of "big" reach the disk, and "after" is never extracted
    // because the run stops at the failing entry.
    QVERIFY(QFileInfo(dest + QStringLiteral("/big")).size() <= 10);
    QVERIFY(!QFileInfo::exists(dest + QStringLiteral("/after")));
    const QStringList messages = logged();
    QVERIFY2(!messages.isEmpty()
            && messages.last().startsWith(QStringLiteral("ERROR: archive_read_extract2 failed: '")),
        qPrintable(messages.join('\n')));
}

QTEST_GUILESS_MAIN(TestExtractor)
#include "tst_extractor.moc"
