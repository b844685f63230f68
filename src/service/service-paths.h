#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>

// The folders and files of the system installation and of the user's copy. Start-up registers the
// nine path keys once; everything else reads the paths through these accessors. Paths for the
// service are byte strings exactly as the environment or the password database gave them (a home
// folder's name need not be UTF-8), those for Qt are QStrings.
namespace ServicePaths {

// Registers the nine keys in their fixed order: eight below the per-user base folder, and the
// system installation (root). userBase is asked once for every per-user key.
void registerKeys(const std::function<QByteArray()> &userBase, const QByteArray &root);
// The same for paths given as text (UTF-8).
void registerKeys(const QString &userBase, const QString &root);

// The path registered under key, as text (bytes that are not UTF-8 shown as replacement
// characters) or as its bytes; empty when the key was never registered.
QString registeredPath(const char *key);
std::string registeredBytes(const char *key);

// The system installation.
std::string rootResourcePath();
std::string packageFolder();
std::string packageArchive();
// The version record of the system installation.
std::string systemInfo();
// The debug log's level file.
std::string levelFile();
// The progress window's icon.
QString windowIconPath();

// The user's copy.
std::string userTarnwellPath();
std::string userAppPath();
// The version record of the user's copy.
std::string userInfo();
std::string clientUIPath();
// The file in which the client UI records its pid.
std::string pidFile();
std::string userDataPath();
// The single-instance guard's folder.
QByteArray lockFolder();
std::string logFolder();

// The predecessor's folders.
std::string legacyPath();
std::string legacyDataPath();
std::string agedAppFolder();

}  // namespace ServicePaths
