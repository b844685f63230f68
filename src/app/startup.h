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

// Before the application object exists: no OpenGL for a window that draws none, and no session bus
// started for the accessibility bridge where the session has none. Children see the environment
// the launcher was given.
void chooseLightDisplayEnvironment();
