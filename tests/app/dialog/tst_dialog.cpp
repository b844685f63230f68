/*
 * Qt Test suite for ProcessingProgressDialog. Before each test, init makes a fresh temporary
 * folder and uses it as HOME and as the resource root, and fixes the scale at 1.0. cleanup undoes
 * this, so widths and icon lookups do not depend on the host. The tests cover the width per scale
 * factor, the font, the launcher's settings and life cycle, the window icon, timers, text contrast
 * under several palettes, and the accessibility tree. Contrast is measured on RGB32 grabs of the
 * shown dialog, using relative luminance.
 */
#include "app/processing-progress-dialog.h"
#include "platform/dpiinfo.h"
#include "platform/uipathmanager.h"
#include "support/ui-string.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// Filled by captureWarnings only while it is the installed handler in icon(), and cleared before
// that.
QStringList capturedWarnings;

// Keeps warnings, critical and fatal messages and drops debug and info ones, so icon() fails only
// on the former.
void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        capturedWarnings << message;
}

// Relative luminance of an sRGB pixel. For WhiteSmoke (245 in each channel), v is 0.961, which
// linearises to about 0.913, so the luminance is 0.913. Black gives 0.
double luminance(QRgb pixel)
{
    const auto linear = [](int c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(pixel)) + 0.7152 * linear(qGreen(pixel)) + 0.0722 * linear(qBlue(pixel));
}

// The contrast of the text drawn in a region of a rendered window, as a reader meets it: the
// background is the region's median luminance (text covers the lesser part), the text the pixel
// that stands out most from it. A region without text gives 1.
double textContrast(const QImage &image, const QRect &region)
{
    // QRect's right and bottom are inclusive, so every pixel of the region is counted.
    std::vector<double> values;
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x)
            values.push_back(luminance(image.pixel(x, y)));
    }
    // An empty region gives 0, below any wanted ratio, so a widget with no area fails the check.
    if (values.empty())
        return 0.0;
    // Only puts the median in the middle slot; the rest stay unordered, which minmax_element does
    // not mind.
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    const double background = values[values.size() / 2];
    const auto [darkest, lightest] = std::minmax_element(values.begin(), values.end());
    // Takes whichever extreme lies farther from the background. With a background of 0.913,
    // darkest 0.0 and lightest 0.95, 0.913 is more than 0.037, so the darkest pixel is the text.
    const double text = background - *darkest > *lightest - background ? *darkest : *lightest;
    // Lighter plus 0.05 over darker plus 0.05. Black text on WhiteSmoke gives 0.963 / 0.05 ≈ 19.3.
    return (std::max(text, background) + 0.05) / (std::min(text, background) + 0.05);
}

// The six roles a palette row sets, in the order the data rows give them.
struct Scheme {
    QColor window, windowText, base, text, highlight, highlightedText;
};

}  // namespace

// Declared at global scope, outside the anonymous namespaces, so that QTest::addColumn<Scheme> and
// QFETCH can carry the struct.
Q_DECLARE_METATYPE(Scheme)

namespace {

// QPalette built from one colour derives every role from it. The eight roles below then override
// their share, and buttons reuse the window pair.
QPalette paletteOf(const Scheme &scheme)
{
    QPalette palette(scheme.window);
    const QList<QPair<QPalette::ColorRole, QColor>> roles = { { QPalette::Window, scheme.window },
        { QPalette::WindowText, scheme.windowText }, { QPalette::Base, scheme.base },
        { QPalette::Text, scheme.text }, { QPalette::Button, scheme.window },
        { QPalette::ButtonText, scheme.windowText }, { QPalette::Highlight, scheme.highlight },
        { QPalette::HighlightedText, scheme.highlightedText } };
    for (const auto &role : roles)
        palette.setColor(role.first, role.second);
    return palette;
}

// RGB32 drops alpha, so pixel() and pixelColor() compare with opaque colours.
QImage rendered(ProcessingProgressDialog &dialog, int value)
{
    dialog.setValue(value);
    return dialog.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The widget's rectangle in the dialog, less a margin that keeps frames and outlines out.
QRect inside(const QWidget *widget, int margin)
{
    // geometry() is in the parent's coordinates. It matches the grabbed image only for a direct
    // child of the dialog.
    return widget->geometry().adjusted(margin, margin, -margin, -margin);
}

}  // namespace

// Qt Test runs the private slots in declaration order, with init and cleanup around each test
// function.
class TestDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void measuredScale();
    void fixedWidth_data();
    void fixedWidth();
    void font_data();
    void font();
    void asTheLauncherUsesIt();
    void icon_data();
    void icon();
    void neverShowsItself();
    void readableOnEveryScheme_data();
    void readableOnEveryScheme();
    void accessibleTree();

private:
    // One per test. Resetting it in cleanup deletes the folder and all it holds.
    std::unique_ptr<QTemporaryDir> installation;
};

