// The controller and its worker thread, driven by a scripted service: what the window shows, in which
// order, on which thread, and that the process always ends through LaunchDone with the thread joined.

#include "app/launcher.h"
#include "app/processing-progress-dialog.h"
#include "app/startup.h"
#include "extract/notify-adapter.h"
#include "platform/uipathmanager.h"
#include "service/cloud-service.h"
#include "support/debug-log.h"
#include "support/ui-string.h"

#include "common/log-capture.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QFile>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <atomic>
#include <memory>

// (total entries, entries done) as the extractor reports them.
using Reports = QList<QPair<int, int>>;

namespace {

const QString kReady = QStringLiteral("Tarnwell Client is ready.");
const QString kPreparing = QStringLiteral("Tarnwell Client is initializing...");

// What the scripted service does, and what happened on the worker thread, in order. It outlives the
// service, which the worker deletes.
struct Script {
    bool needUpgrade = false;
    int upgradeResult = 0;
    // Whether UpgradePackage leaves the copy alone (lock lost, another user's copy), as it says itself.
    bool leaveAlone = false;
    // When set, UpgradePackage releases `upgradeEntered` and then waits for `upgradeGate`.
    bool blockInUpgrade = false;
    QSemaphore upgradeEntered;
    QSemaphore upgradeGate;
    // Runs on the worker thread from StartClient, the last operation of the sequence.
    std::function<void()> onStartClient;

    QMutex mutex;
    QStringList events;
    QList<QThread *> threads;

    void record(const QString &event)
    {
        QMutexLocker locker(&mutex);
        events << event;
        threads << QThread::currentThread();
    }
    QStringList recorded()
    {
        QMutexLocker locker(&mutex);
        return events;
    }
    QList<QThread *> recordedThreads()
    {
        QMutexLocker locker(&mutex);
        return threads;
    }
};

class ScriptedService : public Service
{
public:
    explicit ScriptedService(std::shared_ptr<Script> shared)
        : script(std::move(shared))
    {
    }

    void TerminateClientUI() override { script->record(QStringLiteral("TerminateClientUI")); }
    int UpgradePackage() override
    {
        script->record(QStringLiteral("UpgradePackage"));
        leftAlone = script->leaveAlone;
        if (script->blockInUpgrade) {
            script->upgradeEntered.release();
            script->upgradeGate.acquire();
        }
        return script->upgradeResult;
    }
    void StartClient() override
    {
        script->record(QStringLiteral("StartClient"));
        if (script->onStartClient)
            script->onStartClient();
    }
    void LoadVersions() override { script->record(QStringLiteral("LoadVersions")); }
    bool NeedUpgrade() override
    {
        script->record(QStringLiteral("NeedUpgrade"));
        return script->needUpgrade;
    }

private:
    std::shared_ptr<Script> script;
};

// Watches the window from the GUI thread: show and hide, every change of the bar, and the state right
// after each of the worker's signals has been handled by the launcher.
class DialogProbe : public QObject
{
public:
    DialogProbe(Launcher *launcher, Worker *worker)
        : dialog(launcher->dialog())
    {
        dialog->installEventFilter(this);
        auto *bar = dialog->findChild<QProgressBar *>();
        Q_ASSERT(bar);
        connect(
            bar, &QProgressBar::valueChanged, this,
            [this](int value) { note(QStringLiteral("value %1").arg(value)); }, Qt::DirectConnection);
        // Connected after the launcher's own connections, so each runs right after the launcher's slot.
        connect(worker, &Worker::sigShowMsg, this, [this] { note(QStringLiteral("after sigShowMsg")); });
        connect(worker, &Worker::sigUpdateProgress, this, [this](int total, int steps) {
            note(QStringLiteral("after sigUpdateProgress(%1,%2)").arg(total).arg(steps));
        });
        connect(worker, &Worker::sigSetLabelText, this,
            [this] { note(QStringLiteral("after sigSetLabelText: ") + dialog->labelText()); });
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == dialog && event->type() == QEvent::Show)
            note(QStringLiteral("shown"));
        if (watched == dialog && event->type() == QEvent::Hide)
            note(QStringLiteral("hidden: ") + dialog->labelText());
        return false;
    }

