#include "app/launcher.h"
#include "app/startup.h"
#include "app/translation.h"
#include "qtsingleapplication.h"
#include "support/debug-log.h"

int main(int argc, char **argv)
{
    prepareProcess(argc > 0 ? argv[0] : "");
    chooseLightDisplayEnvironment();

    // The window refuses to close while the service runs, and Qt's fallback session management would
    // take that refusal as a veto and cancel the user's logout. An installation cut short by the logout
    // is recovered at the next start. Only takes effect before the application object exists.
    QGuiApplication::setFallbackSessionManagementEnabled(false);
    QtSingleApplication app(argc, argv, true);
    registerPaths();
    setupDebugLog();

    if (app.isRunning()) {
        LOG_DEBUG("launcher_debug", "app has already launched, return");
        return 0;
    }

    installTranslation();

    // The progress window is the only window. Closing it (window manager, Escape) would otherwise end
    // the event loop while the worker thread is still in the middle of an upgrade, and deleting the
    // launcher then would destroy a running thread. Only LaunchDone ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);

    auto *launcher = new Launcher;
    launcher->startWorkerThread();
    launcher->launch();

    const int rc = QApplication::exec();

    delete launcher;
    return rc;
}
