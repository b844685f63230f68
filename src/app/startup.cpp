#include "app/startup.h"

#include "support/debug-log.h"
#include "uipathmanager.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QProcessEnvironment>
#include <QStringList>

#include <clocale>
#include <cstdio>
#include <string>

namespace {

QByteArray utf8Path(const QString &key)
{
    return UIPathManager::getInstance()->getPath(key).toUtf8();
}

}  // namespace

void prepareProcess(const char *argv0)
{
    setlocale(LC_ALL, "");
    // The catalogues also register themselves when the program is loaded; naming them here keeps the
    // linker from dropping them from the static library. Outside any namespace, as the macro needs.
    Q_INIT_RESOURCE(catalogues);

    // Plug-ins come only from the installation the executable belongs to, never from the system's Qt
    // or a QT_PLUGIN_PATH, so that a packaged launcher always loads the plug-ins it was shipped with.
    const QString libPath = QDir::cleanPath(QString::fromUtf8(argv0 ? argv0 : "") + "/../../lib/plugins");
    QCoreApplication::setLibraryPaths(QStringList { libPath });
    printf("lib path = '%s'\n", libPath.toUtf8().constData());
    // Standard output may be a pipe; the line must not wait in the buffer behind a long run.
    fflush(stdout);
}

bool isDeepinDesktop()
{
    const QString desktop = QProcessEnvironment::systemEnvironment().value(
        QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("ubuntu:GNOME"));
    LOG_DEBUG("service_debug", "Current Desktop is %s", desktop.toUtf8().constData());
    return desktop == QLatin1String("Deepin");
}

QString userInstallPath()
{
    if (isDeepinDesktop()) {
        const QString dataHome
            = QProcessEnvironment::systemEnvironment().value(QStringLiteral("XDG_DATA_HOME"));
        LOG_DEBUG("service_debug", "user install path is %s", dataHome.toUtf8().constData());
        // A relative value is invalid by the XDG rules; taken as it stands it would scatter the user's
        // installation into whatever folder the launcher was started from.
        if (!dataHome.isEmpty() && QDir::isAbsolutePath(dataHome))
            return dataHome;
    }
    return QDir::homePath();
}

void registerPaths()
{
    UIPathManager *paths = UIPathManager::getInstance();
    const auto perUser = [paths](const char *key, const char *below) {
        paths->setPath(QLatin1String(key), QDir::cleanPath(userInstallPath() + QLatin1String(below)));
    };
    perUser("user_tarnwell_path", "/.Tarnwell");
    perUser("user_tarnwell_app_path", "/.Tarnwell/Tarnwell.app");
    perUser("user_tarnwell_resource_path", "/.Tarnwell/Tarnwell.app");
    perUser("user_tarnwell_data_path", "/.Tarnwell/data");
    perUser("user_tarnwell_working_dir_path", "/.Tarnwell/Tarnwell.app/bin");
    perUser("user_tarnwell_ui_path", "/.Tarnwell/Tarnwell.app/bin/ostrel-ui");
    perUser("user_nimbarro_path", "/.Nimbarro");
    perUser("user_nimbarro_resource_path", "/.Nimbarro/Nimbarro.app");
    paths->setPath(QStringLiteral("root_resource_path"),
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1String("/..")));
}

void setupDebugLog()
{
    UIPathManager *paths = UIPathManager::getInstance();
    const std::string levelFile
        = (paths->getPath(QStringLiteral("root_resource_path")) + "/log/launcher.debug")
              .toUtf8()
              .toStdString();
    const QString logFolder = paths->getPath(QStringLiteral("user_tarnwell_path")) + "/log";
    const std::string logFolderUtf8 = logFolder.toUtf8().toStdString();

    if (!QDir().mkpath(logFolder))
        return;
    LogSetup(File, logFolderUtf8 + "/launcher.log", levelFile, 50, 1);

    // The four keys that start-up never registers are asked for all the same; they print empty.
    LOG_INFO("launcher_debug", ">>> user_nimbarro_path = %s", utf8Path("user_nimbarro_path").constData());
    LOG_INFO(
        "launcher_debug", ">>> user_nimbarro_app_path = %s", utf8Path("user_nimbarro_app_path").constData());
    LOG_INFO("launcher_debug", ">>> user_nimbarro_resource_path = %s",
        utf8Path("user_nimbarro_resource_path").constData());
    LOG_INFO("launcher_debug", ">>> user_nimbarro_data_path = %s",
        utf8Path("user_nimbarro_data_path").constData());
    LOG_INFO("launcher_debug", ">>> user_nimbarro_working_dir_path = %s",
        utf8Path("user_nimbarro_working_dir_path").constData());
    LOG_INFO("launcher_debug", ">>> user_nimbarro_tarnwell_ui_path = %s",
        utf8Path("user_nimbarro_tarnwell_ui_path").constData());
    LOG_INFO("launcher_debug", ">>> root_resource_path = %s", utf8Path("root_resource_path").constData());
}

// ---- A lighter window ----------------------------------------------------------------------------

namespace {

// Variables set for this process only; taken back once the application object has read them, so
// that the client started later gets the environment the launcher was given.
QList<QByteArray> &variablesSetForQt()
{
    static QList<QByteArray> names;
    return names;
}

void setUnlessSet(const char *name, const QByteArray &value)
{
    if (qEnvironmentVariableIsSet(name))
        return;
    qputenv(name, value);
    variablesSetForQt().append(name);
}

bool sessionBusReachable()
{
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(runtime + "/bus"));
}

// Runs inside the application object's construction, after the platform plug-in has started.
void takeBackVariables()
{
    // Qt's accessibility bridge looks for the session bus when the event loop starts; made now, while
    // the bus address says "none", it does not start one, and later it keeps what it found.
    if (variablesSetForQt().contains("DBUS_SESSION_BUS_ADDRESS"))
        (void)QAccessible::isActive();
    // The xcb plug-in chooses its OpenGL integration on first need; asking for its capabilities makes
    // it choose now, while the variable is set. Only there: other platforms would load their OpenGL
    // support to answer.
    if (variablesSetForQt().contains("QT_XCB_GL_INTEGRATION")
        && QGuiApplication::platformName() == QLatin1String("xcb"))
        (void)QOpenGLContext::supportsThreadedOpenGL();
    for (const QByteArray &name : qAsConst(variablesSetForQt()))
        qunsetenv(name.constData());
    variablesSetForQt().clear();
}

}  // namespace

void chooseLightDisplayEnvironment()
{
    // The xcb plug-in loads an OpenGL implementation (often the software renderer, tens of MiB) for
    // any program, although this window is drawn with plain widgets.
    setUnlessSet("QT_XCB_GL_INTEGRATION", "none");
    // Without a session bus, libdbus would start one (dbus-launch --autolaunch) just for the
    // accessibility bridge: a fork at every start and a bus left behind. A desktop session has a bus,
    // and there accessibility works as ever.
    if (!sessionBusReachable() && !qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"))
        setUnlessSet("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    if (!variablesSetForQt().isEmpty())
        qAddPreRoutine(takeBackVariables);
}
