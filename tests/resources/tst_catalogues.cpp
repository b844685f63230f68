/*
 * Tests the translation catalogues that are compiled into resources, together with the launcher's
 * UI string table. initTestCase fills the table once, and every later test reads it through
 * uiStringKeys, uiStringTexts, uiStringIndex and uiString. The tests check the table's contents,
 * lookup of a key by its whole name in any case, and how backslash escapes in translations become
 * control characters. They also check that the resource root holds one .qm file per language code
 * and that each catalogue translates the three launcher texts in the "global" context. Tests that
 * unregister the catalogues register them again before they check anything, so later tests still
 * find them.
 */
#include "app/translation.h"
#include "platform/veltrixlocale.h"
#include "support/ui-string.h"

#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QResource>
#include <QSet>
#include <QTest>
#include <QTranslator>

namespace {

// The 21 codes are kept in name order because resourceTree compares them against a listing sorted
// with QDir::Name.
const QStringList allCodes { "chs", "cht", "csy", "dan", "enu", "fre", "ger", "hun", "ita", "jpn", "krn",
    "nld", "nor", "plk", "ptb", "ptg", "rus", "spn", "sve", "tha", "trk" };
// Only these catalogues must be stored uncompressed; resourceTree requires zlib compression for
// every other code.
const QStringList rawCodes { "chs", "cht", "jpn", "krn" };

// These must equal the table's texts (checked in stringTable), because catalogue looks up
// translations by these exact source strings.
const char *const preparing = "%1 is initializing...";
const char *const ready = "%1 is ready.";
const char *const appName = "Tarnwell Client";

// Answers every lookup of one source text with a fixed translation.
class FixedTranslator : public QTranslator
{
public:
    // Only the pointer is kept, so sourceText must outlive the translator; escapeSequences passes
    // an entry of uiStringTexts.
    FixedTranslator(const char *sourceText, QString fixed)
        : source(sourceText)
        , translation(std::move(fixed))
    {
    }
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        // Texts are compared by content, not by pointer; any other context or text gets an empty
        // string, which counts as no translation here.
        if (qstrcmp(context, "global") == 0 && qstrcmp(sourceText, source) == 0)
            return translation;
        return QString();
    }
    // Reports content even though nothing is loaded into it.
    bool isEmpty() const override { return false; }

private:
    const char *source;
    QString translation;
};

}  // namespace

// Q_INIT_RESOURCE declares the registration function where it stands, so it has to be used
// outside any namespace, the anonymous one included.
static void registerCatalogues()
{
    // reRegistration calls this repeatedly and expects the resource tree to keep exactly one copy
    // of each file.
    Q_INIT_RESOURCE(catalogues);
}

static void unregisterCatalogues()
{
    Q_CLEANUP_RESOURCE(catalogues);
}

class TestCatalogues : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stringTable();
    void stringIndex_data();
    void stringIndex();
    void escapeSequences_data();
    void escapeSequences();
    void resourceTree();
    void reRegistration();
    void catalogue_data();
    void catalogue();
    // Installs translators that stay for the rest of the process: keep last.
    void installTranslation_data();
    void installTranslation();
};

void TestCatalogues::initTestCase()
{
    fillUiStrings();
}

void TestCatalogues::stringTable()
{
    QCOMPARE(uiStringKeys[0], "msi_button_finish");
    QCOMPARE(uiStringTexts[0], "&Finish");
    QCOMPARE(uiStringKeys[1], "notify_new_share_short");
    QCOMPARE(uiStringTexts[1], "New shared folder available for syncing");
    QCOMPARE(uiStringKeys[kUiTextPreparing], "desc_nbro_env_preparing_tarnwell");
    QCOMPARE(uiStringTexts[kUiTextPreparing], preparing);
    QCOMPARE(uiStringKeys[kUiTextReady], "desc_nbro_env_preparation_done_tarnwell");
    QCOMPARE(uiStringTexts[kUiTextReady], ready);
    QCOMPARE(uiStringKeys[kUiTextAppName], "app_name_tarnwell_client");
    QCOMPARE(uiStringTexts[kUiTextAppName], appName);

    const QRegularExpression keyForm(QStringLiteral("^[A-Za-z0-9_]+$"));
    QSet<QString> seen;
    // Keys must be unique ignoring case, because uiStringIndex matches case-insensitively and two
    // keys differing only in case would make lookup ambiguous.
    for (int i = 0; i < UiStringCount; ++i) {
        QVERIFY2(uiStringTexts[i] && *uiStringTexts[i], qPrintable(QString::number(i)));
        const QString key = QString::fromLatin1(uiStringKeys[i]);
        QVERIFY2(keyForm.match(key).hasMatch(), qPrintable(key));
        QVERIFY2(!seen.contains(key.toLower()), qPrintable(key));
        seen.insert(key.toLower());
    }
}

