/*
 * Tests the key-value file loader by writing each case into a temporary folder, loading it, and
 * comparing the returned code with the entries rendered as "key=value". Load returns 0 or -1 and
 * fills the entries map. The data rows cover line syntax, quoting, line length and bytes that end
 * a line. Other cases cover which kinds and sizes of file are read, that later loads merge into
 * earlier ones, that a parse error empties everything, and that a failure to open leaves entries
 * untouched.
 */
#include "support/key-value-file.h"

#include "common/files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestKeyValueFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void load_data();
    void load();
    void loadFailuresKeepEntries();
    void onlySmallRegularFiles_data();
    void onlySmallRegularFiles();
    void laterLoadMergesAndErrorEmptiesAll();
    void subscriptInsertsEmpty();

private:
    QString writeFile(const QString &name, const QByteArray &content);
    static QStringList pairs(const KeyValueFile &file);

    QTemporaryDir home;
};

void TestKeyValueFile::initTestCase()
{
    QVERIFY(home.isValid());
    // Runs once before every other test function; code that reads HOME during the tests then sees
    // the temporary folder.
    qputenv("HOME", QFile::encodeName(home.path()));
}

QString TestKeyValueFile::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = home.filePath(name);
    // Returns an empty string when the write fails, which callers check with isEmpty or by
    // comparing against the expected path.
    return ::writeFile(path, content) ? path : QString();
}

QStringList TestKeyValueFile::pairs(const KeyValueFile &file)
{
    QStringList list;
    // Expected lists are written in the order the entries iterate, so "Key=1" precedes "key=2" and
    // "a=1" precedes "b=2".
    for (const auto &[key, value] : file.entries)
        list << QString::fromStdString(key) + "=" + QString::fromStdString(value);
    return list;
}

