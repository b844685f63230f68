#include "app/startup.h"

#include "service/service-paths.h"
#include "support/debug-log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

constexpr auto &kCategory = LogCategory::kLauncher;
constexpr auto &kServiceCategory = LogCategory::kService;

// QDir::cleanPath on bytes: Latin-1 maps every byte to one character and back, so a name that is
// not UTF-8 keeps its bytes.
QByteArray cleanBytes(const QByteArray &path)
{
    return QDir::cleanPath(QString::fromLatin1(path)).toLatin1();
}

// The bytes of a home folder, as every system call gets them; empty when there is none, with the
// password database's error (0 for an entry without a usable folder).
struct Home {
    QByteArray path;
    int error = 0;
};

// The home folder of the account that runs the launcher, as the login would have set HOME.
Home accountHome()
{
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd *found = nullptr;
        const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == EINTR)
            continue;
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/')
            return { QByteArray(), rc };
        return { cleanBytes(found->pw_dir), rc };
    }
}

Home resolveHome()
{
    // QDir::homePath() would take an unset or empty HOME for "/" and a relative one as it stands,
    // which puts the user's copy into the root or the working folder.
    const QByteArray home = qgetenv("HOME");
    if (home.startsWith('/'))
        return { cleanBytes(home), 0 };
    return accountHome();
}

bool isFolder(const QByteArray &path)
{
    struct stat st {};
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
    return QFile::decodeName(resolveHome().path);
}

bool settleHomeFolder()
{
    const Home resolved = resolveHome();
    const QByteArray &home = resolved.path;
    if (home.isEmpty()) {
        LOG_WARNING(kCategory,
            "no home folder: HOME is not an absolute path and the password database has none for user %u "
            "(%s); nothing is installed or started",
            static_cast<unsigned>(getuid()),
            resolved.error ? std::strerror(resolved.error) : "no usable entry");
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
    struct stat st {};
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
    return resolveHome().path;
}

QString userInstallPath()
{
    return QFile::decodeName(userInstallBase());
}

void registerPaths()
{
    ServicePaths::registerKeys(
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