void TestDialog::initTestCase()
{
    // The ui-string tables stay null until filled, so this runs once before any dialog is built.
    fillUiStrings();
}

void TestDialog::init()
{
    installation = std::make_unique<QTemporaryDir>();
    QVERIFY(installation->isValid());
    // Points HOME at the temporary folder, so nothing under the real home is read or written.
    qputenv("HOME", QFile::encodeName(installation->path()));
    UIPathManager::getInstance()->setPath(QStringLiteral("root_resource_path"), installation->path());
    // A fixed factor of 1.0 makes the width 400 regardless of the screen.
    DPIinfo::getInstance()->setScaleOverride(1.0);
}

void TestDialog::cleanup()
{
    // An override of 0.0 means the measured factor is used, as measuredScale relies on.
    DPIinfo::getInstance()->setScaleOverride(0.0);
    installation.reset();
}

void TestDialog::fixedWidth_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("width");

    // Expected width is scale × 400 cut to an integer: 1.33 × 400 gives 532.
    QTest::newRow("1.0") << 1.0 << 400;
    QTest::newRow("1.25") << 1.25 << 500;
    QTest::newRow("1.33 truncated") << 1.33 << 532;
    QTest::newRow("1.5") << 1.5 << 600;
    QTest::newRow("2.0") << 2.0 << 800;
}

void TestDialog::measuredScale()
{
    // Without an override the factor is the screen's logical DPI over 96 (the offscreen screen has 100).
    DPIinfo::getInstance()->setScaleOverride(0.0);
    // On a screen of 100 logical DPI, the factor is 1.0417 and the width is 416 after the cast
    // truncates 416.67.
    const double expected = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 96.0;
    QCOMPARE(DPIinfo::getInstance()->getDPI(), expected);
    ProcessingProgressDialog dialog;
    QCOMPARE(dialog.maximumWidth(), static_cast<int>(expected * 400.0));
}

void TestDialog::fixedWidth()
{
    QFETCH(double, scale);
    QFETCH(int, width);

    DPIinfo::getInstance()->setScaleOverride(scale);
    ProcessingProgressDialog dialog;
    // Equal minimum and maximum make the width fixed. The check after show confirms the shown
    // window kept it.
    QCOMPARE(dialog.minimumWidth(), width);
    QCOMPARE(dialog.maximumWidth(), width);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.width(), width);
}

void TestDialog::font_data()
{
    QTest::addColumn<QString>("family");
    QTest::newRow("Arial") << "Arial";
    QTest::newRow("Microsoft Sans Serif") << "Microsoft Sans Serif";
}

void TestDialog::font()
{
    QFETCH(QString, family);

    // The application font is changed only while the dialog is built and restored before the
    // compares. The dialog must therefore fix its font at construction.
    const QFont previous = QApplication::font();
    QApplication::setFont(QFont(family, 9, -1, false));
    ProcessingProgressDialog dialog;
    QApplication::setFont(previous);
    QCOMPARE(dialog.font().family(), family);
    QCOMPARE(dialog.font().pointSize(), 9);
}

