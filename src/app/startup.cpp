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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kCategory[] = "launcher_debug";
constexpr char kServiceCategory[] = "service_debug";

// QDir::cleanPath on bytes: Latin-1 maps every byte to one character and back, so a name that is
// not UTF-8 keeps its bytes.
QByteArray cleanBytes(const QByteArray &path)
{
    return QDir::cleanPath(QString::fromLatin1(path)).toLatin1();
}

// The home folder of the account that runs the launcher, as the login would have set HOME.
QByteArray accountHome(int *error)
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
            return QByteArray();
        return cleanBytes(found->pw_dir);
    }
}

// The bytes of the home folder, as every system call gets them.
QByteArray resolveHome(int *error)
{
    // QDir::homePath() would take an unset or empty HOME for "/" and a relative one as it stands,
    // which puts the user's copy into the root or the working folder.
    const QByteArray home = qgetenv("HOME");
    if (home.startsWith('/'))
        return cleanBytes(home);
    return accountHome(error);
}

bool isFolder(const QByteArray &path)
{
    struct stat st {
    };
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p, without a word: a log folder that cannot be made means no log and no message.
bool makeFolders(const std::string &path)
{
    for (std::string::size_type slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    return isFolder(QByteArray::fromStdString(path));
}

}  // namespace

QString homeFolder()
{
    int error = 0;
    return QFile::decodeName(resolveHome(&error));
}

bool settleHomeFolder()
{
    int error = 0;
    const QByteArray home = resolveHome(&error);
    if (home.isEmpty()) {
        LOG_WARNING(kCategory,
            "no home folder: HOME is not an absolute path and the password database has none for user %u "
            "(%s); nothing is installed or started",
            static_cast<unsigned>(getuid()), error ? std::strerror(error) : "no usable entry");
        return false;
    }
    if (!qgetenv("HOME").startsWith('/'))
        qputenv("HOME", home);
    // A home folder that is not there may be a share or an encrypted folder not mounted yet: made now,
    // it would hide the real one or be hidden by it. The copy, and with it the client, need the real one.
    if (!isFolder(home)) {
        LOG_WARNING(
            kCategory, "home folder %s does not exist; nothing is installed or started", home.constData());
        return false;
    }
    return true;
}

bool userFolderIsOwn()
{
    // The per-user folder, or where it would be made.
    std::string folder = ServicePaths::userTarnwellPath();
    struct stat st {
    };
    if (::stat(folder.c_str(), &st) != 0) {
        folder = folder.substr(0, folder.rfind('/'));
        if (folder.empty() || ::stat(folder.c_str(), &st) != 0)
            return true;
    }
    if (st.st_uid == ::geteuid())
        return true;
    LOG_WARNING(kCategory,
        "'%s' belongs to another user (uid %u): nothing is installed, started or written there",
        folder.c_str(), static_cast<unsigned>(st.st_uid));
    return false;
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

QByteArray userInstallBase()
{
    if (isDeepinDesktop()) {
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        LOG_DEBUG(kServiceCategory, "user install path is %s", dataHome.constData());
        // A relative value is invalid by the XDG rules; taken as it stands it would scatter the user's
        // installation into whatever folder the launcher was started from.
        if (dataHome.startsWith('/'))
            return dataHome;
    }
    int error = 0;
    return resolveHome(&error);
}

QString userInstallPath()
{
    return QFile::decodeName(userInstallBase());
}

void registerPaths()
{
    ServicePaths::Register(
        userInstallBase, (QCoreApplication::applicationDirPath() + QLatin1String("/..")).toUtf8());
}

void setupDebugLog()
{
    const std::string levelFile = ServicePaths::levelFile();
    const std::string logFolder = ServicePaths::logFolder();

    if (!makeFolders(logFolder))
        return;
    const std::string logFile = logFolder + "/launcher.log";
    if (LogSetup(File, logFile, levelFile, 50, 1) != 0) {
        // Lines that the log file refuses go to stderr; so do all lines when it refuses to open.
        const int error = errno;
        // The thresholds that the failed set-up read stay; the level file is not read again. Standard
        // error needs no file: this set-up cannot fail.
        (void)LogSetup(Stderr, std::string(), std::string(), 50, 0);
        LOG_WARNING(kCategory, "log file '%s' cannot be used (%s), logging to stderr", logFile.c_str(),
            error == EINVAL ? "not a file" : std::strerror(error));
    }

    // The four keys that start-up never registers are asked for all the same; they print empty.
    const char *const dumped[] = { "user_nimbarro_path", "user_nimbarro_app_path",
        "user_nimbarro_resource_path", "user_nimbarro_data_path", "user_nimbarro_working_dir_path",
        "user_nimbarro_tarnwell_ui_path", "root_resource_path" };
    for (const char *key : dumped)
        LOG_INFO(kCategory, ">>> %s = %s", key, ServicePaths::registeredBytes(key).c_str());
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