    void note(const QString &entry)
    {
        if (QThread::currentThread() != qApp->thread())
            offGuiThread << entry;
        timeline << entry;
    }

    ProcessingProgressDialog *dialog;
    QStringList timeline;
    QStringList offGuiThread;
};

void recordEmissions(Worker *worker, const std::shared_ptr<Script> &script)
{
    // Direct: recorded on the worker thread at the moment of emission, interleaved with the service calls.
    QObject::connect(
        worker, &Worker::sigShowMsg, worker, [script] { script->record(QStringLiteral("sigShowMsg")); },
        Qt::DirectConnection);
    QObject::connect(
        worker, &Worker::sigUpdateProgress, worker,
        [script](int total, int steps) {
            script->record(QStringLiteral("sigUpdateProgress(%1,%2)").arg(total).arg(steps));
        },
        Qt::DirectConnection);
    QObject::connect(
        worker, &Worker::sigSetLabelText, worker,
        [script](const QString &text) { script->record(QStringLiteral("sigSetLabelText: ") + text); },
        Qt::DirectConnection);
    QObject::connect(
        worker, &Worker::sigServiceDone, worker,
        [script] { script->record(QStringLiteral("sigServiceDone")); }, Qt::DirectConnection);
}

}  // namespace

class TestLauncher : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void runSequence_data();
    void runSequence();
    void withoutTheLockTheCopyIsLeftAlone();
    void progressFromTheExtractor_data();
    void progressFromTheExtractor();
    void launchDoneJoinsTheWorkerThread();
    void discardedBackupsFreedOnceTheClientStarted();
    void closingTheWindowDuringTheService_data();
    void closingTheWindowDuringTheService();
    void ownershipByPlainPointers();
    void windowBuiltOnlyWhenNeeded_data();
    void windowBuiltOnlyWhenNeeded();
    void deletingTheLauncherNeverDestroysARunningThread_data();
    void deletingTheLauncherNeverDestroysARunningThread();

private:
    QTemporaryDir home;
    std::unique_ptr<LogCapture> capture;
};

