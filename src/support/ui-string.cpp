/*
 * Holds the live text and key tables, which fillUiStrings copies from the generated defaults.
 * Until it runs, every pointer is null, so it must come before uiString or uiStringIndex. uiString
 * uses an entry's default text as the translation source. uiStringIndex scans the keys in order.
 */
#include "support/ui-string.h"

#include <QByteArray>
#include <QCoreApplication>

// Defined in the table generated from resources/ui-strings.tsv.
extern const char *const uiStringDefaultTexts[UiStringCount];
extern const char *const uiStringDefaultKeys[UiStringCount];

const char *uiStringTexts[UiStringCount] = {};
const char *uiStringKeys[UiStringCount] = {};

void fillUiStrings()
{
    for (int i = 0; i < UiStringCount; ++i) {
        uiStringTexts[i] = uiStringDefaultTexts[i];
        uiStringKeys[i] = uiStringDefaultKeys[i];
    }
}

QString uiString(int index)
{
    // The default text is the source text, so an entry with no translation comes back as it
    // stands.
    QString text = QCoreApplication::translate("global", uiStringTexts[index], nullptr, -1);
    text.replace(QLatin1String("\\n"), QLatin1String("\n"));
    text.replace(QLatin1String("\\t"), QLatin1String("\t"));
    return text;
}

int uiStringIndex(const QString &key)
{
    const QByteArray wanted = key.toLocal8Bit();
    for (int i = 0; i < UiStringCount; ++i) {
        // qstricmp ignores ASCII case; the first matching key wins.
        if (qstricmp(uiStringKeys[i], wanted.constData()) == 0)
            return i;
    }
    return -1;
}
