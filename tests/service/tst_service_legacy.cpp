/*
 * Tests how LinuxService deals with a predecessor's folder under the home directory: it removes
 * that folder's aged "app" subfolder and moves its "data" into the folder that home.Tarnwell()
 * names. Each test builds a throwaway home with TestHome and lays out files and links in it. It
 * then runs one LinuxService method and compares file trees, taken with treeSnapshot, and the log
 * lines that home.Messages returns for one level. Each _data method declares columns and rows,
 * which the matching test QFETCHes by the same names. Cases cover an absent folder, repeated runs,
 * symbolic links in place of the folder or of its app subfolder, and folders owned by another
 * user; that last case needs root and is skipped otherwise.
 */
#include "service-fixture.h"
#include "service/linux/linux-service.h"

#include <QtTest>

#include <unistd.h>

class TestServiceLegacy : public QObject
{
    Q_OBJECT

private slots:
    void removeAgedAppFolder_data();
    void removeAgedAppFolder();
    void migrateLegacyData_data();
    void migrateLegacyData();
    void nothingThroughALinkedLegacyFolder_data();
    void nothingThroughALinkedLegacyFolder();
    void agedAppFolderThatIsALink();
    void anotherUsersLegacyFolder_data();
    void anotherUsersLegacyFolder();
};

void TestServiceLegacy::removeAgedAppFolder_data()
{
    // aged false leaves the home without any legacy folder, so the test shows removal also runs
    // quietly on nothing.
    QTest::addColumn<bool>("aged");
    QTest::newRow("no legacy folder") << false;
    QTest::newRow("aged app folder present") << true;
}

void TestServiceLegacy::removeAgedAppFolder()
{
    QFETCH(bool, aged);

    TestHome home;
    const QString legacy = home.home + "/.Nimbarro";
    if (aged) {
        QVERIFY(writeFile(legacy + "/app/bin/old-ui", "old", 0755));
        // The data file next to app shows that removal is limited to the app subfolder.
        QVERIFY(writeFile(legacy + "/data/keep", "keep"));
    }

    LinuxService service;
    // Every run removes it, so a second run meets nothing and changes nothing.
    service.RemoveAgedAppFolder();
    service.RemoveAgedAppFolder();
    QVERIFY(!QFileInfo::exists(legacy + "/app"));
    // keep exists afterwards exactly when this row created it: removing app never touches data.
    QCOMPARE(QFileInfo::exists(legacy + "/data/keep"), aged);
    const QString line = "INFO removing aged app folder " + legacy + "/app";
    // Both rows expect the same INFO line twice, one per call, even the row with no folder, so the
    // message does not depend on what is on disk.
    QCOMPARE(home.Messages("INFO"), QStringList({ line, line }));
}

void TestServiceLegacy::migrateLegacyData_data()
{
    QTest::addColumn<bool>("legacyData");
    QTest::addColumn<QString>("userData");  // "none", "empty" or "files"
    QTest::addColumn<bool>("moved");
    QTest::addColumn<QStringList>("errors");

    // The data moves only when the user's data folder is absent or empty; a data folder that
    // already holds files blocks the move, logs one ERROR and leaves both sides as they were.
    QTest::newRow("no legacy folder") << false << "none" << false << QStringList();
    QTest::newRow("legacy data, no user data") << true << "none" << true << QStringList();
    QTest::newRow("legacy data, empty user data") << true << "empty" << true << QStringList();
    QTest::newRow("legacy data, user data with files")
        << true << "files" << false << QStringList { "ERROR Failed to move data to Tarnwell folder" };
}

void TestServiceLegacy::migrateLegacyData()
{
    QFETCH(bool, legacyData);
    QFETCH(QString, userData);
    QFETCH(bool, moved);
    QFETCH(QStringList, errors);

    TestHome home;
    const QString legacy = home.home + "/.Nimbarro";
    if (legacyData) {
        QVERIFY(writeFile(legacy + "/data/accounts/a.db", "accounts", 0600));
        QVERIFY(writeFile(legacy + "/data/settings.conf", "settings"));
        // In the rows that move, the whole legacy folder is expected to be gone afterwards, this
        // sibling of data included.
        QVERIFY(writeFile(legacy + "/other/file", "other"));
    }
    if (userData == "empty")
        QVERIFY(QDir().mkpath(home.Tarnwell() + "/data"));
    else if (userData == "files")
        QVERIFY(writeFile(home.Tarnwell() + "/data/new.db", "new"));
    // Both trees are taken before the run, so the moved tree can be compared with what the legacy
    // folder held and the blocked row can show that neither side changed.
    const auto legacyTree = treeSnapshot(legacy + "/data");
    const auto userTree = treeSnapshot(home.Tarnwell() + "/data");

    LinuxService service;
    service.MigrateLegacyData();

    // The target folder exists after every row, including the one with no legacy folder at all.
    QVERIFY(QFileInfo(home.Tarnwell()).isDir());
    QCOMPARE(home.Messages("ERROR"), errors);
    if (moved) {
        QCOMPARE(treeSnapshot(home.Tarnwell() + "/data"), legacyTree);
        QVERIFY(!QFileInfo::exists(legacy));
    } else {
        QCOMPARE(treeSnapshot(home.Tarnwell() + "/data"), userTree);
        // The legacy data is still the only copy of itself: its folder stays.
        QCOMPARE(treeSnapshot(legacy + "/data"), legacyTree);
    }
}

