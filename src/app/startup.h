#pragma once

#include <QString>

// Locale, compiled-in resources, the one Qt plug-in path (printed on standard output).
void prepareProcess(const char *argv0);
// Registers the nine path keys.
void registerPaths();
// Creates the log folder and sets the debug log up; dumps the registered paths.
void setupDebugLog();
// The folder under which all per-user paths lie.
QString userInstallPath();
bool isDeepinDesktop();