void TestCatalogues::stringIndex_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("index");

    QTest::newRow("first") << "msi_button_finish" << 0;
    QTest::newRow("exact") << "app_name_tarnwell_client" << 1063;
    // Upper- and mixed-case rows show that case is ignored; the prefix and longer rows show that
    // only the whole key matches, never a part of it.
    QTest::newRow("upper case") << "APP_NAME_TARNWELL_CLIENT" << 1063;
    QTest::newRow("mixed case") << "Desc_Nbro_Env_Preparation_Done_Tarnwell" << 931;
    QTest::newRow("last") << "reserved_1081" << 1081;
    QTest::newRow("unknown") << "no_such_key" << -1;
    QTest::newRow("prefix only") << "app_name_tarnwell" << -1;
    QTest::newRow("longer") << "app_name_tarnwell_client_x" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestCatalogues::stringIndex()
{
    QFETCH(QString, key);
    QFETCH(int, index);
    QCOMPARE(uiStringIndex(key), index);
}

void TestCatalogues::escapeSequences_data()
{
    QTest::addColumn<QString>("translation");
    QTest::addColumn<QString>("expected");

    QTest::newRow("backslash-n") << "Line one\\nLine two"
                                 << "Line one\nLine two";
    QTest::newRow("backslash-t") << "Name:\\t%1"
                                 << "Name:\t%1";
    QTest::newRow("several") << "a\\nb\\nc\\td"
                             << "a\nb\nc\td";
    QTest::newRow("upper case is text") << "a\\Nb\\T"
                                        << "a\\Nb\\T";
    QTest::newRow("lone backslash") << "a\\b"
                                    << "a\\b";
}

void TestCatalogues::escapeSequences()
{
    QFETCH(QString, translation);
    QFETCH(QString, expected);

    // The translator is keyed by the ready text, so uiString(kUiTextReady) returns the row's
    // translation after escapes are handled, e.g. "Name:\\t%1" becomes "Name:", a tab, then "%1".
    FixedTranslator translator(uiStringTexts[kUiTextReady], translation);
    QVERIFY(QCoreApplication::installTranslator(&translator));
    const QString text = uiString(kUiTextReady);
    // Removed before the comparison, because a failing QCOMPARE returns at once and would leave a
    // stack object installed as a translator.
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(text, expected);
}

void TestCatalogues::resourceTree()
{
    QStringList expected;
    for (const QString &code : allCodes)
        expected << code + QStringLiteral(".qm");
    QCOMPARE(QDir(QStringLiteral(":/")).entryList(QDir::Files, QDir::Name), expected);
    // Qt's own libraries add folders of their own at the root; the catalogue resource must add the
    // 21 files and nothing else.
    const QDir root(QStringLiteral(":/"));
    const QDir::Filters everything = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden;
    const QStringList withCatalogues = root.entryList(everything, QDir::Name);
    // The listing is taken without the catalogues and then with them again, so the difference is
    // exactly what this resource adds; registering again right away keeps later tests working even
    // if a check below fails.
    unregisterCatalogues();
    const QStringList without = root.entryList(everything, QDir::Name);
    registerCatalogues();
    QStringList added = withCatalogues;
    for (const QString &entry : without)
        added.removeOne(entry);
    QCOMPARE(added, expected);
    // With the catalogue resource gone, no .qm entry may remain from any other resource.
    QVERIFY(without.filter(QStringLiteral(".qm")).isEmpty());

    for (const QString &code : allCodes) {
        const QResource resource(QStringLiteral(":/") + code + QStringLiteral(".qm"));
        QVERIFY(resource.isValid());
        // Codes in rawCodes must be stored uncompressed; every other catalogue must use zlib.
        const auto wanted = rawCodes.contains(code) ? QResource::NoCompression : QResource::ZlibCompression;
        QVERIFY2(resource.compressionAlgorithm() == wanted, qPrintable(code));
    }
}

void TestCatalogues::reRegistration()
{
    // Start-up registers the resources a second time; that must neither fail nor duplicate them.
    registerCatalogues();
    // A second registration leaves the count at 21 rather than doubling it.
    QCOMPARE(QDir(QStringLiteral(":/")).entryList(QDir::Files).size(), allCodes.size());
    unregisterCatalogues();
    QVERIFY(!QFile::exists(QStringLiteral(":/enu.qm")));
    registerCatalogues();
    QCOMPARE(QDir(QStringLiteral(":/")).entryList(QDir::Files).size(), allCodes.size());
}

