#pragma once

#include <QLocale>
#include <QString>

// The user's UI language as a three-letter catalogue code.
class VeltrixLocale
{
public:
    static VeltrixLocale *getInstance();

    // The catalogue code of the first of the user's preferred UI languages (LANGUAGE, then LC_ALL,
    // LC_MESSAGES, LANG) that has a catalogue; "enu" when none has.
    QString getDefaultLanguage() const;

    // The mapping itself, for any locale.
    static QString languageCode(const QLocale &locale);

    // Makes getDefaultLanguage() return code as it stands (even empty or unknown). For tests.
    void setLanguageOverride(const QString &code);
    void clearLanguageOverride();

private:
    VeltrixLocale() = default;
    bool overridden = false;
    QString languageOverride;
};
