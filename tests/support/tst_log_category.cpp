#include "support/log-category.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

// An administrator learns the category names from the example level file, the manual page and the
// README; a category that one of them leaves out cannot be switched to DEBUG by anyone who reads it.
class TestLogCategory : public QObject
{
    Q_OBJECT

private slots:
    void everyCategoryDocumented_data();
    void everyCategoryDocumented();
};

void TestLogCategory::everyCategoryDocumented_data()
{
    QTest::addColumn<QString>("document");
    // What stands around a category's name where the document names it.
    QTest::addColumn<QString>("pattern");
    // The example lines of the level file must be usable as they are, once uncommented.
    QTest::newRow("example level file") << "packaging/launcher.debug"
                                        << R"(^# %1=[3-7]$)";
    QTest::newRow("manual page") << "packaging/tarnwell-launcher.1"
                                 << R"(\b%1\b)";
    QTest::newRow("README") << "README.md"
                            << R"(`%1`)";
}

void TestLogCategory::everyCategoryDocumented()
{
    QFETCH(QString, document);
    QFETCH(QString, pattern);
    QFile file(qEnvironmentVariable("TARNWELL_SOURCE_DIR") + "/" + document);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QString text = QString::fromUtf8(file.readAll());
    for (const char *category : LogCategory::kAll) {
        const QRegularExpression named(pattern.arg(QRegularExpression::escape(QLatin1String(category))),
            QRegularExpression::MultilineOption);
        QVERIFY2(named.match(text).hasMatch(),
            qPrintable(QStringLiteral("%1 does not name %2").arg(document, category)));
    }
}

QTEST_GUILESS_MAIN(TestLogCategory)
#include "tst_log_category.moc"
