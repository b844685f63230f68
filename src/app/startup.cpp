#include "app/startup.h"

#include "service/service-paths.h"
#include "support/debug-log.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QProcessEnvironment>
#include <QStringList>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kCategory[] = "launcher_debug";
constexpr char kServiceCategory[] = "service_debug";

QByteArray utf8Path(const char *key)
{
    return ServicePaths::registeredPath(key).toUtf8();
}

// The home folder of the account that runs the launcher, as the login would have set HOME.
QString accountHome(int *error)
{
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        struct passwd entry {
        };
        struct passwd *found = nullptr;
        const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == EINTR)
            continue;
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        *error = rc;
        if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/')
            return QString();
        return QDir::cleanPath(QFile::decodeName(found->pw_dir));
    }
}

QString resolveHome(int *error)
{
    // QDir::homePath() would take an unset or empty HOME for "/" and a relative one as it stands,
    // which puts the user's copy into the root or the working folder.
    const QByteArray home = qgetenv("HOME");
    if (home.startsWith('/'))
        return QDir::cleanPath(QFile::decodeName(home));
    return accountHome(error);
}

}  // namespace

QString homeFolder()
{
    int error = 0;
    return resolveHome(&error);
}

bool settleHomeFolder()
{
    int error = 0;
    const QString home = resolveHome(&error);
    if (home.isEmpty()) {
        LOG_WARNING(kCategory,
            "no home folder: HOME is not an absolute path and the password database has none for user %u "
            "(%s); nothing is installed or started",
            static_cast<unsigned>(getuid()), error ? std::strerror(error) : "no usable entry");
        return false;
    }
    if (!qgetenv("HOME").startsWith('/'))
        qputenv("HOME", QFile::encodeName(home));
    // A home folder that is not there may be a share or an encrypted folder not mounted yet: made now,
    // it would hide the real one or be hidden by it. The copy, and with it the client, need the real one.
    if (!QFileInfo(home).isDir()) {
        LOG_WARNING(kCategory, "home folder %s does not exist; nothing is installed or started",
            QFile::encodeName(home).constData());
        return false;
    }
    return true;
}

void prepareProcess(const char *argv0)
{
    setlocale(LC_ALL, "");
    // The catalogues also register themselves when the program is loaded; naming them here keeps the
    // linker from dropping them from the static library. Outside any namespace, as the macro needs.
    Q_INIT_RESOURCE(catalogues);

    // Plug-ins come only from lib/plugins of the installation the executable belongs to, never from a
    // QT_PLUGIN_PATH. That folder is a link to the plug-in folder of the system's Qt that the launcher
    // was built against, so the plug-ins always match the Qt libraries in use and follow their updates,
    // and every platform (xcb, wayland, offscreen) and platform theme of the system is there.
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
    LOG_DEBUG(kServiceCategory, "Current Desktop is %s", desktop.toUtf8().constData());
    return desktop == QLatin1String("Deepin");
}

QString userInstallPath()
{
    if (isDeepinDesktop()) {
        const QString dataHome
            = QProcessEnvironment::systemEnvironment().value(QStringLiteral("XDG_DATA_HOME"));
        LOG_DEBUG(kServiceCategory, "user install path is %s", dataHome.toUtf8().constData());
        // A relative value is invalid by the XDG rules; taken as it stands it would scatter the user's
        // installation into whatever folder the launcher was started from.
        if (!dataHome.isEmpty() && QDir::isAbsolutePath(dataHome))
            return dataHome;
    }
    return homeFolder();
}

void registerPaths()
{
    ServicePaths::Register(userInstallPath, QCoreApplication::applicationDirPath() + QLatin1String("/.."));
}

void setupDebugLog()
{
    const std::string levelFile = ServicePaths::levelFile();
    const QString logFolder = ServicePaths::logFolder();
    const std::string logFolderUtf8 = logFolder.toUtf8().toStdString();

    if (!QDir().mkpath(logFolder))
        return;
    const std::string logFile = logFolderUtf8 + "/launcher.log";
    if (LogSetup(File, logFile, levelFile, 50, 1) != 0) {
        // Lines that the log file refuses go to stderr; so do all lines when it refuses to open.
        const int error = errno;
        // The thresholds that the failed set-up read stay; the level file is not read again.
        LogSetup(Stderr, std::string(), std::string(), 50, 0);
        LOG_WARNING(kCategory, "log file '%s' cannot be used (%s), logging to stderr", logFile.c_str(),
            error == EINVAL ? "not a file" : std::strerror(error));
    }

    // The four keys that start-up never registers are asked for all the same; they print empty.
    const char *const dumped[] = { "user_nimbarro_path", "user_nimbarro_app_path",
        "user_nimbarro_resource_path", "user_nimbarro_data_path", "user_nimbarro_working_dir_path",
        "user_nimbarro_tarnwell_ui_path", "root_resource_path" };
    for (const char *key : dumped)
        LOG_INFO(kCategory, ">>> %s = %s", key, utf8Path(key).constData());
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
    for (const QByteArray &name : std::as_const(variablesSetForQt()))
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
