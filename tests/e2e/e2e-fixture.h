#pragma once

// Shared pieces of the end-to-end tests: an X server, the installation under test, one user's
// temporary world, the client processes that the start script leaves behind, and X window checks.

#include "common/files.h"
#include "common/log-capture.h"
#include "common/mounts.h"
#include "common/tree.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

#include <sys/types.h>
#include <unistd.h>

// Skips the test where the launcher cannot be run as another user: only root can switch users.
#define E2E_SKIP_UNLESS_ROOT()                                                                               \
    do {                                                                                                     \
        if (::geteuid() != 0)                                                                                \
            QSKIP("running the launcher as another user needs root");                                        \
    } while (0)

namespace e2e {

// The title of the launcher's window.
extern const QString kWindowTitle;

// Xvfb on a display number that it picks itself (-displayfd), so that parallel runs never collide.
class XServer
{
public:
    XServer() = default;
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    // A fixed DPI, so that the launcher's screen scale is dpi / 96 whatever the host says.
    [[nodiscard]] bool start(QString *error, int dpi = 96);
    void stop();
    QString display() const { return displayName; }
    pid_t pid() const { return pid_t(xvfb.processId()); }

private:
    QProcess xvfb;
    QString displayName;
};

// Openbox on a display; waits until it manages windows.
class WindowManager
{
public:
    WindowManager() = default;
    ~WindowManager();
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;

    [[nodiscard]] bool start(const QString &display, QString *error);

private:
    QProcess openbox;
};

// Makes this process the reaper of the client processes that the start script detaches: they are
// orphaned when the script returns, and without a reaper an ended client stays a zombie that still
// answers kill(pid, 0). A desktop session does the same for the processes started in it.
class OrphanReaper
{
public:
    static void start();
    // Waits until an adopted process has ended and was reaped; gives its wait status.
    [[nodiscard]] static bool waitForEnd(pid_t pid, int timeoutMs, int *status);
};

// A system installation: the folder above bin/tarnwell-launcher.
struct Installation {
    QString root;

    QString launcher() const { return root + QStringLiteral("/bin/tarnwell-launcher"); }
    QString packageDir() const { return root + QStringLiteral("/package/nimbarro"); }
    // build_version of the system INFO, or -1.
    int build() const;
    // Writes the build number into the system INFO and the package's INFO.
    [[nodiscard]] bool setBuild(int build) const;
    // Writes the log level file of the installation.
    [[nodiscard]] bool setLogLevels(const QByteArray &levels) const;
    // Adds `files` files of `bytes` bytes each, spread over folders, to the package folder.
    [[nodiscard]] bool addPayload(int files, qint64 bytes) const;
};

// The installed package when TARNWELL_E2E_PREFIX names one, else the build's stage.
Installation installationUnderTest();
// A copy of an installation in `dir`, for tests that change the package.
[[nodiscard]] bool copyInstallation(const Installation &from, const QString &dir, Installation *to);

// Writes an INFO version record with the given build number.
[[nodiscard]] bool writeInfo(const QString &path, int build);
// build_version of an INFO file, or -1.
int readInfoBuild(const QString &path);

// Live client UI processes whose executable lies under `dir` (a replaced executable included).
QList<pid_t> clientsUnder(const QString &dir);
// Live processes (not zombies) only.
bool isAlive(pid_t pid);
// The launcher started as `launcher` and the run with a window that it supervises, if one runs: the
// window and the work belong to the latter.
QList<pid_t> launcherProcesses(pid_t launcher);
// Waits until none of the processes lives any more (a zombie has ended).
[[nodiscard]] bool waitUntilEnded(const QList<pid_t> &pids, int timeoutMs);
uid_t processUid(pid_t pid);
// SIGKILLs every client under `dir` and reaps those that were adopted.
void killClientsUnder(const QString &dir);
// Waits until exactly one live client runs under `dir`; gives its pid.
[[nodiscard]] bool waitForSingleClient(const QString &dir, int timeoutMs, pid_t *pid);
// The pid named by a ui.pid file, or -1.
pid_t readPidFile(const QString &path);

struct RunResult {
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return finished && exitStatus == QProcess::NormalExit && exitCode == 0; }
    QString describe() const;
};

// How the client UI that a first installation leaves running takes SIGTERM. One that ignores it holds
// the next upgrade for about five seconds, with the window up, until it is killed.
enum class OldClient { EndsOnTerm, IgnoresTerm };

// One user's world for one test: a temporary folder holding the home folder, a private runtime
// folder as a desktop session has one, and the environment in which the launcher runs. The set-ups
// that can fail say why in a warning.
class UserWorld
{
public:
    UserWorld(const QString &display, const Installation &installation,
        const QString &homeName = QStringLiteral("home"));

