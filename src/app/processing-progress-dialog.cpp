#include "app/processing-progress-dialog.h"

#include "platform/dpiinfo.h"
#include "service/service-paths.h"
#include "support/ui-string.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

ProcessingProgressDialog::ProcessingProgressDialog()
    : QProgressDialog(nullptr, Qt::WindowFlags())
{
    const QFont font = QApplication::font();
    const QString iconPath = ServicePaths::windowIconPath();

    setWindowTitle(uiString(UI_TEXT_APP_NAME));
    // The icon is a file of the installation; a missing one leaves the window without an icon.
    setWindowIcon(QIcon(iconPath));
    setWindowFlags(Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
    setValue(0);
    setRange(0, 100);
    setLabelText(uiString(UI_TEXT_PREPARING).arg(uiString(UI_TEXT_APP_NAME), 0, QLatin1Char(' ')));
    setFont(font);
    setModal(true);
    setWindowModality(Qt::WindowModal);

    DPIinfo *dpi = DPIinfo::getInstance();
    setFixedWidth(static_cast<int>(dpi->getDPI() * 400.0));
    setStyleSheet(dpi->getScaledStyleSheet(
        QStringLiteral("QProgressDialog { background-color: WhiteSmoke; vertical-align: middle; }")));

    // A stock progress dialog shows itself once its minimum duration has passed, or when a later
    // value arrives late. This window must appear only when the launcher shows it: a run without an
    // upgrade, or a slow client start, would otherwise pop up an empty progress window.
    // A week is beyond any launcher run and, unlike INT_MAX, safe from overflow in Qt's timer arithmetic.
    setMinimumDuration(7 * 24 * 3600 * 1000);
}

ProcessingProgressDialog::~ProcessingProgressDialog() = default;