void TestDialog::asTheLauncherUsesIt()
{
    ProcessingProgressDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Tarnwell Client"));
    QCOMPARE(dialog.labelText(), QStringLiteral("Tarnwell Client is initializing..."));
    QCOMPARE(dialog.value(), 0);
    QCOMPARE(dialog.minimum(), 0);
    QCOMPARE(dialog.maximum(), 100);
    // With the window-type bits masked off, only the title and system-menu hints may remain.
    QCOMPARE(dialog.windowFlags() & ~Qt::WindowType_Mask, Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
    QCOMPARE(dialog.windowModality(), Qt::WindowModal);
    QCOMPARE(dialog.styleSheet(),
        QStringLiteral("QProgressDialog { background-color: WhiteSmoke; vertical-align: middle; }"));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.metaObject()->className(), "ProcessingProgressDialog");

    dialog.setCancelButton(nullptr);
    dialog.setAutoReset(false);
    dialog.setModal(false);
    QVERIFY(!dialog.isModal());

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // setCancelButton(nullptr) must leave no button at all among the dialog's children.
    QVERIFY(dialog.findChildren<QPushButton *>().isEmpty());

    dialog.setValue(42);
    QCOMPARE(dialog.value(), 42);
    dialog.setLabelText(QStringLiteral("Tarnwell Client is ready."));
    dialog.setValue(100);
    // Without auto reset the finished state stays visible until the launcher hides the window.
    QCOMPARE(dialog.value(), 100);
    QCOMPARE(dialog.labelText(), QStringLiteral("Tarnwell Client is ready."));
    QVERIFY(dialog.isVisible());
    dialog.hide();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.value(), 100);
}

void TestDialog::icon_data()
{
    QTest::addColumn<bool>("present");
    QTest::newRow("icon file present") << true;
    QTest::newRow("icon file missing") << false;
}

void TestDialog::icon()
{
    QFETCH(bool, present);

    // The icon is copied into the images folder of the temporary resource root that init set, so
    // the missing case needs nothing removed.
    if (present) {
        QVERIFY(QDir(installation->path()).mkpath(QStringLiteral("images")));
        QVERIFY(QFile::copy(qEnvironmentVariable("TARNWELL_SOURCE_DIR")
                + QStringLiteral("/resources/images/ico_72_nimbarro.png"),
            installation->path() + QStringLiteral("/images/ico_72_nimbarro.png")));
    }

    capturedWarnings.clear();
    // Swapped in around the dialog's life. The block ends the dialog before the old handler is
    // restored, so warnings from its destruction are caught too.
    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    {
        ProcessingProgressDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // A QIcon made from a missing file is not null but has nothing to draw.
        QCOMPARE(dialog.windowIcon().availableSizes().contains(QSize(72, 72)), present);
        // With no file, the icon still exists but yields a null pixmap.
        QCOMPARE(dialog.windowIcon().pixmap(72).isNull(), !present);
    }
    qInstallMessageHandler(previous);
    QVERIFY2(capturedWarnings.isEmpty(), qPrintable(capturedWarnings.join(QLatin1Char('\n'))));
}

void TestDialog::neverShowsItself()
{
    // A stock progress dialog would pop up on its own after its minimum duration; this one waits
    // for the launcher. No timer of the dialog may be due within the life of a launcher run.
    ProcessingProgressDialog dialog;
    dialog.setCancelButton(nullptr);
    dialog.setAutoReset(false);
    dialog.setModal(false);
    dialog.setValue(0);
    // Any active timer must be due no sooner than 86,400,000 ms, one day.
    for (const QTimer *timer : dialog.findChildren<QTimer *>()) {
        if (timer->isActive())
            QVERIFY(timer->remainingTime() > 24 * 3600 * 1000);
    }
    QVERIFY(!dialog.isVisible());
}

