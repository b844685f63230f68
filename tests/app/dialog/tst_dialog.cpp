#include "app/processing-progress-dialog.h"
#include "platform/dpiinfo.h"
#include "platform/uipathmanager.h"
#include "support/ui-string.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

QStringList capturedWarnings;

void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        capturedWarnings << message;
}

}  // namespace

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

private:
    std::unique_ptr<QTemporaryDir> installation;
};

void TestDialog::initTestCase()
{
    fillUiStrings();
}

void TestDialog::init()
{
    installation = std::make_unique<QTemporaryDir>();
    QVERIFY(installation->isValid());
    qputenv("HOME", QFile::encodeName(installation->path()));
    UIPathManager::getInstance()->setPath(QStringLiteral("root_resource_path"), installation->path());
    DPIinfo::getInstance()->setScaleOverride(1.0);
}

void TestDialog::cleanup()
{
    DPIinfo::getInstance()->setScaleOverride(0.0);
    installation.reset();
}

void TestDialog::fixedWidth_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("width");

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

    if (present) {
        QVERIFY(QDir(installation->path()).mkpath(QStringLiteral("images")));
        QVERIFY(QFile::copy(qEnvironmentVariable("TARNWELL_SOURCE_DIR")
                + QStringLiteral("/resources/images/ico_72_nimbarro.png"),
            installation->path() + QStringLiteral("/images/ico_72_nimbarro.png")));
    }

    capturedWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    {
        ProcessingProgressDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // A QIcon made from a missing file is not null but has nothing to draw.
        QCOMPARE(dialog.windowIcon().availableSizes().contains(QSize(72, 72)), present);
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
    for (const QTimer *timer : dialog.findChildren<QTimer *>()) {
        if (timer->isActive())
            QVERIFY(timer->remainingTime() > 24 * 3600 * 1000);
    }
    QVERIFY(!dialog.isVisible());
}

QTEST_MAIN(TestDialog)
#include "tst_dialog.moc"
