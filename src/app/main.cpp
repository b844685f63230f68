#include "app/command-line.h"
#include "app/display-platform.h"
#include "app/launcher.h"
#include "app/qt-messages.h"
#include "app/startup.h"
#include "app/supervisor.h"
#include "app/translation.h"
#include "app/window-guard.h"
#include "platform/qtsingleapplication.h"
#include "service/cloud-service.h"
#include "service/service-paths.h"
#include "support/debug-log.h"

namespace {

constexpr auto &kCategory = LogCategory::kLauncher;

// Everything from the application object to the end of the event loop, in a process that already
// knows which display it uses.
int run(int argc, char **argv, const DisplayChoice &display, const Supervision &supervision)
{
    ApplicationArguments arguments(argc, argv, display);
    chooseLightDisplayEnvironment();

    // The window refuses to close while the service runs, and Qt's fallback session management would
    // take that refusal as a veto and cancel the user's logout. An installation cut short by the logout
    // is recovered at the next start. Only takes effect before the application object exists.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QGuiApplication::setFallbackSessionManagementEnabled(false);
#endif
    QtSingleApplication app(arguments.count(), arguments.values(), true);
    registerPaths();
    if (!userFolderIsOwn())
        return 0;
    setupDebugLog();
    qtMessagesReachLog();
    if (supervision.role == RunRole::Rerun)
        LOG_WARNING(kCategory, "the run with a window %s: running without a window",
            supervision.firstRun.constData());

    // The lock lies beside the copy it protects, wherever start-up's rules put that copy.
    app.setLockFolder(ServicePaths::lockFolder());
    if (app.isRunning()) {
        LOG_DEBUG(kCategory, "app has already launched, return");
        return 0;
    }
    // Without the lock another launcher may be installing at this very moment, so this one leaves
    // the copy alone and only starts the client.
    if (!app.holdsLock())
        LOG_WARNING(kCategory, "no single-instance lock (%s), the installed copy is left as it is",
            app.lockError().toUtf8().constData());
    else if (!app.lockError().isEmpty())
        LOG_NOTE(kCategory, "single-instance lock taken on this machine: %s",
            app.lockError().toUtf8().constData());

    reportDisplay(display);
    installTranslation();

    // The progress window is the only window. Closing it (window manager, Escape) would otherwise end
    // the event loop while the worker thread is still in the middle of an upgrade, and deleting the
    // launcher then would destroy a running thread. Only LaunchDone ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);

    auto *launcher = new Launcher;
    launcher->worker->mayInstall = app.holdsLock();
    // A lock file removed or replaced meanwhile lets another launcher in: the service asks before
    // every step that changes the copy.
    launcher->worker->service->lockHeld = [&app] { return app.stillHoldsLock(); };
    // Called on the worker thread once all its work is over, whatever the GUI thread is held up by.
    launcher->worker->workFinished = &WindowGuard::serviceDone;
    launcher->startWorkerThread();
    WindowGuard::arm();
    launcher->launch();

    const int rc = QApplication::exec();

    delete launcher;
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    answerInformationOptions(argc, argv);
    forwardQtMessages();
    prepareProcess(argc > 0 ? argv[0] : "");
    if (!settleHomeFolder())
        return 0;

    DisplayChoice display = chooseDisplay();
    Supervision supervision;
    if (!display.isWindowless())
        supervision = superviseWindowedRun();
    if (supervision.role == RunRole::Rerun)
        display = windowlessDisplay();
    else if (supervision.role == RunRole::WithWindow)
        WindowGuard::watchStartUp();

    const int rc = run(argc, argv, display, supervision);
    WindowGuard::runEnded();
    qtMessagesLeaveLog();
    return rc;
}
