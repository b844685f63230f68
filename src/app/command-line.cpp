#include "app/command-line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

void answerInformationOptions(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (arguments.isEmpty())
        return;

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Installs or upgrades this user's copy of the Tarnwell client, then starts it."));
    // Qt's own options are single-dash words (-platform, -reverse): read as compacted letters they
    // would be taken for -v or -h.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // Unknown options and stray values are not errors here: they are left to Qt as before.
    (void)parser.parse(arguments);

    QString asked;
    if (parser.isSet(version))
        asked = QStringLiteral("--version");
    else if (parser.isSet(help))
        asked = QStringLiteral("--help");
    else if (parser.isSet(QStringLiteral("help-all")))
        asked = QStringLiteral("--help-all");
    if (asked.isEmpty())
        return;

    // The texts name the program and its version through the core application object, which needs
    // no display. process() prints and exits with status 0.
    int coreArgc = 1;
    QCoreApplication app(coreArgc, argv);
    QCoreApplication::setApplicationName(QStringLiteral(TARNWELL_EXE_NAME));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARNWELL_VERSION));
    parser.process(QStringList { arguments.constFirst(), asked });
}