    bool isValid() const { return valid; }
    QString tempPath() const { return temp.path(); }
    QString home() const { return homePath; }
    // The per-user folder: XDG_DATA_HOME on the Deepin desktop, else the home folder.
    QString base() const;
    QString tarnwellDir() const { return base() + QStringLiteral("/.Tarnwell"); }
    QString appDir() const { return tarnwellDir() + QStringLiteral("/Tarnwell.app"); }
    QString logFile() const { return tarnwellDir() + QStringLiteral("/log/launcher.log"); }
    QString pidFile() const { return tarnwellDir() + QStringLiteral("/ui.pid"); }
    QByteArray log() const;

    QProcessEnvironment env;
    Installation installation;
    // Put in front of the launcher, e.g. setpriv to run it as another user.
    QStringList commandPrefix;

    // Starts the launcher; the caller owns the process.
    QProcess *startLauncher(QObject *parent = nullptr) const;
    RunResult runLauncher(int timeoutMs = 120000) const;
    static RunResult finish(QProcess *p, int timeoutMs);

    // A first installation of the current package, the client left running.
    [[nodiscard]] bool installFirst(OldClient client = OldClient::EndsOnTerm);
    // Makes the user's copy look one build older than the package, so that the launcher upgrades it.
    [[nodiscard]] bool makeCopyOlder() const;
    // A first installation made one build older: the next launcher upgrades it. The old client's pid.
    [[nodiscard]] std::optional<pid_t> prepareUpgrade(OldClient client);

    // How the user's copy differs from the package; empty when it is the package.
    QString packageMismatch() const;
    // The backups beside the user's copy.
    QStringList backups() const;

    // Gives this world an installation of its own under its temporary folder, for a test that changes
    // the package, its version record or its log levels.
    [[nodiscard]] bool useOwnInstallation();
    // Its own installation with enough files (240 of 64 KiB) that a copy of the package takes a while.
    [[nodiscard]] bool useSlowCopy();
    // Its own installation in a temporary folder that other users may enter, for a launcher run as
    // the unprivileged user.
    [[nodiscard]] bool openToOthers();
    // openToOthers and a first installation, whose client is then ended and its pid file removed: the
    // copy as a run of another user finds it.
    [[nodiscard]] bool installForOthers();
    // Later launchers run as the unprivileged user "nobody", who has no runtime folder here (the
    // world's one is root's), as in an su, cron or ssh session.
    void runAsNobody();

private:
    QTemporaryDir temp;
    QString homePath;
    bool valid = false;
};

// Watches the X server for top-level windows being mapped: a window shown and hidden between two
// polls is seen all the same.
class MapWatcher
{
public:
    explicit MapWatcher(const QString &display);
    ~MapWatcher();
    MapWatcher(const MapWatcher &) = delete;
    MapWatcher &operator=(const MapWatcher &) = delete;

    bool isValid() const { return connection != nullptr; }
    // Map events seen so far.
    int mapCount();

private:
    void *connection = nullptr;
    int maps = 0;
};

// Sets the Xft.dpi resource on the root window, as desktops do for their scaling setting; Qt takes
// it as the screen's logical DPI in programs started afterwards.
[[nodiscard]] bool setXftDpi(const QString &display, int dpi);

// Runs an X tool against the display; its standard output, trimmed, or a null string on failure.
QString xTool(const QString &display, const QString &program, const QStringList &args);
// Visible windows whose title is exactly `title`, by id.
QStringList visibleWindows(const QString &display, const QString &title);
// Polls until such a window is visible, the process ends or the time runs out.
QString waitForWindow(const QString &display, const QString &title, QProcess *launcher, int timeoutMs);
// Width of a window as the X server has it, or -1.
int windowWidth(const QString &display, const QString &id);

// A launcher that upgrades a copy whose old client UI ignores SIGTERM, with its window up for the
// five seconds that it waits for that client.
struct SlowUpgrade {
    UserWorld &world;
    // The copy before the launcher started.
    QMap<QString, QString> oldCopy;
    pid_t oldClient = -1;
    std::unique_ptr<QProcess> launcher;
    // The window's X id.
    QString window;
};

// The frame of every end-to-end test program: the installation under test, the umask that packages
// are installed with, the reaper of the client processes, an X server, and each test's world, whose
// clients are ended after the test.
class Fixture : public QObject
{
    Q_OBJECT

protected:
    // From initTestCase(), before any X server starts; false, with the reason in a warning, when the
    // installation is missing.
    [[nodiscard]] bool setUpInstallation();
    // The installation and the program's X server, x.
    [[nodiscard]] bool setUpWithX();
    // The world of the current test, on the display (none when empty). It lives until cleanup(),
    // which first ends the clients that run from it. Check isValid() before use.
    UserWorld &newWorld(const QString &display, const QString &homeName = QStringLiteral("home"));
    // A new world on the X display, in which a slow upgrade has got as far as showing its window.
    [[nodiscard]] std::optional<SlowUpgrade> startSlowUpgrade(const QString &display);

    Installation installation;
    XServer x;

private slots:
    void cleanup();

private:
    std::unique_ptr<UserWorld> currentWorld;
};

}  // namespace e2e
