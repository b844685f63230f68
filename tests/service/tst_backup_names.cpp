#include "service/backup-names.h"

#include <QtTest>

#include <set>

// Which names beside the user's copy the installation takes as its own decides what it removes: a
// name read wrongly loses the user's folder of that name, or leaves a backup to fill the disk.
class TestBackupNames : public QObject
{
    Q_OBJECT

private slots:
    void backupName_data();
    void backupName();
    void everyBackupNameReadBack();
    void recognised_data();
    void recognised();
    void discardedNamesAreNewAndReadBack();
};

void TestBackupNames::backupName_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("name");
    QTest::newRow("first") << 0 << "/x/y_tmp";
    QTest::newRow("fourth") << 3 << "/x/y_tmp3";
    QTest::newRow("last") << 9 << "/x/y_tmp9";
}

void TestBackupNames::backupName()
{
    QFETCH(int, n);
    QFETCH(QString, name);
    QCOMPARE(BackupName("/x/y", n), name.toStdString());
}

// The round trip: every name the installation gives is one it takes back, and no other base's.
void TestBackupNames::everyBackupNameReadBack()
{
    const std::string app = "/home/u/.Tarnwell/Tarnwell.app";
    for (int n = 0; n <= kLastBackup; ++n) {
        const std::string name = BackupName(app, n).substr(app.rfind('/') + 1);
        QVERIFY2(isBackupName(name, app), name.c_str());
        QVERIFY2(!isDiscardedName(name, app), name.c_str());
        QVERIFY2(!isBackupName(name, "/home/u/.Tarnwell/Other.app"), name.c_str());
    }
}

void TestBackupNames::recognised_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<bool>("discarded");
    QTest::newRow("first backup") << "Tarnwell.app_tmp" << true << false;
    QTest::newRow("last backup") << "Tarnwell.app_tmp9" << true << false;
    QTest::newRow("past the last") << "Tarnwell.app_tmp10" << false << false;
    QTest::newRow("zero written out") << "Tarnwell.app_tmp0" << false << false;
    QTest::newRow("leading zeros") << "Tarnwell.app_tmp007" << false << false;
    QTest::newRow("twelve") << "Tarnwell.app_tmp12" << false << false;
    QTest::newRow("letters after") << "Tarnwell.app_tmpx" << false << false;
    QTest::newRow("an extension") << "Tarnwell.app_tmp.notes" << false << false;
    QTest::newRow("the copy itself") << "Tarnwell.app" << false << false;
    QTest::newRow("another base") << "Other.app_tmp" << false << false;
    QTest::newRow("discarded") << "Tarnwell.app_discarded_4242_1765500000_123_1" << false << true;
    QTest::newRow("discarded, nothing after") << "Tarnwell.app_discarded_" << false << false;
    QTest::newRow("discarded, letters after") << "Tarnwell.app_discarded_notes" << false << false;
    QTest::newRow("discarded of another base") << "Other.app_discarded_1_2_3_1" << false << false;
}

void TestBackupNames::recognised()
{
    QFETCH(QString, name);
    QFETCH(bool, backup);
    QFETCH(bool, discarded);
    const std::string app = "/home/u/.Tarnwell/Tarnwell.app";
    QCOMPARE(isBackupName(name.toStdString(), app), backup);
    QCOMPARE(isDiscardedName(name.toStdString(), app), discarded);
}

// Two backups discarded in the same instant must not take the same name: the second rename would
// fail, and the backup would be removed at once instead of after the client's start.
void TestBackupNames::discardedNamesAreNewAndReadBack()
{
    const std::string app = "/home/u/.Tarnwell/Tarnwell.app";
    std::set<std::string> made;
    for (int i = 0; i < 100; ++i) {
        const std::string name = makeDiscardedName(app);
        QCOMPARE(name.compare(0, app.size(), app), 0);
        const std::string entry = name.substr(app.rfind('/') + 1);
        QVERIFY2(isDiscardedName(entry, app), entry.c_str());
        QVERIFY2(!isBackupName(entry, app), entry.c_str());
        QVERIFY2(made.insert(name).second, name.c_str());
    }
}

QTEST_GUILESS_MAIN(TestBackupNames)
#include "tst_backup_names.moc"
