#include "service/service-paths.h"

#include "platform/uipathmanager.h"

#include <QDir>

namespace {

const char kUserTarnwell[] = "user_tarnwell_path";
const char kUserApp[] = "user_tarnwell_app_path";
const char kUserResource[] = "user_tarnwell_resource_path";
const char kUserUI[] = "user_tarnwell_ui_path";
const char kLegacy[] = "user_nimbarro_path";
const char kRoot[] = "root_resource_path";

// The per-user keys in the order they are registered, each with its place below the base folder.
const struct {
    const char *key;
    const char *below;
} kUserPaths[] = {
    { kUserTarnwell, "/.Tarnwell" },
    { kUserApp, "/.Tarnwell/Tarnwell.app" },
    { kUserResource, "/.Tarnwell/Tarnwell.app" },
    { "user_tarnwell_data_path", "/.Tarnwell/data" },
    { "user_tarnwell_working_dir_path", "/.Tarnwell/Tarnwell.app/bin" },
    { kUserUI, "/.Tarnwell/Tarnwell.app/bin/ostrel-ui" },
    { kLegacy, "/.Nimbarro" },
    { "user_nimbarro_resource_path", "/.Nimbarro/Nimbarro.app" },
};

std::string utf8(const QString &path)
{
    return path.toUtf8().toStdString();
}

std::string pathOf(const char *key)
{
    return utf8(ServicePaths::registeredPath(key));
}

}  // namespace

namespace ServicePaths {

void Register(const std::function<QString()> &userBase, const QString &root)
{
    UIPathManager *paths = UIPathManager::getInstance();
    for (const auto &entry : kUserPaths)
        paths->setPath(QLatin1String(entry.key), QDir::cleanPath(userBase() + QLatin1String(entry.below)));
    paths->setPath(QLatin1String(kRoot), QDir::cleanPath(root));
}

void Register(const QString &userBase, const QString &root)
{
    Register([&userBase] { return userBase; }, root);
}

QString registeredPath(const char *key)
{
    return UIPathManager::getInstance()->getPath(QString::fromLatin1(key));
}

std::string rootResourcePath()
{
    return pathOf(kRoot);
}

std::string packageFolder()
{
    return rootResourcePath() + "/package/nimbarro";
}

std::string packageArchive()
{
    return rootResourcePath() + "/package/nimbarro.vpk";
}

std::string systemInfo()
{
    return rootResourcePath() + "/INFO";
}

std::string levelFile()
{
    return rootResourcePath() + "/log/launcher.debug";
}

QString windowIconPath()
{
    return registeredPath(kRoot) + QStringLiteral("/images/ico_72_nimbarro.png");
}

std::string userTarnwellPath()
{
    return pathOf(kUserTarnwell);
}

std::string userAppPath()
{
    return pathOf(kUserApp);
}

std::string userInfo()
{
    return pathOf(kUserResource) + "/INFO";
}

std::string clientUIPath()
{
    return pathOf(kUserUI);
}

std::string pidFile()
{
    return userTarnwellPath() + "/ui.pid";
}

std::string userDataPath()
{
    return userTarnwellPath() + "/data";
}

QString lockFolder()
{
    return registeredPath(kUserTarnwell);
}

QString logFolder()
{
    return registeredPath(kUserTarnwell) + QStringLiteral("/log");
}

std::string legacyPath()
{
    return pathOf(kLegacy);
}

std::string legacyDataPath()
{
    return legacyPath() + "/data";
}

std::string agedAppFolder()
{
    return legacyPath() + "/app";
}

}  // namespace ServicePaths