void TestDialog::readableOnEveryScheme_data()
{
    QTest::addColumn<Scheme>("scheme");

    // Window, window text, base, text, highlight, highlighted text.
    QTest::newRow("light (Qt's own)")
        << Scheme { QColor(0xefefef), Qt::black, Qt::white, Qt::black, QColor(0x308cc6), Qt::white };
    // Dark schemes with light window text: the dialog's own background must keep its text readable
    // against them.
    QTest::newRow("KDE Breeze Dark") << Scheme { QColor(0x31363b), QColor(0xeff0f1), QColor(0x232629),
        QColor(0xeff0f1), QColor(0x3daee9), QColor(0xeff0f1) };
    QTest::newRow("qt5ct darker") << Scheme { QColor(0x424245), Qt::white, QColor(0x3c3c3c), Qt::white,
        QColor(0x12608a), QColor(0xf9f9f9) };
    QTest::newRow("high contrast, white on black")
        << Scheme { Qt::black, Qt::white, Qt::black, Qt::white, QColor(0x1aebff), Qt::black };
}

void TestDialog::readableOnEveryScheme()
{
    QFETCH(Scheme, scheme);

    const QPalette previous = QApplication::palette();
    // The palette is in force only while the dialog is built, as in font().
    QApplication::setPalette(paletteOf(scheme));
    ProcessingProgressDialog dialog;
    QApplication::setPalette(previous);
    dialog.setCancelButton(nullptr);
    dialog.setAutoReset(false);
    dialog.setModal(false);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    const auto *label = dialog.findChild<QLabel *>();
    const auto *bar = dialog.findChild<QProgressBar *>();
    QVERIFY(label && bar);
    // The fixed background stays: the window is as light as WhiteSmoke on every scheme.
    const QImage empty = rendered(dialog, 0);
    // Pixel (2, 2) lies inside any frame, on the style-sheet background.
    QCOMPARE(empty.pixelColor(2, 2), QColor(QStringLiteral("WhiteSmoke")));

    // 4.5:1, the usual minimum contrast for body text.
    const double wanted = 4.5;
    const double labelContrast = textContrast(empty, inside(label, 0));
    QVERIFY2(labelContrast >= wanted, qPrintable(QStringLiteral("label %1:1").arg(labelContrast)));
    // The bar's percentage on the empty groove and on the full bar.
    const double emptyBar = textContrast(empty, inside(bar, 4));
    QVERIFY2(emptyBar >= wanted, qPrintable(QStringLiteral("empty bar %1:1").arg(emptyBar)));
    // At 100 the chunk fills the groove, so the percentage is measured against the filled colour.
    const double fullBar = textContrast(rendered(dialog, 100), inside(bar, 4));
    QVERIFY2(fullBar >= wanted, qPrintable(QStringLiteral("full bar %1:1").arg(fullBar)));
}

void TestDialog::accessibleTree()
{
    ProcessingProgressDialog dialog;
    dialog.setCancelButton(nullptr);
    dialog.setAutoReset(false);
    dialog.setModal(false);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.setValue(42);

    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(&dialog);
    QVERIFY(window);
    QCOMPARE(window->text(QAccessible::Name), QStringLiteral("Tarnwell Client"));
    QAccessibleInterface *label = nullptr;
    QAccessibleInterface *bar = nullptr;
    // Children are told apart by role only; if two share a role, the last one is kept.
    for (int i = 0; i < window->childCount(); ++i) {
        QAccessibleInterface *child = window->child(i);
        if (child->role() == QAccessible::StaticText)
            label = child;
        else if (child->role() == QAccessible::ProgressBar)
            bar = child;
    }
    QVERIFY(label && bar);
    QCOMPARE(label->text(QAccessible::Name), QStringLiteral("Tarnwell Client is initializing..."));
    // The bar takes its accessible name from the label text, not from its own percentage.
    QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("Tarnwell Client is initializing..."));
    QVERIFY(bar->valueInterface());
    QCOMPARE(bar->valueInterface()->currentValue().toInt(), 42);
    QCOMPARE(bar->valueInterface()->minimumValue().toInt(), 0);
    QCOMPARE(bar->valueInterface()->maximumValue().toInt(), 100);
    // The bar is a direct child of the window in the accessibility tree.
    QCOMPARE(bar->parent(), window);

    // The name follows the label, as the launcher changes it at the end of an upgrade.
    dialog.setLabelText(QStringLiteral("Tarnwell Client is ready."));
    QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("Tarnwell Client is ready."));
}

QTEST_MAIN(TestDialog)
#include "tst_dialog.moc"