void TestKeyValueFile::load_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("keepQuotes");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("expected");

    // Shared by every failing row, since a failed parse leaves no entries at all.
    const QStringList none;

    QTest::newRow("blanks around key and =")
        << QByteArray("  key \t=  value  \n") << false << 0 << QStringList { "key=value" };
    QTest::newRow("comments and blank lines ignored")
        << QByteArray("# heading\n\n   \n\t# indented\nk=v\n") << false << 0 << QStringList { "k=v" };
    // Fails, while a single word followed by blanks and a hash (next row) ends in a comment.
    QTest::newRow("two words unquoted") << QByteArray("k=one two\n") << false << -1 << none;
    QTest::newRow("word, blanks, comment")
        << QByteArray("k=one   # note\n") << false << 0 << QStringList { "k=one" };
    QTest::newRow("hash inside unquoted value")
        << QByteArray("k=a#b\n") << false << 0 << QStringList { "k=a#b" };
    QTest::newRow("double-quoted keeps blanks, hash, single quotes")
        << QByteArray("k=\"a # 'b'\"  # c\n") << false << 0 << QStringList { "k=a # 'b'" };
    QTest::newRow("single-quoted keeps double quotes")
        << QByteArray("k='say \"hi\"'\n") << false << 0 << QStringList { "k=say \"hi\"" };
    QTest::newRow("keep_quotes stores the quotes") << QByteArray("k=\"a b\"\nq='x'\nu=plain\n") << true << 0
                                                   << QStringList { "k=\"a b\"", "q='x'", "u=plain" };
    QTest::newRow("tab inside quotes") << QByteArray("k=\"a\tb\"\n") << false << -1 << none;
    QTest::newRow("missing closing quote") << QByteArray("k=\"abc\n") << false << -1 << none;
    QTest::newRow("nothing after =") << QByteArray("k=   \n") << false << -1 << none;
    QTest::newRow("empty quoted value") << QByteArray("k=\"\"\n") << false << 0 << QStringList { "k=" };
    // Stored under the empty key, which pairs renders as "=v".
    QTest::newRow("line starting with =") << QByteArray("=v\n") << false << 0 << QStringList { "=v" };
    // The hash only starts a comment after the value, not as the value's first character.
    QTest::newRow("hash after = starts a value")
        << QByteArray("k= #x\n") << false << 0 << QStringList { "k=#x" };
    QTest::newRow("section header") << QByteArray("[Version]\nk=v\n") << false << -1 << none;
    QTest::newRow("key directly followed by hash")
        << QByteArray("k#comment\na=1\n") << false << 0 << QStringList { "a=1" };
    // A key with no "=" is skipped when a hash follows at once, but fails when a blank stands
    // between.
    QTest::newRow("key, blank, hash") << QByteArray("k #comment\n") << false << -1 << none;
    QTest::newRow("lone key with line feed") << QByteArray("a=1\nk\n") << false << -1 << none;
    // Fails when the lone key is ended by a line feed, but is ignored on a last line without one.
    QTest::newRow("lone key on unterminated last line")
        << QByteArray("a=1\nk") << false << 0 << QStringList { "a=1" };
    QTest::newRow("CRLF line ends") << QByteArray("a=1\r\nb=\"x y\"\r\n") << false << 0
                                    << QStringList { "a=1", "b=x y" };
    QTest::newRow("unterminated last line with value")
        << QByteArray("a=1") << false << 0 << QStringList { "a=1" };
    // 8191 bytes reach the parser at a time: "k=" and 8189 x, then "tail=1\n" as a line of its own.
    QTest::newRow("long line splits into two lines") << QByteArray("k=") + QByteArray(8189, 'x')
            + "tail=1\n" << false << 0 << QStringList { "k=" + QString(8189, 'x'), "tail=1" };
    // Here "k=\"" plus 8188 x fill the first 8191 bytes, so the quote never closes within that
    // line and the load fails.
    QTest::newRow("long quoted value loses its closing quote") << QByteArray("k=\"") + QByteArray(8200, 'x')
            + "\"\n" << false << -1 << none;
    // The explicit size 18 keeps the embedded NUL: 3 + 1 + 9 + 1 for the first line and 4 for
    // "b=2\n". Everything after the NUL up to the line feed is dropped.
    QTest::newRow("NUL ends the line")
        << QByteArray("a=1\0junk junk\nb=2\n", 18) << false << 0 << QStringList { "a=1", "b=2" };
    // A parse error discards the pairs already read from the same file, not just the bad line.
    QTest::newRow("third line malformed drops the first two")
        << QByteArray("a=1\nb=2\nnot a pair\n") << false << -1 << none;
    QTest::newRow("last of a repeated key wins")
        << QByteArray("a=1\na=2\n") << false << 0 << QStringList { "a=2" };
    QTest::newRow("keys are case-sensitive")
        << QByteArray("Key=1\nkey=2\n") << false << 0 << QStringList { "Key=1", "key=2" };
    QTest::newRow("UTF-8 and backslash in values")
        << QByteArray("name=Gr\xc3\xbc\xc3\x9f\x65\npath=C:\\dir\\\n") << false << 0
        << QStringList { QString::fromUtf8("name=Gr\xc3\xbc\xc3\x9f\x65"), "path=C:\\dir\\" };
    QTest::newRow("DEL ends a value") << QByteArray("k=a\x7f\x62\n") << false << -1 << none;
    QTest::newRow("pid file") << QByteArray("pid=4242\n") << false << 0 << QStringList { "pid=4242" };
}

void TestKeyValueFile::load()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, keepQuotes);
    QFETCH(int, result);
    QFETCH(QStringList, expected);

    const QString path = writeFile("table.conf", content);
    QVERIFY(!path.isEmpty());
    KeyValueFile file;
    file.keep_quotes = keepQuotes;
    // The path is passed in the local 8-bit encoding as a std::string.
    QCOMPARE(file.Load(QFile::encodeName(path).toStdString()), result);
    QCOMPARE(pairs(file), expected);
}

