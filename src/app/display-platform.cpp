#include "app/display-platform.h"

#include "support/debug-log.h"

#include <QAccessible>
#include <QFileInfo>
#include <QGuiApplication>
#include <QList>
#include <QOpenGLContext>

#include <utility>

namespace {

constexpr auto &kCategory = LogCategory::kLauncher;

const QByteArray kOffscreen = "offscreen";

// "wayland:option=x" names the plug-in "wayland".
QByteArray pluginName(const QByteArray &entry)
{
    const int colon = entry.indexOf(':');
    return (colon < 0 ? entry : entry.left(colon)).trimmed().toLower();
}

QByteArray describeVariable(const QProcessEnvironment &env, const char *name)
{
    const QString key = QLatin1String(name);
    if (!env.contains(key))
        return QByteArray(name) + " not set";
    return QByteArray(name) + "='" + env.value(key).toUtf8() + "'";
}

}  // namespace

DisplayChoice chooseDisplay(const QProcessEnvironment &env)
{
    QByteArray wanted = env.value(QStringLiteral("QT_QPA_PLATFORM")).toUtf8().trimmed();
    if (wanted.isEmpty()) {
        // Qt's own wayland plug-in in a Wayland session, X11 (directly or through Xwayland) otherwise.
        const bool wayland = env.value(QStringLiteral("XDG_SESSION_TYPE")) == QLatin1String("wayland")
            || !env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
        wanted = wayland ? "wayland;xcb" : "xcb";
    }

    DisplayChoice choice;
    choice.platforms = wanted;
    choice.firstChoice = pluginName(wanted.split(';').constFirst());
    bool hasOffscreen = false;
    for (const QByteArray &entry : wanted.split(';'))
        hasOffscreen = hasOffscreen || pluginName(entry) == kOffscreen;
    // The window is optional, the installation and the client start are not: with no display that
    // opens, the run goes on without a window instead of ending in Qt's abort.
    if (!hasOffscreen)
        choice.platforms += ";" + kOffscreen;
    choice.session = "tried " + wanted + ", " + describeVariable(env, "DISPLAY") + ", "
        + describeVariable(env, "WAYLAND_DISPLAY");
    return choice;
}

DisplayChoice windowlessDisplay()
{
    DisplayChoice choice;
    choice.platforms = kOffscreen;
    choice.firstChoice = kOffscreen;
    choice.precedence = DisplayChoice::Precedence::Choice;
    return choice;
}

void reportDisplay(const DisplayChoice &choice)
{
    const QByteArray platform = QGuiApplication::platformName().toUtf8();
    LOG_DEBUG(kCategory, "window platform is %s", platform.constData());
    if (platform == kOffscreen && choice.firstChoice != kOffscreen)
        LOG_WARNING(kCategory, "no display could be opened (%s): running without a window",
            choice.session.constData());
}

ApplicationArguments::ApplicationArguments(int argCount, char **argv, const DisplayChoice &choice)
    : platformList(choice.platforms.toStdString())
{
    const bool choiceWins = choice.precedence == DisplayChoice::Precedence::Choice;
    args.push_back(argCount > 0 ? argv[0] : unnamed.data());
    // Qt takes the last -platform it finds.
    if (!choiceWins) {
        args.push_back(option.data());
        args.push_back(platformList.data());
    }
    for (int i = 1; i < argCount; ++i)
        args.push_back(argv[i]);
    if (choiceWins) {
        args.push_back(option.data());
        args.push_back(platformList.data());
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
}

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