void TestLauncher::initTestCase()
{
    QVERIFY(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("XDG_CURRENT_DESKTOP");
    registerPaths();
    fillUiStrings();

    capture = std::make_unique<LogCapture>("launcher_debug=7\n", home.path());
    QVERIFY(capture->isValid());
}

void TestLauncher::init()
{
    capture->mark();
}

void TestLauncher::runSequence_data()
{
    QTest::addColumn<bool>("needUpgrade");
    QTest::addColumn<int>("upgradeResult");
    QTest::addColumn<bool>("leaveAlone");
    QTest::addColumn<QStringList>("workerEvents");
    QTest::addColumn<QStringList>("window");
    QTest::addColumn<QStringList>("log");

    QTest::newRow("nothing to do") << false << 0 << false
                                   << QStringList { "LoadVersions", "NeedUpgrade", "StartClient",
                                          "sigServiceDone" }
                                   // LaunchDone still sets the bar of the window that was never shown.
                                   << QStringList { "value 100" }
                                   << QStringList { "DEBUG running", "DEBUG no need to upgrade",
                                          "DEBUG done" };
    QTest::newRow("successful upgrade")
        << true << 0 << false
        << QStringList { "LoadVersions", "NeedUpgrade", "sigShowMsg", "UpgradePackage",
               "sigUpdateProgress(100,100)", "sigSetLabelText: " + kReady, "StartClient", "sigServiceDone" }
        << QStringList { "shown", "after sigShowMsg", "value 100", "after sigUpdateProgress(100,100)",
               "after sigSetLabelText: " + kReady, "hidden: " + kReady }
        << QStringList { "DEBUG running", "DEBUG done" };
    QTest::newRow("failed upgrade") << true << -1 << false
                                    << QStringList { "LoadVersions", "NeedUpgrade", "sigShowMsg",
                                           "UpgradePackage", "StartClient", "sigServiceDone" }
                                    << QStringList { "shown", "after sigShowMsg", "value 100",
                                           "hidden: " + kPreparing }
                                    << QStringList { "DEBUG running", "ERROR Failed to upgrade package",
                                           "DEBUG done" };
    QTest::newRow("upgrade failing with another code")
        << true << 1 << false
        << QStringList { "LoadVersions", "NeedUpgrade", "sigShowMsg", "UpgradePackage", "StartClient",
               "sigServiceDone" }
        << QStringList { "shown", "after sigShowMsg", "value 100", "hidden: " + kPreparing }
        << QStringList { "DEBUG running", "ERROR Failed to upgrade package", "DEBUG done" };
    // The service said why it stopped (lock taken away, another user's copy): nothing failed.
    QTest::newRow("upgrade left alone")
        << true << -1 << true
        << QStringList { "LoadVersions", "NeedUpgrade", "sigShowMsg", "UpgradePackage", "StartClient",
               "sigServiceDone" }
        << QStringList { "shown", "after sigShowMsg", "value 100", "hidden: " + kPreparing }
        << QStringList { "DEBUG running", "DEBUG done" };
}

void TestLauncher::runSequence()
{
    QFETCH(bool, needUpgrade);
    QFETCH(int, upgradeResult);
    QFETCH(bool, leaveAlone);
    QFETCH(QStringList, workerEvents);
    QFETCH(QStringList, window);
    QFETCH(QStringList, log);

    // The aged folder of the predecessor goes on every path.
    const QString aged = home.filePath(QStringLiteral(".Nimbarro/app"));
    QVERIFY(QDir().mkpath(aged + "/bin"));

    auto script = std::make_shared<Script>();
    script->needUpgrade = needUpgrade;
    script->upgradeResult = upgradeResult;
    script->leaveAlone = leaveAlone;
    auto *worker = new Worker(new ScriptedService(script));
    recordEmissions(worker, script);
    Launcher launcher(worker);
    DialogProbe probe(&launcher, worker);
    QVERIFY(!launcher.dialog()->isVisible());

    launcher.startWorkerThread();
    launcher.launch();
    const int rc = QApplication::exec();

    QCOMPARE(rc, 0);
    QVERIFY(worker->thread->isFinished());
    QCOMPARE(script->recorded(), workerEvents);
    for (QThread *thread : script->recordedThreads())
        QCOMPARE(thread, static_cast<QThread *>(worker->thread));
    QCOMPARE(probe.timeline, window);
    QVERIFY2(probe.offGuiThread.isEmpty(), qPrintable(probe.offGuiThread.join(", ")));
    QVERIFY(!launcher.dialog()->isVisible());
    QCOMPARE(launcher.dialog()->value(), 100);
    QCOMPARE(capture->messages("src/app/launcher.cpp"), log);
    QVERIFY(!QFileInfo::exists(aged));
}

// Another launcher may be installing: this one neither asks whether to upgrade nor shows the window,
// and still starts the client.
void TestLauncher::withoutTheLockTheCopyIsLeftAlone()
{
    auto script = std::make_shared<Script>();
    script->needUpgrade = true;
    auto *worker = new Worker(new ScriptedService(script));
    worker->mayInstall = false;
    recordEmissions(worker, script);
    Launcher launcher(worker);
    DialogProbe probe(&launcher, worker);

    launcher.startWorkerThread();
    launcher.launch();
    QCOMPARE(QApplication::exec(), 0);

    QCOMPARE(script->recorded(), (QStringList { "LoadVersions", "StartClient", "sigServiceDone" }));
    QCOMPARE(probe.timeline, QStringList { "value 100" });
    QCOMPARE(capture->messages("src/app/launcher.cpp"),
        (QStringList {
            "DEBUG running", "DEBUG no single-instance lock, installation skipped", "DEBUG done" }));
}

void TestLauncher::progressFromTheExtractor_data()
{
    QTest::addColumn<Reports>("reports");
    QTest::addColumn<QList<int>>("values");

    QTest::newRow("three entries") << Reports { { 3, 1 }, { 3, 2 }, { 3, 3 } } << QList<int> { 33, 66, 100 };
    QTest::newRow("truncated") << Reports { { 7, 3 } } << QList<int> { 42 };
    QTest::newRow("one entry") << Reports { { 1, 1 } } << QList<int> { 100 };
    // Beyond int range for steps * 100, yet the share is plain.
    QTest::newRow("very large archive")
        << Reports { { 40000000, 10000000 }, { 40000000, 40000000 } } << QList<int> { 25, 100 };
    // Out of the bar's range: ignored by the bar, the value stays.
    QTest::newRow("more done than counted") << Reports { { 3, 1 }, { 3, 4 } } << QList<int> { 33 };
    // No entries counted: no progress, and no division by zero.
    QTest::newRow("empty total") << Reports { { 0, 0 }, { 0, 5 }, { 4, 2 } } << QList<int> { 50 };
}

void TestLauncher::progressFromTheExtractor()
{
    QFETCH(Reports, reports);
    QFETCH(QList<int>, values);

    auto script = std::make_shared<Script>();
    Launcher launcher(new Worker(new ScriptedService(script)));
    DialogProbe probe(&launcher, launcher.worker);
    const QString label = QStringLiteral("Unpacking %1").arg(QTest::currentDataTag());

    // The extractor reports from the worker thread through the process-wide adapter.
    std::unique_ptr<QThread> extractor(QThread::create([&reports, label] {
        Notify_Adapter::getInstance()->NotifyDialogText(label);
        for (const auto &report : reports)
            Notify_Adapter::getInstance()->NotifyProgress(report.first, report.second);
    }));
    extractor->start();
    QVERIFY(extractor->wait(10000));

    QStringList expected;
    for (int value : values)
        expected << QStringLiteral("value %1").arg(value);
    QTRY_COMPARE(launcher.dialog()->labelText(), label);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(probe.timeline, expected);
    QVERIFY(probe.offGuiThread.isEmpty());
    // Progress never opens the window: only the worker's sigShowMsg does.
    QVERIFY(!launcher.dialog()->isVisible());
}

void TestLauncher::launchDoneJoinsTheWorkerThread()
{
    auto script = std::make_shared<Script>();
    auto *worker = new Worker(new ScriptedService(script));
    Launcher launcher(worker);
    DialogProbe probe(&launcher, worker);

    // A job queued on the worker thread behind HandleServicce: the thread cannot finish before it has
    // run. It stays busy a little after the window is hidden, so a LaunchDone that did not wait would
    // let the event loop return while the job is still running.
    std::atomic<bool> hidden { false };
    std::atomic<bool> lateJobDone { false };
    class HideWatch : public QObject
    {
    public:
        explicit HideWatch(std::atomic<bool> &hiddenFlag)
            : flag(hiddenFlag)
        {
        }
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Hide)
                flag = true;
            return false;
        }
        std::atomic<bool> &flag;
    } hideWatch(hidden);
    launcher.dialog()->installEventFilter(&hideWatch);
    script->needUpgrade = true;
    script->onStartClient = [worker, &hidden, &lateJobDone] {
        QMetaObject::invokeMethod(
            worker,
            [&hidden, &lateJobDone] {
                QDeadlineTimer hideDeadline(20000);
                while (!hidden && !hideDeadline.hasExpired())
                    QThread::yieldCurrentThread();
                QDeadlineTimer busy(300);
                while (!busy.hasExpired())
                    QThread::yieldCurrentThread();
                lateJobDone = true;
            },
            Qt::QueuedConnection);
    };

    launcher.startWorkerThread();
    launcher.launch();
    QCOMPARE(QApplication::exec(), 0);

    QVERIFY(lateJobDone);
    QVERIFY(worker->thread->isFinished());
}