void TestKeyValueFile::loadFailuresKeepEntries()
{
    KeyValueFile file;
    file.entries["kept"] = "1";
    // An empty path and a missing file both fail without touching the entries already present.
    QCOMPARE(file.Load(""), -1);
    QCOMPARE(file.Load(QFile::encodeName(home.filePath("missing.conf")).toStdString()), -1);
    QCOMPARE(pairs(file), QStringList { "kept=1" });
}

void TestKeyValueFile::onlySmallRegularFiles_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("result");

    // Each would block in open or read without end; the test's watchdog catches a hang.
    QTest::newRow("named pipe") << "fifo" << -1;
    QTest::newRow("link to /dev/zero") << "zero" << -1;
    QTest::newRow("folder") << "folder" << -1;
    QTest::newRow("regular file over 64 KiB") << "huge" << -1;
    // What a person writes is still read, through a link too.
    QTest::newRow("regular file of 64 KiB") << "limit" << 0;
    QTest::newRow("link to a regular file") << "link" << 0;
}

void TestKeyValueFile::onlySmallRegularFiles()
{
    QFETCH(QString, shape);
    QFETCH(int, result);

    const QString path = home.filePath("shape-" + shape);
    // The temporary folder lives for the whole test object, so an entry left by an earlier row is
    // removed first.
    QFile::remove(path);
    QByteArray padding = "pid=42\n";
    // 7 bytes of "pid=42\n" plus 65528 '#' plus "\n" make exactly 65536 bytes; the '#' line is a
    // comment, so the only entry is pid=42.
    padding += QByteArray(64 * 1024 - padding.size() - 1, '#') + "\n";
    if (shape == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (shape == "zero") {
        // Reading through this link never reaches an end of file, so it must be refused before
        // reading.
        QVERIFY(QFile::link("/dev/zero", path));
    } else if (shape == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (shape == "huge") {
        // The extra "x=1\n" takes the file to 65540 bytes, 4 over the limit, so it fails with no
        // entries loaded.
        QCOMPARE(writeFile("shape-huge", padding + "x=1\n"), path);
    } else if (shape == "limit") {
        QCOMPARE(padding.size(), 64 * 1024);
        QCOMPARE(writeFile("shape-limit", padding), path);
    } else {
        QVERIFY(!writeFile("shape-target", "pid=42\n").isEmpty());
        QVERIFY(QFile::link(home.filePath("shape-target"), path));
    }

    KeyValueFile file;
    QCOMPARE(file.Load(QFile::encodeName(path).toStdString()), result);
    // A refused file leaves the entries empty; an accepted one yields only the pid line.
    QCOMPARE(pairs(file), result == 0 ? QStringList { "pid=42" } : QStringList());
}

void TestKeyValueFile::laterLoadMergesAndErrorEmptiesAll()
{
    const QString first = writeFile("first.conf", "a=1\nb=1\n");
    const QString second = writeFile("second.conf", "b=2\nc=2\n");
    const QString broken = writeFile("broken.conf", "d=3\n[oops]\n");

    KeyValueFile file;
    QCOMPARE(file.Load(QFile::encodeName(first).toStdString()), 0);
    QCOMPARE(file.Load(QFile::encodeName(second).toStdString()), 0);
    // a survives from the first file, b is overwritten by the second, and c is added.
    QCOMPARE(pairs(file), (QStringList { "a=1", "b=2", "c=2" }));

    QCOMPARE(file.Load(QFile::encodeName(broken).toStdString()), -1);
    // The error clears entries from the earlier loads as well as d from the broken file itself.
    QVERIFY(file.entries.empty());
}

void TestKeyValueFile::subscriptInsertsEmpty()
{
    KeyValueFile file;
    // Reading a missing key through the subscript inserts it with an empty value, which the size
    // check confirms.
    QVERIFY(file["pid"].empty());
    QCOMPARE(file.entries.size(), size_t(1));
    file["pid"] = "7";
    QCOMPARE(QString::fromStdString(file["pid"]), QString("7"));
    file.Clear();
    QVERIFY(file.entries.empty());
}

QTEST_GUILESS_MAIN(TestKeyValueFile)
#include "tst_key_value_file.moc"
