#include "app/command-line.h"
#include "app/display-platform.h"
#include "app/launcher.h"
#include "app/startup.h"
#include "app/translation.h"
#include "platform/qtsingleapplication.h"
#include "service/service-paths.h"
#include "support/debug-log.h"

namespace {

constexpr char kCategory[] = "launcher_debug";

}  // namespace

int main(int argc, char **argv)
{
    answerInformationOptions(argc, argv);
    prepareProcess(argc > 0 ? argv[0] : "");
    if (!settleHomeFolder())
        return 0;
    const DisplayChoice display = chooseDisplay();
    ApplicationArguments arguments(argc, argv, display.platforms);
    chooseLightDisplayEnvironment();

    // The window refuses to close while the service runs, and Qt's fallback session management would
    // take that refusal as a veto and cancel the user's logout. An installation cut short by the logout
    // is recovered at the next start. Only takes effect before the application object exists.
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QGuiApplication::setFallbackSessionManagementEnabled(false);
#endif
    QtSingleApplication app(arguments.count(), arguments.values(), true);
    registerPaths();
    setupDebugLog();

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

    reportDisplay(display);
    installTranslation();

    // The progress window is the only window. Closing it (window manager, Escape) would otherwise end
    // the event loop while the worker thread is still in the middle of an upgrade, and deleting the
    // launcher then would destroy a running thread. Only LaunchDone ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);

    auto *launcher = new Launcher;
    launcher->worker->mayInstall = app.holdsLock();
    launcher->startWorkerThread();
    launcher->launch();

    const int rc = QApplication::exec();

    delete launcher;
    return rc;
}