// The old copy, already out of the way under a discarded name, must not hold back the client's start;
// the launcher frees it afterwards and ends only when it is gone.
void TestLauncher::discardedBackupsFreedOnceTheClientStarted()
{
    const QString discarded = home.filePath(QStringLiteral(".Tarnwell/Tarnwell.app_discarded_1_2_3_1"));
    QVERIFY(QDir().mkpath(discarded + "/bin"));
    QFile file(discarded + "/bin/ostrel-ui");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    auto script = std::make_shared<Script>();
    script->needUpgrade = true;
    std::atomic<bool> thereAtStart { false };
    script->onStartClient = [&] { thereAtStart = QFileInfo::exists(discarded); };
    auto *worker = new Worker(new ScriptedService(script));
    worker->service->discardedBackups.push_back(discarded.toStdString());
    Launcher launcher(worker);

    launcher.startWorkerThread();
    launcher.launch();
    QCOMPARE(QApplication::exec(), 0);

    QVERIFY(thereAtStart);
    QVERIFY(!QFileInfo::exists(discarded));
    QVERIFY(worker->service->discardedBackups.empty());
}

void TestLauncher::closingTheWindowDuringTheService_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("window manager close") << QStringLiteral("wm-close");
    QTest::newRow("Escape to the window") << QStringLiteral("escape-window");
    QTest::newRow("Escape to the dialog") << QStringLiteral("escape-widget");
    QTest::newRow("close()") << QStringLiteral("close");
}

