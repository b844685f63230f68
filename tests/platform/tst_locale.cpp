// The language code of the client UI: from a locale, and as a freshly started launcher derives it from
// the environment (LC_ALL, LANG, the LANGUAGE list), in a process of its own.

#include "platform/veltrixlocale.h"

#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The value of "name=value" in the probe's output.
QString valueOf(const QByteArray &output, const QByteArray &name)
{
    // The first line that starts with "name=" wins. For "language=ger" and name "language", mid(9)
    // gives "ger". Output without such a line gives an empty string, which no row expects.
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith(name + '='))
            return QString::fromUtf8(line.mid(name.size() + 1));
    }
    return QString();
}

}  // namespace

// Each *_data slot feeds the slot of the same name; languageFromEnvironment starts a separate
// probe process for each row.
class TestLocale : public QObject
{
    Q_OBJECT

private slots:
    void languageCode_data();
    void languageCode();
    void languageFromEnvironment_data();
    void languageFromEnvironment();
};

void TestLocale::languageCode_data()
{
    // The string goes straight to the QLocale constructor, so both "zh_CN" and BCP 47 forms such
    // as "zh-Hant" are accepted.
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("code");

    QTest::newRow("zh_CN") << "zh_CN"
                           << "chs";
    QTest::newRow("zh_SG") << "zh_SG"
                           << "chs";
    QTest::newRow("zh_TW") << "zh_TW"
                           << "cht";
    QTest::newRow("zh_HK") << "zh_HK"
                           << "cht";
    // The script decides, not the territory: "zh-Hans-HK" gives chs although "zh_HK" gives cht.
    QTest::newRow("zh-Hant") << "zh-Hant"
                             << "cht";
    QTest::newRow("zh-Hans-HK") << "zh-Hans-HK"
                                << "chs";
    QTest::newRow("cs_CZ") << "cs_CZ"
                           << "csy";
    QTest::newRow("da_DK") << "da_DK"
                           << "dan";
    QTest::newRow("en_US") << "en_US"
                           << "enu";
    QTest::newRow("en_GB") << "en_GB"
                           << "enu";
    QTest::newRow("fr_CA") << "fr_CA"
                           << "fre";
    QTest::newRow("de_AT") << "de_AT"
                           << "ger";
    QTest::newRow("hu_HU") << "hu_HU"
                           << "hun";
    QTest::newRow("it_IT") << "it_IT"
                           << "ita";
    QTest::newRow("ja_JP") << "ja_JP"
                           << "jpn";
    QTest::newRow("ko_KR") << "ko_KR"
                           << "krn";
    QTest::newRow("nl_BE") << "nl_BE"
                           << "nld";
    // Bokmål, Nynorsk and plain "no" all map to nor.
    QTest::newRow("nb_NO") << "nb_NO"
                           << "nor";
    QTest::newRow("nn_NO") << "nn_NO"
                           << "nor";
    QTest::newRow("no") << "no"
                        << "nor";
    QTest::newRow("pl_PL") << "pl_PL"
                           << "plk";
    QTest::newRow("pt_BR") << "pt_BR"
                           << "ptb";
    QTest::newRow("pt_PT") << "pt_PT"
                           << "ptg";
    QTest::newRow("pt_AO") << "pt_AO"
                           << "ptg";
    QTest::newRow("ru_UA") << "ru_UA"
                           << "rus";
    QTest::newRow("es_MX") << "es_MX"
                           << "spn";
    // The language decides, not the country: Swedish in Finland is sve, and Finnish (next rows)
    // falls back to enu.
    QTest::newRow("sv_FI") << "sv_FI"
                           << "sve";
    QTest::newRow("th_TH") << "th_TH"
                           << "tha";
    QTest::newRow("tr_TR") << "tr_TR"
                           << "trk";
    // Languages without a code of their own, and the C locale, fall back to enu.
    QTest::newRow("fi_FI") << "fi_FI"
                           << "enu";
    QTest::newRow("uk_UA") << "uk_UA"
                           << "enu";
    QTest::newRow("C") << "C"
                       << "enu";
}

void TestLocale::languageCode()
{
    QFETCH(QString, locale);
    QFETCH(QString, code);
    // Tests the mapping alone, without reading any environment.
    QCOMPARE(VeltrixLocale::languageCode(QLocale(locale)), code);
}

void TestLocale::languageFromEnvironment_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("lcAll");
    QTest::addColumn<QString>("language");
    // An empty lcAll or language means that variable is left unset in the probe.
    QTest::addColumn<QString>("code");

    QTest::newRow("LANG") << "de_DE.UTF-8"
                          << ""
                          << ""
                          << "ger";
    QTest::newRow("LC_ALL wins over LANG") << "de_DE.UTF-8"
                                           << "ja_JP.UTF-8"
                                           << ""
                                           << "jpn";
    // The first LANGUAGE entry wins over LANG: pt_BR gives ptb although LANG is French.
    QTest::newRow("LANGUAGE list first") << "fr_FR.UTF-8"
                                         << ""
                                         << "pt_BR:fr"
                                         << "ptb";
    // fi has no code, so the next entry, sv, is used.
    QTest::newRow("LANGUAGE skips missing") << "fi_FI.UTF-8"
                                            << ""
                                            << "fi:sv"
                                            << "sve";
    // English first in LANGUAGE gives enu even though the next entry, de, has a code of its own.
    QTest::newRow("LANGUAGE English first") << "de_DE.UTF-8"
                                            << ""
                                            << "en:de"
                                            << "enu";
    QTest::newRow("Taiwan") << "zh_TW.UTF-8"
                            << ""
                            << ""
                            << "cht";
    QTest::newRow("Nynorsk") << "nn_NO.UTF-8"
                             << ""
                             << ""
                             << "nor";
    QTest::newRow("C locale") << "C"
                              << ""
                              << ""
                              << "enu";
    QTest::newRow("unsupported") << "fi_FI.UTF-8"
                                 << ""
                                 << ""
                                 << "enu";
}

void TestLocale::languageFromEnvironment()
{
    QFETCH(QString, lang);
    QFETCH(QString, lcAll);
    QFETCH(QString, language);
    QFETCH(QString, code);

    // A fresh HOME gives the probe an empty default lock folder, HOME/.Tarnwell.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    // The offscreen platform lets the probe start without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Every locale variable that the test's own environment could carry, LC_MESSAGES and
    // LC_NUMERIC included, is removed, so only what the row sets reaches the probe.
    for (const char *name : { "LANG", "LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANGUAGE" })
        env.remove(QString::fromLatin1(name));
    // LANG is set on every row, even to "C".
    env.insert(QStringLiteral("LANG"), lang);
    if (!lcAll.isEmpty())
        env.insert(QStringLiteral("LC_ALL"), lcAll);
    if (!language.isEmpty())
        env.insert(QStringLiteral("LANGUAGE"), language);

    QProcess probe;
    probe.setProcessEnvironment(env);
    // A process of its own, so that the code is derived as it is at launcher start-up, from the
    // environment given here.
    probe.start(QStringLiteral(PLATFORM_PROBE), QStringList());
    QVERIFY(probe.waitForFinished(60000));
    // The probe prints several name=value lines; only language is compared.
    QCOMPARE(valueOf(probe.readAllStandardOutput(), "language"), code);
}

QTEST_GUILESS_MAIN(TestLocale)
#include "tst_locale.moc"
