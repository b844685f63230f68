#include "app/launcher.h"

#include "app/processing-progress-dialog.h"
#include "extract/notify-adapter.h"
#include "service/linux/linux-service.h"
#include "support/debug-log.h"
#include "support/ui-string.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>

#include <algorithm>
#include <climits>

namespace {

constexpr auto &kCategory = LogCategory::kLauncher;

// The window reports progress and has nothing to cancel. A close by the window manager or Escape
// would hide and reset the stock dialog (and with the default quit rule end the event loop) while the
// worker is in the middle of a step, so both are refused; LaunchDone alone takes the window down.
class CloseGuard : public QObject
{
public:
    explicit CloseGuard(QObject *parent)
        : QObject(parent)
    {
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Close:
            event->ignore();
            return true;
        case QEvent::ShortcutOverride:  // claims Escape so that no shortcut on it can cancel the dialog
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
                event->accept();
                return true;
            }
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

HandlerThread::HandlerThread()
    : QThread(nullptr)
{
}

void HandlerThread::run()
{
    exec();
}

Worker::Worker()
    : QObject(nullptr)
{
    service = new LinuxService;
    thread = new HandlerThread;
    moveToThread(thread);
}

Worker::Worker(Service *given)
    : QObject(nullptr)
    , service(given)
{
    thread = new HandlerThread;
    moveToThread(thread);
}

Worker::~Worker()
{
    if (thread) {
        // Normally LaunchDone has joined the thread already. Should the event loop ever end another
        // way, the service must finish its step before the thread and the service go away.
        thread->quit();
        thread->wait();
        delete thread;
    }
    delete service;
}

void Worker::HandleServicce()
{
    LOG_DEBUG(kCategory, "running");
    service->LoadVersions();
    if (!mayInstall) {
        LOG_DEBUG(kCategory, "no single-instance lock, installation skipped");
    } else if (service->NeedUpgrade()) {
        emit sigShowMsg();
        const int rc = service->UpgradePackage();
        if (rc != 0) {
            // A service that left the copy alone has said why; nothing failed.
            if (!service->leftAlone)
                LOG_ERROR(kCategory, "Failed to upgrade package");
        } else {
            emit sigUpdateProgress(100, 100);
            emit sigSetLabelText(uiString(kUiTextReady).arg(uiString(kUiTextAppName)));
        }
    } else {
        LOG_DEBUG(kCategory, "no need to upgrade");
        // Holding the lock, no other launcher can be using a backup right now.
        service->removeLeftoverBackups();
    }
    service->RemoveAgedAppFolder();
    service->StartClient();
    LOG_DEBUG(kCategory, "done");
    emit sigServiceDone();
    // The old copy's blocks are freed only now, while the window goes away and the client starts:
    // nobody waits for this but the launcher's own exit, which LaunchDone holds back until it is done.
    service->freeDiscardedBackups();
    if (workFinished)
        workFinished();
}

Launcher::Launcher()
    : QObject(nullptr)
{
    worker = new Worker;
    setUp();
}

Launcher::Launcher(Worker *given)
    : QObject(nullptr)
    , worker(given)
{
    setUp();
}

void Launcher::setUp()
{
    // Normalised signatures, so that connect finds them without normalising at run time.
    // clang-format off
    connect(this, SIGNAL(sigStart()), worker, SLOT(HandleServicce()), Qt::AutoConnection);
    connect(worker, SIGNAL(sigShowMsg()), this, SLOT(ShowMsgBox()), Qt::AutoConnection);
    connect(worker, SIGNAL(sigServiceDone()), this, SLOT(LaunchDone()), Qt::AutoConnection);
    connect(worker, SIGNAL(sigUpdateProgress(int,int)), this, SLOT(UpdateProgress(int,int)), Qt::AutoConnection);
    connect(worker, SIGNAL(sigSetLabelText(QString)), this, SLOT(SetLabelText(QString)), Qt::AutoConnection);
    connect(Notify_Adapter::getInstance(), SIGNAL(sigUpdateProgress(int,int)),
            this, SLOT(UpdateProgress(int,int)), Qt::AutoConnection);
    connect(Notify_Adapter::getInstance(), SIGNAL(sigUpdateDialogText(QString)),
            this, SLOT(SetLabelText(QString)), Qt::AutoConnection);
    // clang-format on
}

Launcher::~Launcher()
{
    delete worker;
    delete progressDialog;
}

ProcessingProgressDialog *Launcher::dialog()
{
    // Widgets, style sheet and font cost time and memory at every start, and most runs have nothing
    // to install; the first slot that needs the window builds it.
    if (!progressDialog) {
        progressDialog = new ProcessingProgressDialog;
        progressDialog->setCancelButton(nullptr);
        progressDialog->setAutoReset(false);
        progressDialog->setModal(false);
        progressDialog->installEventFilter(new CloseGuard(progressDialog));
    }
    return progressDialog;
}

void Launcher::startWorkerThread()
{
    worker->thread->start(QThread::InheritPriority);
}

void Launcher::launch()
{
    emit sigStart();
}

void Launcher::LaunchDone()
{
    // A window never built was never shown: nothing to finish.
    if (progressDialog) {
        progressDialog->setValue(100);
        progressDialog->hide();
    }
    worker->thread->quit();
    worker->thread->wait();
    QCoreApplication::quit();
}

void Launcher::UpdateProgress(int total, int steps)
{
    // A report without entries carries no progress, and dividing by it would end the process.
    if (total <= 0)
        return;
    // 64 bits keep steps * 100 from overflowing for very large archives; the quotient is the same.
    const qint64 percent = static_cast<qint64>(steps) * 100 / total;
    dialog()->setValue(static_cast<int>(std::clamp<qint64>(percent, INT_MIN, INT_MAX)));
}

void Launcher::SetLabelText(QString text)
{
    dialog()->setLabelText(text);
}

void Launcher::ShowMsgBox()
{
    dialog()->show();
}