void TestLauncher::closingTheWindowDuringTheService()
{
    QFETCH(QString, how);
    // Qt's default still applies here: only the window guards against the close.
    QVERIFY(QApplication::quitOnLastWindowClosed());

    auto script = std::make_shared<Script>();
    script->needUpgrade = true;
    script->blockInUpgrade = true;
    auto *worker = new Worker(new ScriptedService(script));
    recordEmissions(worker, script);
    Launcher launcher(worker);
    DialogProbe probe(&launcher, worker);
    ProcessingProgressDialog *dialog = launcher.dialog();

    bool acted = false;
    bool stillShown = false;
    int valueAfter = -1;
    QString labelAfter;
    bool canceled = true;
    QStringList eventsWhileBlocked;
    connect(worker, &Worker::sigShowMsg, dialog, [&] {
        // The worker is inside UpgradePackage while the user tries to close the window.
        QVERIFY(script->upgradeEntered.tryAcquire(1, 20000));
        if (how == QLatin1String("wm-close")) {
            QCloseEvent close;
            QCoreApplication::sendEvent(dialog->windowHandle(), &close);
        } else if (how == QLatin1String("escape-window")) {
            QTest::keyClick(dialog->windowHandle(), Qt::Key_Escape);
        } else if (how == QLatin1String("escape-widget")) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            dialog->close();
        }
        QCoreApplication::processEvents();
        acted = true;
        stillShown = dialog->isVisible();
        valueAfter = dialog->value();
        labelAfter = dialog->labelText();
        canceled = dialog->wasCanceled();
        eventsWhileBlocked = script->recorded();
        script->upgradeGate.release();
    });
    // Should the close end the event loop, the run is cut off before the service has finished.
    bool loopEndedEarly = false;
    connect(qApp, &QCoreApplication::aboutToQuit, &probe,
        [&] { loopEndedEarly = !script->recorded().contains("sigServiceDone"); });

    launcher.startWorkerThread();
    launcher.launch();
    const int rc = QApplication::exec();

    QVERIFY(acted);
    QVERIFY(!loopEndedEarly);
    QCOMPARE(rc, 0);
    QVERIFY(stillShown);
    QCOMPARE(valueAfter, 0);
    QCOMPARE(labelAfter, kPreparing);
    QVERIFY(!canceled);
    QCOMPARE(
        eventsWhileBlocked, (QStringList { "LoadVersions", "NeedUpgrade", "sigShowMsg", "UpgradePackage" }));
    QCOMPARE(script->recorded(),
        (QStringList { "LoadVersions", "NeedUpgrade", "sigShowMsg", "UpgradePackage",
            "sigUpdateProgress(100,100)", "sigSetLabelText: " + kReady, "StartClient", "sigServiceDone" }));
    QCOMPARE(probe.timeline.last(), "hidden: " + kReady);
    QVERIFY(worker->thread->isFinished());
}

