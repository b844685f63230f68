#include "app/display-platform.h"

#include "support/debug-log.h"

#include <QGuiApplication>
#include <QList>

namespace {

constexpr char kCategory[] = "launcher_debug";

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
    choice.overridesArguments = true;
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
    args.push_back(argCount > 0 ? argv[0] : unnamed.data());
    // Qt takes the last -platform it finds.
    if (!choice.overridesArguments) {
        args.push_back(option.data());
        args.push_back(platformList.data());
    }
    for (int i = 1; i < argCount; ++i)
        args.push_back(argv[i]);
    if (choice.overridesArguments) {
        args.push_back(option.data());
        args.push_back(platformList.data());
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
}
