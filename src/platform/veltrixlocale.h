#pragma once

#include <QLocale>
#include <QString>

// The user's UI language as a three-letter catalogue code.
class VeltrixLocale
{
public:
    static VeltrixLocale *getInstance();

    // One of the 21 catalogue codes for the user's locale (QLocale::system()), "enu" otherwise.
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
