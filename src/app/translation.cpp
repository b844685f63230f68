#include "app/translation.h"

#include "platform/veltrixlocale.h"
#include "support/ui-string.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QTranslator>

void installTranslation()
{
    auto *translator = new QTranslator();
    const QString code = VeltrixLocale::getInstance()->getDefaultLanguage();
    // Empty rather than null arguments: a null delimiter list or suffix would make QTranslator try
    // shortened and suffixed variants of the name instead of exactly this one file.
    const QString none = QStringLiteral("");
    const bool loaded
        = translator->load(QStringLiteral(":/") + code + QStringLiteral(".qm"), none, none, none);
    if (!loaded || translator->isEmpty()) {
        // No catalogue for this code: the UI stays in English.
        delete translator;
    } else {
        // Installed for the life of the process: uiString is called from both threads afterwards.
        QCoreApplication::installTranslator(translator);
    }

    fillUiStrings();

    // The Thai family covers the script on the systems the client ships to; the choice follows the
    // code alone, so a damaged catalogue does not change the font.
    const QString family
        = code == QLatin1String("tha") ? QStringLiteral("Microsoft Sans Serif") : QStringLiteral("Arial");
    QApplication::setFont(QFont(family, 9, -1, false));
}