void TestLauncher::ownershipByPlainPointers()
{
    auto script = std::make_shared<Script>();
    Launcher launcher(new Worker(new ScriptedService(script)));
    QVERIFY(launcher.parent() == nullptr);
    QVERIFY(launcher.worker->parent() == nullptr);
    QVERIFY(launcher.worker->thread->parent() == nullptr);
    QVERIFY(launcher.dialog()->parent() == nullptr);
    // The worker lives on its own thread from construction on; the thread object stays on the GUI thread.
    QCOMPARE(launcher.worker->QObject::thread(), static_cast<QThread *>(launcher.worker->thread));
    QCOMPARE(launcher.worker->thread->thread(), qApp->thread());
    QVERIFY(!launcher.worker->thread->isRunning());
    QVERIFY(!launcher.dialog()->isVisible());
    QVERIFY(!launcher.dialog()->isModal());
    QCOMPARE(launcher.dialog()->windowModality(), Qt::NonModal);
    QVERIFY(!launcher.dialog()->autoReset());
}

void TestLauncher::windowBuiltOnlyWhenNeeded_data()
{
    QTest::addColumn<bool>("needUpgrade");
    QTest::addColumn<int>("upgradeResult");
    QTest::addColumn<QString>("label");  // empty: no window at all
    QTest::newRow("nothing to do: no window") << false << 0 << QString();
    QTest::newRow("successful upgrade") << true << 0 << kReady;
    QTest::newRow("failed upgrade") << true << -1 << kPreparing;
}

// The window is built by the first slot that needs it, with the same settings as ever; a run
// without an upgrade ends without building one.
void TestLauncher::windowBuiltOnlyWhenNeeded()
{
    QFETCH(bool, needUpgrade);
    QFETCH(int, upgradeResult);
    QFETCH(QString, label);

    auto script = std::make_shared<Script>();
    script->needUpgrade = needUpgrade;
    script->upgradeResult = upgradeResult;
    auto *worker = new Worker(new ScriptedService(script));
    Launcher launcher(worker);
    QVERIFY(launcher.progressDialog == nullptr);

    launcher.startWorkerThread();
    launcher.launch();
    QCOMPARE(QApplication::exec(), 0);

    if (label.isEmpty()) {
        QVERIFY(launcher.progressDialog == nullptr);
        return;
    }
    ProcessingProgressDialog *dialog = launcher.progressDialog;
    QVERIFY(dialog != nullptr);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(dialog->value(), 100);
    QCOMPARE(dialog->labelText(), label);
    QVERIFY(!dialog->isModal());
    QVERIFY(!dialog->autoReset());
    QVERIFY(dialog->findChild<QPushButton *>() == nullptr);
}

void TestLauncher::deletingTheLauncherNeverDestroysARunningThread_data()
{
    QTest::addColumn<bool>("serviceRunning");
    QTest::newRow("thread idle") << false;
    QTest::newRow("service in the middle of the upgrade") << true;
}

// The event loop can end without LaunchDone (a session ending, a quit from elsewhere); deleting the
// launcher then must let the service finish its step and join the thread instead of aborting.
void TestLauncher::deletingTheLauncherNeverDestroysARunningThread()
{
    QFETCH(bool, serviceRunning);

    auto script = std::make_shared<Script>();
    script->needUpgrade = true;
    script->blockInUpgrade = true;
    auto *worker = new Worker(new ScriptedService(script));
    recordEmissions(worker, script);
    auto *launcher = new Launcher(worker);
    launcher->startWorkerThread();
    std::unique_ptr<QThread> releaser;
    if (serviceRunning) {
        launcher->launch();
        QVERIFY(script->upgradeEntered.tryAcquire(1, 20000));
        releaser.reset(QThread::create([script] { script->upgradeGate.release(); }));
        releaser->start();
    }

    delete launcher;

    if (releaser)
        QVERIFY(releaser->wait(20000));
    const QStringList expected = serviceRunning
        ? QStringList { "LoadVersions", "NeedUpgrade", "sigShowMsg", "UpgradePackage",
              "sigUpdateProgress(100,100)", "sigSetLabelText: " + kReady, "StartClient", "sigServiceDone" }
        : QStringList {};
    QCOMPARE(script->recorded(), expected);
    // The signals queued for the deleted launcher are dropped with it.
    QCoreApplication::sendPostedEvents();
}

QTEST_MAIN(TestLauncher)
#include "tst_launcher.moc"