void TestServiceLegacy::nothingThroughALinkedLegacyFolder_data()
{
    QTest::addColumn<QString>("operation");
    // Both operations run against the same linked layout and must leave it as it was.
    QTest::newRow("aged app folder removal") << "remove";
    QTest::newRow("migration") << "migrate";
}

// ~/.Nimbarro as a link to ~/Documents: its "app" and "data" are then the user's own folders.
void TestServiceLegacy::nothingThroughALinkedLegacyFolder()
{
    QFETCH(QString, operation);

    TestHome home;
    const QString documents = home.home + "/Documents";
    QVERIFY(writeFile(documents + "/app/report.odt", "report"));
    QVERIFY(writeFile(documents + "/data/photo.jpg", "photo"));
    const QString legacy = home.home + "/.Nimbarro";
    // QFile::link makes the legacy path a symbolic link to the Documents folder.
    QVERIFY(QFile::link(documents, legacy));
    const auto before = treeSnapshot(documents);

    LinuxService service;
    if (operation == "remove")
        service.RemoveAgedAppFolder();
    else
        service.MigrateLegacyData();

    // Nothing under Documents changed, the link itself is still there and no data folder was made
    // at the target.
    QCOMPARE(treeSnapshot(documents), before);
    QVERIFY(QFileInfo(legacy).isSymLink());
    QVERIFY(!QFileInfo::exists(home.Tarnwell() + "/data"));
    // The NOTE's last words differ by operation: removal only removes, while migration could move
    // or remove.
    const QString what = operation == "remove" ? "removed" : "moved or removed";
    QCOMPARE(home.Messages("NOTE"),
        QStringList { "NOTE '" + legacy + "' is a symbolic link, nothing is " + what + " through it" });
    QCOMPARE(home.Messages("ERROR"), QStringList());
}

// A link as the aged app folder itself goes as a link; what it points to stays.
void TestServiceLegacy::agedAppFolderThatIsALink()
{
    TestHome home;
    const QString elsewhere = home.home + "/Projects/app";
    QVERIFY(writeFile(elsewhere + "/main.c", "int main;"));
    QVERIFY(QDir().mkpath(home.home + "/.Nimbarro"));
    QVERIFY(QFile::link(elsewhere, home.home + "/.Nimbarro/app"));

    LinuxService service;
    service.RemoveAgedAppFolder();

    // Only the link goes; the file it pointed to stays.
    QVERIFY(!QFileInfo(home.home + "/.Nimbarro/app").isSymLink());
    QVERIFY(QFileInfo::exists(elsewhere + "/main.c"));
    // No NOTE here, unlike a linked legacy folder, because the link is the thing being removed.
    QCOMPARE(home.Messages("NOTE"), QStringList());
}

void TestServiceLegacy::anotherUsersLegacyFolder_data()
{
    QTest::addColumn<QString>("operation");
    // The foreign path is the legacy folder itself or the subfolder that the operation acts on, so
    // ownership is checked on each path that is touched.
    QTest::addColumn<QString>("foreign");  // below the home folder
    QTest::newRow("aged app folder removal, legacy folder") << "remove"
                                                            << ".Nimbarro";
    QTest::newRow("aged app folder removal, aged app folder") << "remove"
                                                              << ".Nimbarro/app";
    QTest::newRow("migration, legacy folder") << "migrate"
                                              << ".Nimbarro";
    QTest::newRow("migration, legacy data") << "migrate"
                                            << ".Nimbarro/data";
}

// The predecessor's folder of another user (left by a run as root that kept HOME) is theirs: nothing
// in it is removed or moved, even by root.
void TestServiceLegacy::anotherUsersLegacyFolder()
{
    QFETCH(QString, operation);
    QFETCH(QString, foreign);
    // Handing a folder to another uid with chown needs root; without it the case is skipped, not
    // failed.
    if (geteuid() != 0)
        QSKIP("needs root to give a folder to another user");

    TestHome home;
    const QString legacy = home.home + "/.Nimbarro";
    QVERIFY(writeFile(legacy + "/app/bin/old-ui", "old", 0755));
    QVERIFY(writeFile(legacy + "/data/keep", "keep"));
    // chown changes only the named path, not what lies inside it, so the other user's folder still
    // holds files owned by the test user.
    QCOMPARE(::chown(QFile::encodeName(home.home + "/" + foreign).constData(), 65534, 65534), 0);
    const auto before = treeSnapshot(legacy);

    LinuxService service;
    if (operation == "remove")
        service.RemoveAgedAppFolder();
    else
        service.MigrateLegacyData();

    // The legacy tree, the foreign folder included, is unchanged, and no data reached the target.
    QCOMPARE(treeSnapshot(legacy), before);
    QVERIFY(!QFileInfo::exists(home.Tarnwell() + "/data"));
    // The warning names the foreign path and the uid it found there.
    QCOMPARE(home.Messages("WARNING"),
        QStringList { "WARNING '" + home.home + "/" + foreign
            + "' belongs to another user (uid 65534): nothing in it is run, moved or removed" });
}

// QTEST_GUILESS_MAIN supplies main with a QCoreApplication; the moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestServiceLegacy)
#include "tst_service_legacy.moc"
