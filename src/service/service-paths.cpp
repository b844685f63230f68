#include "service/service-paths.h"

#include "platform/uipathmanager.h"

#include <QDir>

#include <map>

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

// The bytes of every registered path, beside the registry's text, which cannot carry bytes that are
// not UTF-8. Written only at registration, before any other thread runs.
std::map<std::string, std::string> &registeredBytesByKey()
{
    static std::map<std::string, std::string> paths;
    return paths;
}

// QDir::cleanPath on bytes: Latin-1 maps every byte to one character and back.
QByteArray cleanBytes(const QByteArray &path)
{
    return QDir::cleanPath(QString::fromLatin1(path)).toLatin1();
}

void setPath(const char *key, const QByteArray &path)
{
    const QByteArray clean = cleanBytes(path);
    registeredBytesByKey()[key] = clean.toStdString();
    UIPathManager::getInstance()->setPath(QLatin1String(key), QString::fromUtf8(clean));
}

std::string pathOf(const char *key)
{
    return ServicePaths::registeredBytes(key);
}

}  // namespace

namespace ServicePaths {

void registerKeys(const std::function<QByteArray()> &userBase, const QByteArray &root)
{
    for (const auto &entry : kUserPaths)
        setPath(entry.key, userBase() + entry.below);
    setPath(kRoot, root);
}

void registerKeys(const QString &userBase, const QString &root)
{
    const QByteArray base = userBase.toUtf8();
    registerKeys([&base] { return base; }, root.toUtf8());
}

QString registeredPath(const char *key)
{
    return UIPathManager::getInstance()->getPath(QString::fromLatin1(key));
}

std::string registeredBytes(const char *key)
{
    // The registry is the one truth; the bytes stand for its text only while they still match it (a
    // path set in the registry directly has no bytes of its own).
    const QString text = registeredPath(key);
    const auto &paths = registeredBytesByKey();
    const auto found = paths.find(key);
    if (found != paths.end() && QString::fromUtf8(found->second.c_str()) == text)
        return found->second;
    return text.toUtf8().toStdString();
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

QByteArray lockFolder()
{
    return QByteArray::fromStdString(userTarnwellPath());
}

std::string logFolder()
{
    return userTarnwellPath() + "/log";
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
