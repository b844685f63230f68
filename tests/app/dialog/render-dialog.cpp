// Renders the progress window as a user of the given language would see it during an upgrade.

#include "app/processing-progress-dialog.h"
#include "app/translation.h"
#include "platform/dpiinfo.h"
#include "platform/uipathmanager.h"
#include "platform/veltrixlocale.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>

int main(int argc, char **argv)
{
    // Exit codes: 2 for wrong use (language code and output path are required, scale is optional),
    // 1 when the image cannot be written, 0 otherwise.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <language code> <output.png> [scale]\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const QString output = QString::fromLocal8Bit(argv[2]);
    // The override is set before any dialog is built. Text that does not parse gives 0.0, which
    // leaves the measured scale in force.
    if (argc > 3)
        DPIinfo::getInstance()->setScaleOverride(QString::fromLocal8Bit(argv[3]).toDouble());
    UIPathManager::getInstance()->setPath(
        QStringLiteral("root_resource_path"), QStringLiteral(TARNWELL_RESOURCES_DIR));
    VeltrixLocale::getInstance()->setLanguageOverride(QString::fromLocal8Bit(argv[1]));
    installTranslation();

    ProcessingProgressDialog dialog;
    // Set up as asTheLauncherUsesIt uses the dialog: no cancel button, no auto reset, not modal.
    // Value 42 shows a partly filled bar.
    dialog.setCancelButton(nullptr);
    dialog.setAutoReset(false);
    dialog.setModal(false);
    dialog.setValue(42);
    dialog.show();
    // Handles the events that show queued, so grab gets a laid-out, painted window.
    QCoreApplication::processEvents();

    // Creates the output's folder so that save does not fail on a missing directory.
    QDir().mkpath(QFileInfo(output).absolutePath());
    if (!dialog.grab().save(output)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
