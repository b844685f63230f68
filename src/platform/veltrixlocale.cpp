#include "platform/veltrixlocale.h"

VeltrixLocale *VeltrixLocale::getInstance()
{
    static VeltrixLocale instance;
    return &instance;
}

namespace {

// Qt 6 calls the country a territory and deprecates the old name.
QLocale::Country territoryOf(const QLocale &locale)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 2, 0)
    return locale.territory();
#else
    return locale.country();
#endif
}

// The catalogue code for a locale, or an empty string for a language without a catalogue.
QString codeFor(const QLocale &locale)
{
    switch (locale.language()) {
    case QLocale::English:
        return QStringLiteral("enu");
    case QLocale::Chinese:
        if (locale.script() == QLocale::TraditionalHanScript)
            return QStringLiteral("cht");
        if (locale.script() == QLocale::SimplifiedHanScript)
            return QStringLiteral("chs");
        switch (territoryOf(locale)) {
        case QLocale::Taiwan:
        case QLocale::HongKong:
        case QLocale::Macau:
            return QStringLiteral("cht");
        default:
            return QStringLiteral("chs");
        }
    case QLocale::Portuguese:
        return territoryOf(locale) == QLocale::Brazil ? QStringLiteral("ptb") : QStringLiteral("ptg");
    case QLocale::NorwegianBokmal:
    case QLocale::NorwegianNynorsk:
        return QStringLiteral("nor");
    case QLocale::Czech:
        return QStringLiteral("csy");
    case QLocale::Danish:
        return QStringLiteral("dan");
    case QLocale::French:
        return QStringLiteral("fre");
    case QLocale::German:
        return QStringLiteral("ger");
    case QLocale::Hungarian:
        return QStringLiteral("hun");
    case QLocale::Italian:
        return QStringLiteral("ita");
    case QLocale::Japanese:
        return QStringLiteral("jpn");
    case QLocale::Korean:
        return QStringLiteral("krn");
    case QLocale::Dutch:
        return QStringLiteral("nld");
    case QLocale::Polish:
        return QStringLiteral("plk");
    case QLocale::Russian:
        return QStringLiteral("rus");
    case QLocale::Spanish:
        return QStringLiteral("spn");
    case QLocale::Swedish:
        return QStringLiteral("sve");
    case QLocale::Thai:
        return QStringLiteral("tha");
    case QLocale::Turkish:
        return QStringLiteral("trk");
    default:
        return QString();
    }
}

}  // namespace

QString VeltrixLocale::languageCode(const QLocale &locale)
{
    const QString code = codeFor(locale);
    return code.isEmpty() ? QStringLiteral("enu") : code;
}

QString VeltrixLocale::getDefaultLanguage() const
{
    // uiLanguages() follows LANGUAGE (a preference list) and then LC_ALL / LC_MESSAGES / LANG, which
    // is what decides the language of messages; QLocale::system() alone would follow LC_NUMERIC.
    // The first preferred language that has a catalogue wins, English included.
    if (overridden)
        return languageOverride;
    const QLocale system = QLocale::system();
    for (const QString &name : system.uiLanguages()) {
        const QString code = codeFor(QLocale(name));
        if (!code.isEmpty())
            return code;
    }
    return languageCode(system);
}

void VeltrixLocale::setLanguageOverride(const QString &code)
{
    languageOverride = code;
    overridden = true;
}

void VeltrixLocale::clearLanguageOverride()
{
    languageOverride.clear();
    overridden = false;
}
