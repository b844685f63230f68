#include "app/processing-progress-dialog.h"

#include "platform/dpiinfo.h"
#include "service/service-paths.h"
#include "support/ui-string.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QProgressBar>

#include <algorithm>
#include <cmath>

namespace {

// The background is fixed, whatever the user's colour scheme; the text colours follow from it.
const QLatin1String backgroundColour("WhiteSmoke");

// The relative luminance and contrast ratio of the Web Content Accessibility Guidelines.
double luminance(const QColor &colour)
{
    const auto linear
        = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF())
        + 0.0722 * linear(colour.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The scheme's own text colour where it is readable on the background, else black or white,
// whichever stands out more: one of the two always reaches 4.58:1.
QColor readableOn(const QColor &background, const QColor &text)
{
    const double wanted = 4.5;
    if (contrast(text, background) >= wanted)
        return text;
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrast(black, background) >= contrast(white, background) ? black : white;
}

// A dark scheme gives light text, which the fixed light background would all but hide. Each text
// role is checked against the background it is drawn on: the label's against the dialog's, the
// bar's against the bar's groove and its filled part.
QPalette readablePalette(QPalette palette)
{
    const QColor background(backgroundColour);
    for (const QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive }) {
        palette.setColor(group, QPalette::Window, background);
        palette.setColor(
            group, QPalette::WindowText, readableOn(background, palette.color(group, QPalette::WindowText)));
        palette.setColor(group, QPalette::Text,
            readableOn(palette.color(group, QPalette::Base), palette.color(group, QPalette::Text)));
        palette.setColor(group, QPalette::HighlightedText,
            readableOn(
                palette.color(group, QPalette::Highlight), palette.color(group, QPalette::HighlightedText)));
    }
    return palette;
}

// A stock progress bar tells assistive technology its value but no name, so a screen reader
// announces a bare percentage. This one is named by the dialog's label, read when asked, so the
// name follows every label text the launcher sets.
class LabelledProgressBar : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit LabelledProgressBar(QProgressBar *bar)
        : QAccessibleWidget(bar, QAccessible::ProgressBar)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            const auto *dialog = qobject_cast<const QProgressDialog *>(bar()->parentWidget());
            return dialog ? dialog->labelText() : QString();
        }
        if (t == QAccessible::Value)
            return bar()->text();
        return QAccessibleWidget::text(t);
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QVariant currentValue() const override { return bar()->value(); }
    void setCurrentValue(const QVariant &) override { }
    QVariant maximumValue() const override { return bar()->maximum(); }
    QVariant minimumValue() const override { return bar()->minimum(); }
    QVariant minimumStepSize() const override { return 0; }

private:
    QProgressBar *bar() const { return static_cast<QProgressBar *>(widget()); }
};

QAccessibleInterface *labelledBarFactory(const QString &className, QObject *object)
{
    auto *bar = qobject_cast<QProgressBar *>(object);
    if (className == QLatin1String("QProgressBar") && bar
        && qobject_cast<ProcessingProgressDialog *>(bar->parentWidget()))
        return new LabelledProgressBar(bar);
    return nullptr;
}

}  // namespace

ProcessingProgressDialog::ProcessingProgressDialog()
    : QProgressDialog(nullptr, Qt::WindowFlags())
{
    const QFont font = QApplication::font();
    const QString iconPath = ServicePaths::windowIconPath();

    setWindowTitle(uiString(kUiTextAppName));
    // The icon is a file of the installation; a missing one leaves the window without an icon.
    setWindowIcon(QIcon(iconPath));
    setWindowFlags(Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
    setValue(0);
    setRange(0, 100);
    setLabelText(uiString(kUiTextPreparing).arg(uiString(kUiTextAppName), 0, QLatin1Char(' ')));
    setFont(font);
    setModal(true);
    setWindowModality(Qt::WindowModal);

    DPIinfo *dpi = DPIinfo::getInstance();
    setFixedWidth(static_cast<int>(dpi->getDPI() * 400.0));
    // The label and the bar hold palettes of their own from their creation: each is made readable.
    setPalette(readablePalette(palette()));
    for (QWidget *child : findChildren<QWidget *>())
        child->setPalette(readablePalette(child->palette()));
    setStyleSheet(dpi->getScaledStyleSheet(
        QStringLiteral("QProgressDialog { background-color: %1; vertical-align: middle; }")
            .arg(backgroundColour)));
    // Once per process: the factory serves the bar of every dialog.
    static const bool barNamed = [] {
        QAccessible::installFactory(labelledBarFactory);
        return true;
    }();
    (void)barNamed;

    // A stock progress dialog shows itself once its minimum duration has passed, or when a later
    // value arrives late. This window must appear only when the launcher shows it: a run without an
    // upgrade, or a slow client start, would otherwise pop up an empty progress window.
    // A week is beyond any launcher run and, unlike INT_MAX, safe from overflow in Qt's timer arithmetic.
    setMinimumDuration(7 * 24 * 3600 * 1000);
}

ProcessingProgressDialog::~ProcessingProgressDialog() = default;
