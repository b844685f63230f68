#pragma once

#include <QByteArray>
#include <QString>

// The user's home folder: HOME when it names an absolute path, else the account's home folder from
// the password database; empty when neither names one.
QString homeFolder();
// Puts the home folder into HOME when HOME does not name one (so that every part and the client
// agree on it), and tells whether it exists. When it does not, nothing may be created: a WARNING on
// standard error says so.
[[nodiscard]] bool settleHomeFolder();
// Whether the per-user folder (or, before it exists, the folder it would be made in) belongs to the
// user the launcher runs as. Run with another user's HOME (su without -, sudo -E, a shared HOME), the
// launcher must neither change their copy nor leave files of its own there; a WARNING on standard
// error says so. Needs the registered paths.
[[nodiscard]] bool userFolderIsOwn();
// Locale, compiled-in resources, the one Qt plug-in path (printed on standard output).
void prepareProcess(const char *argv0);
// Registers the nine path keys.
void registerPaths();
// Creates the log folder and sets the debug log up; dumps the registered paths.
void setupDebugLog();
// The folder under which all per-user paths lie, as bytes and as text.
QByteArray userInstallBase();
QString userInstallPath();
bool isDeepinDesktop();
