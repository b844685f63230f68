/*
 * Tests two singletons in a process without a GUI. The path registry must match keys exactly. The
 * DPI scale falls back when there is no screen, and it rewrites px sizes in style sheets by a
 * forced factor. Each scale test sets an override on the shared instance; scaledStyleSheet sets it
 * back to 0.0 after its check, and 0.0 yields 1.0 here.
 */
#include "platform/dpiinfo.h"
#include "platform/uipathmanager.h"

#include <QTest>

class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void pathRegistry();
    void scaleWithoutScreen();
    void scaledStyleSheet_data();
    void scaledStyleSheet();
};

void TestPlatform::pathRegistry()
{
    UIPathManager *registry = UIPathManager::getInstance();
    // Every call returns the same instance, so a path set through one pointer is read through any
    // other.
    QCOMPARE(UIPathManager::getInstance(), registry);

    // A key that was never set reads as an empty string rather than failing.
    QVERIFY(registry->getPath(QStringLiteral("user_nimbarro_app_path")).isEmpty());
    registry->setPath(QStringLiteral("user_tarnwell_path"), QStringLiteral("/home/u/.Tarnwell"));
    QCOMPARE(registry->getPath(QStringLiteral("user_tarnwell_path")), QStringLiteral("/home/u/.Tarnwell"));
    // Keys are exact: no case folding, no prefix match.
    QVERIFY(registry->getPath(QStringLiteral("USER_TARNWELL_PATH")).isEmpty());
    QVERIFY(registry->getPath(QStringLiteral("user_tarnwell")).isEmpty());
}

void TestPlatform::scaleWithoutScreen()
{
    // A guiless process has no screen to measure.
    DPIinfo *dpi = DPIinfo::getInstance();
    // Zero and a negative override both fall back to 1.0 here, while a positive one such as 1.25
    // is used as given.
    dpi->setScaleOverride(0.0);
    QCOMPARE(dpi->getDPI(), 1.0);
    dpi->setScaleOverride(1.25);
    QCOMPARE(dpi->getDPI(), 1.25);
    dpi->setScaleOverride(-1.0);
    QCOMPARE(dpi->getDPI(), 1.0);
}

void TestPlatform::scaledStyleSheet_data()
{
    QTest::addColumn<double>("factor");
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QString>("expected");

    const QString dialogSheet
        = QStringLiteral("QProgressDialog { background-color: WhiteSmoke; vertical-align: middle; }");
    QTest::newRow("no sizes") << 1.5 << dialogSheet << dialogSheet;
    // At factor 1.0 the sheet is left as written, so 10.5px is not rounded.
    QTest::newRow("factor one keeps fractions") << 1.0 << "width: 10.5px;"
                                                << "width: 10.5px;";
    QTest::newRow("integer") << 1.5 << "font-size: 12px;"
                             << "font-size: 18px;";
    // Sizes are rounded to whole pixels: 3px and 5px at 1.25 give 3.75 and 6.25, so 4px and 6px,
    // and 10.5px at 1.5 gives 15.75, so 16px.
    QTest::newRow("several, rounded") << 1.25 << "padding: 3px 5px;"
                                      << "padding: 4px 6px;";
    QTest::newRow("fraction") << 1.5 << "width: 10.5px;"
                              << "width: 16px;";
    QTest::newRow("negative") << 1.5 << "margin: -2px;"
                              << "margin: -3px;";
    QTest::newRow("zero stays zero") << 1.5 << "border: 0px;"
                                     << "border: 0px;";
    // 1px at 0.5 would be 0.5px, but the row expects it kept at 1px, while 0px stays 0px.
    QTest::newRow("hairline kept below one") << 0.5 << "border: 1px solid gray;"
                                             << "border: 1px solid gray;";
    QTest::newRow("dialog width factor") << 1.33 << "min-width: 100px;"
                                         << "min-width: 133px;";
    // Only the px unit is scaled, in either case, and it is written back lower-case. Digits inside
    // url(), quoted text and names such as icon16px are kept.
    QTest::newRow("upper-case unit") << 2.0 << "height: 8PX;"
                                     << "height: 16px;";
    QTest::newRow("not other units") << 2.0 << "font-size: 9pt; width: 2em;"
                                     << "font-size: 9pt; width: 2em;";
    QTest::newRow("url untouched") << 2.0 << "image: url(icons/16px.png); min-height: 16px;"
                                   << "image: url(icons/16px.png); min-height: 32px;";
    QTest::newRow("quoted untouched") << 2.0 << "font-family: \"Cond 12px\"; font-size: 12px;"
                                      << "font-family: \"Cond 12px\"; font-size: 24px;";
    QTest::newRow("inside identifier") << 2.0 << "QLabel#icon16px { width: 4px; }"
                                       << "QLabel#icon16px { width: 8px; }";
}

void TestPlatform::scaledStyleSheet()
{
    QFETCH(double, factor);
    QFETCH(QString, sheet);
    QFETCH(QString, expected);

    DPIinfo *dpi = DPIinfo::getInstance();
    dpi->setScaleOverride(factor);
    QCOMPARE(dpi->getScaledStyleSheet(sheet), expected);
    dpi->setScaleOverride(0.0);
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
