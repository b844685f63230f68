// The tree snapshot that many suites compare copies with: a snapshot blind to some difference would
// let every such comparison pass without looking.

#include "common/files.h"
#include "common/tree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestTestSupport : public QObject
{
    Q_OBJECT

private slots:
    void snapshotSeesChange_data();
    void snapshotSeesChange();
    void namesAndManifest();
};

void TestTestSupport::snapshotSeesChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("seen");

    QTest::newRow("file bytes") << "bytes" << true;
    QTest::newRow("file mode") << "mode" << true;
    QTest::newRow("link target") << "link" << true;
    QTest::newRow("hidden file added") << "hidden" << true;
    QTest::newRow("empty folder added") << "folder" << true;
    QTest::newRow("file replaced by a link to it") << "file to link" << true;
    QTest::newRow("named pipe added") << "pipe" << true;
    // Folders get the mode that folder creation gives, not the source's.
    QTest::newRow("folder mode") << "folder mode" << false;
    QTest::newRow("nothing") << "" << false;
}

void TestTestSupport::snapshotSeesChange()
{
    QFETCH(QString, change);
    QFETCH(bool, seen);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The tree sits in a subfolder, so "elsewhere", made beside it, lies outside the snapshot.
    const QString top = dir.path() + "/top";
    QVERIFY(writeFile(top + "/sub/file", "bytes"));
    QVERIFY(QFile::link("sub/file", top + "/link"));
    const TreeSnapshot before = treeSnapshot(top);
    // Map keys are sorted strings, so "sub" comes before "sub/file".
    QCOMPARE(before.keys(), (QStringList { "link", "sub", "sub/file" }));

    const QByteArray file = QFile::encodeName(top + "/sub/file");
    if (change == "bytes") {
        QVERIFY(writeFile(top + "/sub/file", "other"));
    } else if (change == "mode") {
        QCOMPARE(chmod(file.constData(), 0600), 0);
    } else if (change == "link") {
        QVERIFY(QFile::remove(top + "/link"));
        // The entry stays a link with the same name; only its target changes.
        QVERIFY(QFile::link("sub", top + "/link"));
    } else if (change == "hidden") {
        QVERIFY(writeFile(top + "/sub/.hidden", ""));
    } else if (change == "folder") {
        QVERIFY(QDir().mkpath(top + "/empty"));
    } else if (change == "file to link") {
        // The same bytes behind the link: a snapshot that followed links would see no change.
        QVERIFY(writeFile(dir.path() + "/elsewhere", "bytes"));
        QVERIFY(QFile::remove(top + "/sub/file"));
        QVERIFY(QFile::link(dir.path() + "/elsewhere", top + "/sub/file"));
    } else if (change == "pipe") {
        QCOMPARE(mkfifo(QFile::encodeName(top + "/pipe").constData(), 0600), 0);
    } else if (change == "folder mode") {
        QCOMPARE(chmod(QFile::encodeName(top + "/sub").constData(), 0700), 0);
    }

    // The empty change takes no branch, so the "nothing" row compares two snapshots of an
    // untouched tree.
    QCOMPARE(treeSnapshot(top) != before, seen);
}

void TestTestSupport::namesAndManifest()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // writeFile makes folder b on the way, so the tree gets a folder that was not created by hand.
    QVERIFY(writeFile(dir.path() + "/b/x", "1", 0755));
    QVERIFY(writeFile(dir.path() + "/a", "1"));
    // The link text "a" is relative, yet the manifest below shows the absolute target that the
    // snapshot resolves.
    QVERIFY(QFile::link("a", dir.path() + "/c"));

    QCOMPARE(treeNames(dir.path()), (QStringList { "a", "b", "b/x", "c" }));
    const QMap<QString, QString> manifest = treeManifest(dir.path());
    QCOMPARE(manifest.value("b"), QStringLiteral("d"));
    QCOMPARE(manifest.value("c"), "l " + dir.path() + "/a");
    // The same bytes in files of other modes: one hash, two modes.
    const QString hash = manifest.value("a").section(' ', 2);
    QCOMPARE(manifest.value("a"), "f 0644 " + hash);
    // Both files hold "1", so only the mode field differs: b/x got 0755 from its writeFile, and a
    // got the default 0644.
    QCOMPARE(manifest.value("b/x"), "f 0755 " + hash);

    QMap<QString, QString> other = manifest;
    other.remove("a");
    other.insert("d", "d");
    // The missing key comes before the extra one, with "; " between them. There is no "differs"
    // entry, since every shared key matches.
    QCOMPARE(describeDifference(manifest, other), QStringLiteral("missing a; extra d"));
}

// A test main on QCoreApplication, with no GUI, since only files are touched.
QTEST_GUILESS_MAIN(TestTestSupport)
#include "tst_test_support.moc"
