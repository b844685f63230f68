/*
 * Tests how LinuxService reads the package's INFO file at home.root and the installed copy's INFO
 * file under home.App(), and how it decides whether an upgrade is needed. LoadVersions must run
 * first: it reads both files, logs the target and source tuples at INFO and writes a DEBUG summary
 * of the two build numbers. NeedUpgrade then compares those numbers as integers and also asks for
 * an upgrade when the UI executable is missing. The rows vary the installed build text, the
 * presence of the INFO file and of the executable, and an oversized package build.
 */
#include "service-fixture.h"
#include "service/linux/linux-service.h"

#include <QtTest>

class TestServiceVersions : public QObject
{
    Q_OBJECT

private slots:
    void needUpgrade_data();
    void needUpgrade();
    void loadVersionsLogsSourceFirst();
};

void TestServiceVersions::needUpgrade_data()
{
    // target is the package's build; upgrade is the expected NeedUpgrade result; decision and
    // sourceLine are the expected DEBUG summary and second INFO line.
    QTest::addColumn<QString>("target");
    // Null: no user INFO at all.
    QTest::addColumn<QByteArray>("userInfo");
    QTest::addColumn<bool>("uiPresent");
    QTest::addColumn<bool>("upgrade");
    QTest::addColumn<QString>("decision");
    QTest::addColumn<QString>("sourceLine");

    // An upgrade is chosen only when the target number is larger: 12345 over 12344 upgrades, while
    // equal or newer installed builds do not.
    QTest::newRow("newer package") << "12345" << infoText("12344") << true << true
                                   << "source version = 12344, target version = 12345"
                                   << "source_version = (3, 1, 12344, 7)";
    QTest::newRow("equal builds") << "12345" << infoText("12345") << true << false
                                  << "source version = 12345, target version = 12345"
                                  << "source_version = (3, 1, 12345, 7)";
    QTest::newRow("installed copy newer")
        << "12345" << infoText("12346") << true << false << "source version = 12346, target version = 12345"
        << "source_version = (3, 1, 12346, 7)";
    // Only the leading digits count: "12345abc" reads as 12345, equal to the target, though the
    // INFO line still shows the raw text.
    QTest::newRow("trailing letters count as the number") << "12345" << infoText("12345abc") << true << false
                                                          << "source version = 12345, target version = 12345"
                                                          << "source_version = (3, 1, 12345abc, 7)";
    // Text without leading digits reads as 0, so any positive target, here 12345, upgrades.
    QTest::newRow("letters count as 0")
        << "12345" << infoText("abc") << true << true << "source version = 0, target version = 12345"
        << "source_version = (3, 1, abc, 7)";
    QTest::newRow("empty build counts as 0")
        << "12345" << infoText("") << true << true << "source version = 0, target version = 12345"
        << "source_version = (3, 1, , 7)";
    QTest::newRow("no user INFO") << "12345" << QByteArray() << true << true
                                  << "source version = 0, target version = 12345"
                                  << "source does not exist";
    // A build_version outside a [Version] section is ignored: every tuple field is empty and the
    // source counts as 0.
    QTest::newRow("user INFO without [Version]")
        << "12345" << QByteArray("[Other]\nbuild_version=99999\n") << true << true
        << "source version = 0, target version = 12345"
        << "source_version = (, , , )";
    // Equal builds, yet the missing UI executable alone forces the upgrade.
    QTest::newRow("equal builds, UI executable missing")
        << "12345" << infoText("12345") << false << true << "source version = 12345, target version = 12345"
        << "source_version = (3, 1, 12345, 7)";
    // Beyond the int range the number is clamped, not wrapped into a negative value.
    QTest::newRow("oversized package build") << "99999999999" << infoText("12345") << true << true
                                             << "source version = 12345, target version = 2147483647"
                                             << "source_version = (3, 1, 12345, 7)";
}

void TestServiceVersions::needUpgrade()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, userInfo);
    QFETCH(bool, uiPresent);
    QFETCH(bool, upgrade);
    QFETCH(QString, decision);
    QFETCH(QString, sourceLine);

    TestHome home;
    QVERIFY(writeFile(home.root + "/INFO", infoText(target)));
    // A null QByteArray means no INFO file at all, which differs from an INFO file that is empty.
    if (!userInfo.isNull())
        QVERIFY(writeFile(home.App() + "/INFO", userInfo));
    if (uiPresent)
        QVERIFY(writeFile(home.App() + "/bin/ostrel-ui", "ui", 0755));

    LinuxService service;
    service.LoadVersions();
    QCOMPARE(service.NeedUpgrade(), upgrade);

    const QStringList info = home.Messages("INFO");
    // value() returns an empty string past the end, so a missing log line fails the comparison
    // instead of indexing out of range.
    QCOMPARE(info.value(0), "INFO target_version = (3, 1, " + target + ", 7)");
    QCOMPARE(info.value(1), "INFO " + sourceLine);
    // The two-argument Messages narrows the DEBUG lines to the decision line, so other DEBUG
    // output does not shift the index.
    QCOMPARE(home.Messages("DEBUG", "source version =").value(0), "DEBUG " + decision);
}

void TestServiceVersions::loadVersionsLogsSourceFirst()
{
    TestHome home;
    QVERIFY(writeFile(home.root + "/INFO", "[Version]\nbuild_version=121\nicon_overlay_version=4\n"));
    QVERIFY(writeFile(home.App() + "/INFO", "[Version]\nbuild_version=120\nicon_overlay_version=3\n"));

    // Nothing is read before LoadVersions; the copy's folder comes from the registered paths.
    LinuxService service;
    // parameter starts at 10000, and SetParameter replaces it.
    QCOMPARE(service.parameter, 10000);
    QCOMPARE(QString::fromStdString(service.appPath), home.App());
    QVERIFY(service.targetVersion.build_version.empty());
    QVERIFY(service.sourceVersion.build_version.empty());
    service.SetParameter(7);
    QCOMPARE(service.parameter, 7);

    service.LoadVersions();
    // The source line comes first, then the target line, each showing build and icon overlay as
    // quoted strings.
    QCOMPARE(home.Messages("DEBUG"),
        QStringList({ "DEBUG Source version: ('120', '3')", "DEBUG Target version: ('121', '4')" }));
    QCOMPARE(service.sourceVersion.build_version, std::string("120"));
    QCOMPARE(service.targetVersion.icon_overlay_version, std::string("4"));
    // Fields missing from the INFO file stay empty strings rather than taking a default.
    QVERIFY(service.targetVersion.major_version.empty());
}

QTEST_GUILESS_MAIN(TestServiceVersions)
#include "tst_service_versions.moc"