void TestCatalogues::catalogue_data()
{
    QTest::addColumn<QString>("code");
    for (const QString &code : allCodes)
        QTest::newRow(qPrintable(code)) << code;
}

void TestCatalogues::catalogue()
{
    QFETCH(QString, code);

    QTranslator translator;
    // The path names the file directly, so no directory, search delimiters or suffix are given.
    QVERIFY(translator.load(
        QStringLiteral(":/") + code + QStringLiteral(".qm"), QString(), QString(), QString()));
    QVERIFY(!translator.isEmpty());

    for (const char *source : { preparing, ready, appName }) {
        const QString translated = translator.translate("global", source);
        QVERIFY2(!translated.isEmpty(), source);
        // The translation is for the launcher's context only.
        QVERIFY(translator.translate("QObject", source).isEmpty());
        // This is a pointer comparison, which works because source always points to one of the
        // three constants; only the two status texts carry a %1, and each carries exactly one.
        if (source != appName)
            QCOMPARE(translated.count(QStringLiteral("%1")), 1);
        if (code == QLatin1String("enu") || source == appName)
            continue;
        // Except for English and the product name, a translation equal to its source marks an
        // untranslated entry.
        QVERIFY2(translated != QLatin1String(source), source);
    }

    QVERIFY(QCoreApplication::installTranslator(&translator));
    const QString name = uiString(kUiTextAppName);
    const QString first = uiString(kUiTextPreparing).arg(name, 0, QLatin1Char(' '));
    const QString last = uiString(kUiTextReady).arg(name);
    // The translator is removed before the checks, for the same reason as in escapeSequences.
    QCoreApplication::removeTranslator(&translator);

    // The name must match the catalogue's own entry, which shows that uiString went through the
    // installed translator.
    QCOMPARE(name, translator.translate("global", appName));
    for (const QString &label : { first, last }) {
        QVERIFY2(label.contains(name), qPrintable(label));
        QVERIFY2(!label.contains(QLatin1Char('%')), qPrintable(label));
    }
    if (code == QLatin1String("enu")) {
        QCOMPARE(first, QStringLiteral("Tarnwell Client is initializing..."));
        QCOMPARE(last, QStringLiteral("Tarnwell Client is ready."));
    }
}

void TestCatalogues::installTranslation_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("cataloguesPresent");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("label");

    const QString english = QStringLiteral("Tarnwell Client is initializing...");
    // Codes that do not name a catalogue exactly (unknown, empty, wrong case, with a country part
    // or a suffix) keep English text; Thai gets its own font family even when its catalogue is
    // missing.
    QTest::newRow("unknown code") << "xyz" << true << "Arial" << english;
    QTest::newRow("empty code") << "" << true << "Arial" << english;
    QTest::newRow("wrong case") << "GER" << true << "Arial" << english;
    QTest::newRow("no fallback to a shorter name") << "ger_DE" << true << "Arial" << english;
    QTest::newRow("name with suffix") << "ger.qm" << true << "Arial" << english;
    QTest::newRow("tha without catalogue") << "tha" << false << "Microsoft Sans Serif" << english;
    QTest::newRow("ger without catalogue") << "ger" << false << "Arial" << english;
    QTest::newRow("tha") << "tha" << true << "Microsoft Sans Serif"
                         << QString::fromUtf8("กำลังเริ่มต้น Tarnwell Client...");
}

void TestCatalogues::installTranslation()
{
    QFETCH(QString, code);
    QFETCH(bool, cataloguesPresent);
    QFETCH(QString, family);
    QFETCH(QString, label);

    // A distinctive font is set first, so the checks show that installTranslation itself sets the
    // family and the size of 9.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Serif"), 14));
    VeltrixLocale::getInstance()->setLanguageOverride(code);
    // Unregistering here simulates a missing catalogue only while installTranslation runs; the
    // catalogues are registered again right after.
    if (!cataloguesPresent)
        unregisterCatalogues();
    ::installTranslation();
    if (!cataloguesPresent)
        registerCatalogues();
    VeltrixLocale::getInstance()->clearLanguageOverride();

    const QFont font = QApplication::font();
    QCOMPARE(font.family(), family);
    QCOMPARE(font.pointSize(), 9);
    QCOMPARE(font.italic(), false);
    QCOMPARE(font.weight(), static_cast<int>(QFont::Normal));
    // Composes the starting label as the launcher does, e.g. the English row gives "Tarnwell
    // Client is initializing...".
    QCOMPARE(uiString(kUiTextPreparing).arg(uiString(kUiTextAppName)), label);
}

QTEST_MAIN(TestCatalogues)
#include "tst_catalogues.moc"
