/*
 * Builds the surroundings for end-to-end launcher tests: a private Xvfb display with openbox, the
 * installation under test or a copy of it, one isolated user world per test, and process checks
 * made by reading /proc. OrphanReaper::start, called once from Fixture::setUpInstallation, makes
 * this process a subreaper and starts a detached thread. That thread reaps zombie children of the
 * adopted kinds and records their wait status in a mutex-guarded map, which waitForEnd polls.
 * UserWorld runs the launcher through QProcess; installFirst and prepareUpgrade chain a first run,
 * one client and its pid file before an upgrade. Window checks run X tools through xTool,
 * MapWatcher counts map events on its own Xlib connection, and Fixture::cleanup kills a world's
 * clients before destroying it.
 */
#include "e2e-fixture.h"

#include "common/unprivileged-copies.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {

// visibleWindows matches this title exactly, case included, when startSlowUpgrade waits for the
// upgrade's window.
const QString kWindowTitle = QStringLiteral("Tarnwell Client");

namespace {

// Holds only the fields of /proc/<pid>/stat that are used here: the command name without its
// parentheses, the one-letter state and the parent pid.
struct ProcStat {
    pid_t pid = 0;
    QByteArray comm;
    char state = 0;
    pid_t ppid = 0;
};

// /proc/<pid>/stat: "pid (comm) S ppid ..."; the name may itself hold blanks and parentheses.
bool readProcStat(pid_t pid, ProcStat *st)
{
    const QByteArray line = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    const int open = line.indexOf('(');
    // The last ')' is taken so that a name containing ')' stays whole. For "123 (a b) S 1 ...",
    // open is 4, close is 8, the state is at 10 and the parent pid starts at 12.
    const int close = line.lastIndexOf(')');
    // At least ") S" must follow the name. A line without parentheses, such as one for a process
    // that has already vanished, makes the call fail.
    if (open < 0 || close < open || close + 2 >= line.size())
        return false;
    st->pid = pid;
    st->comm = line.mid(open + 1, close - open - 1);
    st->state = line.at(close + 2);
    const QList<QByteArray> rest = line.mid(close + 4).split(' ');
    st->ppid = rest.isEmpty() ? 0 : rest.first().toInt();
    return true;
}

// Gives a snapshot of the numeric /proc entries. A process may end before it is read, so every
// caller checks readProcStat's result.
QList<pid_t> allPids()
{
    QList<pid_t> pids;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool ok = false;
        const int pid = name.toInt(&ok);
        if (ok)
            pids.append(pid);
    }
    return pids;
}

// Never destroyed: the reaper thread runs on while the program ends, and would otherwise meet them
// destroyed by the exit handlers.
std::mutex &reaperMutex = *new std::mutex;
// The reaper thread writes pid to wait status here and waitForEnd reads it. Both take reaperMutex
// first.
std::map<pid_t, int> &reapedStatus = *new std::map<pid_t, int>;

// Only what the start script leaves behind is reaped here; the processes that QProcess started are
// reaped by Qt, which needs their status.
bool isAdoptedKind(const QByteArray &comm)
{
    // Zombies with any other name are left alone, so a QProcess child can still be waited for by
    // Qt.
    return comm == "ostrel-ui" || comm == "start-stop" || comm == "setsid" || comm == "sh" || comm == "nohup";
}

// Every 20 ms, scans all processes for zombies whose parent is this process and whose name is an
// adopted kind. Because only zombies are chosen, waitpid with WNOHANG collects them without ever
// blocking.
void reaperLoop()
{
    const pid_t self = ::getpid();
    for (;;) {
        for (pid_t pid : allPids()) {
            ProcStat st;
            if (!readProcStat(pid, &st) || st.ppid != self || st.state != 'Z' || !isAdoptedKind(st.comm))
                continue;
            int status = 0;
            // Retries on EINTR. If another waiter has already collected the pid, the result
            // differs from pid and no status is recorded.
            if (TEMP_FAILURE_RETRY(::waitpid(pid, &status, WNOHANG)) == pid) {
                std::lock_guard<std::mutex> lock(reaperMutex);
                reapedStatus[pid] = status;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Resolves links so that the prefix compares with /proc/<pid>/exe targets, which are resolved
// paths. A folder that does not exist gives an empty canonical path, so the cleaned path is used
// instead.
QString canonical(const QString &dir)
{
    const QString c = QFileInfo(dir).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(dir) : c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

XServer::~XServer()
{
    stop();
}

bool XServer::start(QString *error, int dpi)
{
    xvfb.setProgram(QStringLiteral("Xvfb"));
    // With -displayfd 1, Xvfb writes the display number it picked to standard output, which is
    // read below. -noreset keeps the server from resetting when its last client leaves. -ac lets
    // any local client connect.
    xvfb.setArguments({ QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
        QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-dpi"), QString::number(dpi),
        QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
        QStringLiteral("-ac") });
    xvfb.setStandardErrorFile(QProcess::nullDevice());
    xvfb.start();
    if (!xvfb.waitForStarted(10000)) {
        *error = QStringLiteral("Xvfb did not start: ") + xvfb.errorString();
        return false;
    }
    QByteArray number;
    QDeadlineTimer deadline(30000);
    // The number may arrive in pieces, so chunks are gathered until a newline appears. All the
    // reads share one 30 s deadline.
    while (!number.contains('\n')) {
        if (!xvfb.waitForReadyRead(int(deadline.remainingTime()))) {
            *error = QStringLiteral("Xvfb did not report its display");
            return false;
        }
        number += xvfb.readAllStandardOutput();
    }
    // For example, an output of "42\n" gives ":42".
    displayName = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    return true;
}

void XServer::stop()
{
    // Covers a server that was never started or has already ended.
    if (xvfb.state() == QProcess::NotRunning)
        return;
    // A test may have stopped it.
    ::kill(pid(), SIGCONT);
    // Sends SIGTERM first, then SIGKILL if the server has not ended after 10 s.
    xvfb.terminate();
    if (!xvfb.waitForFinished(10000)) {
        xvfb.kill();
        xvfb.waitForFinished(10000);
    }
}

WindowManager::~WindowManager()
{
    // Ends openbox the same way XServer::stop ends Xvfb: SIGTERM, then SIGKILL after 10 s.
    if (openbox.state() == QProcess::NotRunning)
        return;
    openbox.terminate();
    if (!openbox.waitForFinished(10000)) {
        openbox.kill();
        openbox.waitForFinished(10000);
    }
}

bool WindowManager::start(const QString &display, QString *error)
{
    // The folder is static, so it is shared by every start in this program and removed when the
    // program exits.
    static QTemporaryDir ownHome;  // openbox keeps its settings and cache under HOME
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("HOME"), ownHome.path());
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("XDG_CACHE_HOME"));
    // With this variable removed and --sm-disable passed, openbox does not join the caller's
    // desktop session.
    env.remove(QStringLiteral("SESSION_MANAGER"));
    openbox.setProcessEnvironment(env);
    openbox.setProgram(QStringLiteral("openbox"));
    openbox.setArguments({ QStringLiteral("--sm-disable") });
    openbox.setStandardOutputFile(QProcess::nullDevice());
    openbox.setStandardErrorFile(QProcess::nullDevice());
    openbox.start();
    if (!openbox.waitForStarted(10000)) {
        *error = QStringLiteral("openbox did not start: ") + openbox.errorString();
        return false;
    }
    QDeadlineTimer deadline(30000);
    // Polls wmctrl every 50 ms until its report names Openbox as the managing window manager.
    // Stops early if openbox has already ended.
    while (!deadline.hasExpired()) {
        if (xTool(display, QStringLiteral("wmctrl"), { QStringLiteral("-m") })
                .contains(QLatin1String("Openbox")))
            return true;
        if (openbox.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    *error = QStringLiteral("openbox did not take over the display");
    return false;
}

void OrphanReaper::start()
{
    static std::once_flag once;
    // The subreaper flag and the thread are set up only once per program, however many times start
    // is called. The thread is detached and never joined.
    std::call_once(once, [] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        std::thread(reaperLoop).detach();
    });
}

// Polls the map every 10 ms. The map is checked before the deadline, so a timeout of 0 still finds
// a pid that was already reaped. A process that is never adopted always times out.
bool OrphanReaper::waitForEnd(pid_t pid, int timeoutMs, int *status)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(reaperMutex);
            auto it = reapedStatus.find(pid);
            if (it != reapedStatus.end()) {
                if (status)
                    *status = it->second;
                return true;
            }
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

// ---------------------------------------------------------------------------------------------------

int readInfoBuild(const QString &path)
{
    // Read by hand: QSettings caches files by name and could return the build before a rewrite.
    const QRegularExpression re(
        QStringLiteral("^\\s*build_version\\s*=\\s*(\\d+)\\s*$"), QRegularExpression::MultilineOption);
    // The first line of the form "build_version = 57" gives 57. A file without such a line gives
    // -1.
    const QRegularExpressionMatch m = re.match(QString::fromUtf8(readAll(path)));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

bool writeInfo(const QString &path, int build)
{
    QString text = QString::fromUtf8(readAll(path));
    const QRegularExpression re(
        QStringLiteral("^(\\s*build_version\\s*=\\s*)\\d+"), QRegularExpression::MultilineOption);
    // Only the digits are replaced, while \1 keeps the key and its spacing. When no line matches,
    // the whole file is replaced by newly generated text.
    if (re.match(text).hasMatch())
        text.replace(re, QStringLiteral("\\1") + QString::number(build));
    else
        text = QString::fromUtf8(infoText(QString::number(build), 1, 0, 1));
    return writeFile(path, text.toUtf8());
}

int Installation::build() const
{
    return readInfoBuild(root + QStringLiteral("/INFO"));
}

bool Installation::setBuild(int build) const
{
    // The package INFO is written only if writing the root INFO succeeded.
    return writeInfo(root + QStringLiteral("/INFO"), build)
        && writeInfo(packageDir() + QStringLiteral("/INFO"), build);
}

bool Installation::setLogLevels(const QByteArray &levels) const
{
    return writeFile(root + QStringLiteral("/log/launcher.debug"), levels);
}

bool Installation::addPayload(int files, qint64 bytes) const
{
    // A fixed seed makes every run produce the same payload bytes.
    QRandomGenerator random(20261212);
    for (int i = 0; i < files; ++i) {
        // Sixteen files go into each folder: files 0 to 15 into d00, file 16 into d01. With 240
        // files, the folders run d00 to d14 and the files f0000 to f0239.
        const QString dir
            = packageDir() + QStringLiteral("/payload/d%1").arg(i / 16, 2, 10, QLatin1Char('0'));
        if (!QDir().mkpath(dir))
            return false;
        QByteArray data(int(bytes), Qt::Uninitialized);
        // Fills the buffer one 4-byte word at a time. A size of 64 KiB leaves no partial word.
        for (int k = 0; k + 4 <= data.size(); k += 4) {
            const quint32 v = random.generate();
            memcpy(data.data() + k, &v, 4);
        }
        if (!writeFile(dir + QStringLiteral("/f%1.bin").arg(i, 4, 10, QLatin1Char('0')), data))
            return false;
    }
    return true;
}

Installation installationUnderTest()
{
    const QString prefix = qEnvironmentVariable("TARNWELL_E2E_PREFIX");
    // TARNWELL_E2E_PREFIX takes precedence, and the stage folder is used only when it is unset or
    // empty.
    return Installation { QDir::cleanPath(
        prefix.isEmpty() ? qEnvironmentVariable("TARNWELL_STAGE_DIR") : prefix) };
}

bool copyInstallation(const Installation &from, const QString &dir, Installation *to)
{
    if (!QDir().mkpath(dir))
        return false;
    QProcess cp;
    // Copying "/." puts the contents, hidden entries included, straight into dir instead of a
    // subfolder. -a keeps modes, links and times.
    cp.start(QStringLiteral("cp"), { QStringLiteral("-a"), from.root + QStringLiteral("/."), dir });
    if (!cp.waitForFinished(120000) || cp.exitStatus() != QProcess::NormalExit || cp.exitCode() != 0)
        return false;
    to->root = QDir::cleanPath(dir);
    // Succeeds only when the copy contains a launcher.
    return QFile::exists(to->launcher());
}

// ---------------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------------

bool isAlive(pid_t pid)
{
    ProcStat st;
    // A pid with no readable stat counts as ended, just as a zombie ('Z') or a dead process ('X')
    // does.
    return readProcStat(pid, &st) && st.state != 'Z' && st.state != 'X';
}

QList<pid_t> launcherProcesses(pid_t launcher)
{
    // The launcher itself is always in the list, even when its stat can no longer be read.
    QList<pid_t> found { launcher };
    ProcStat parent;
    if (!readProcStat(launcher, &parent))
        return found;
    for (pid_t pid : allPids()) {
        ProcStat st;
        // Adds only live direct children that carry the launcher's own command name.
        if (readProcStat(pid, &st) && st.ppid == launcher && st.comm == parent.comm && isAlive(pid))
            found.append(pid);
    }
    return found;
}

bool waitUntilEnded(const QList<pid_t> &pids, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // An empty list counts as ended at once.
        if (std::none_of(pids.cbegin(), pids.cend(), isAlive))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

uid_t processUid(pid_t pid)
{
    // A line such as "Uid:\t1000\t1000\t1000\t1000" gives the first field, the real uid 1000. With
    // no such line, the result is uid_t(-1).
    const QList<QByteArray> lines = readAll(QStringLiteral("/proc/%1/status").arg(pid)).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("Uid:"))
            return uid_t(line.mid(4).simplified().split(' ').value(0).toUInt());
    }
    return uid_t(-1);
}

QList<pid_t> clientsUnder(const QString &dir)
{
    // The trailing slash keeps a folder /t/a from matching executables under /t/ab.
    const QString prefix = canonical(dir) + QLatin1Char('/');
    QList<pid_t> found;
    for (pid_t pid : allPids()) {
        ProcStat st;
        if (!readProcStat(pid, &st) || st.comm != "ostrel-ui" || st.state == 'Z' || st.state == 'X')
            continue;
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        // The exe link of a deleted executable keeps its old path with a suffix appended, so a
        // replaced client still matches the prefix.
        if (exe.startsWith(prefix))
            found.append(pid);
    }
    return found;
}

// Sends each client SIGKILL and waits up to 5 s for the reaper to collect it. A client that was
// not adopted simply uses up the wait.
void killClientsUnder(const QString &dir)
{
    for (pid_t pid : clientsUnder(dir)) {
        ::kill(pid, SIGKILL);
        (void)OrphanReaper::waitForEnd(pid, 5000, nullptr);
    }
}

bool waitForSingleClient(const QString &dir, int timeoutMs, pid_t *pid)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const QList<pid_t> clients = clientsUnder(dir);
        // Answers as soon as any client is seen: two clients give false at once, and pid still
        // receives the first.
        if (!clients.isEmpty()) {
            if (pid)
                *pid = clients.first();
            return clients.size() == 1;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}

pid_t readPidFile(const QString &path)
{
    // A line "pid=4242" gives 4242. A missing file or a file still being written gives -1.
    const QRegularExpression re(QStringLiteral("^pid=(\\d+)\\s*$"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(readAll(path)));
    return m.hasMatch() ? pid_t(m.captured(1).toInt()) : pid_t(-1);
}

QString RunResult::describe() const
{
    // Only the last 2000 bytes of stderr are included in either message.
    if (!finished)
        return QStringLiteral("the launcher did not finish in time; stderr: ")
            + QString::fromLocal8Bit(err.right(2000));
    return QStringLiteral("exit status %1, exit code %2; stderr: %3")
        .arg(exitStatus == QProcess::NormalExit ? QStringLiteral("normal") : QStringLiteral("crash"))
        .arg(exitCode)
        .arg(QString::fromLocal8Bit(err.right(2000)));
}

// ---------------------------------------------------------------------------------------------------

UserWorld::UserWorld(const QString &display, const Installation &inst, const QString &homeName)
    : installation(inst)
{
    homePath = temp.path() + QLatin1Char('/') + homeName;
    const QString runtime = temp.path() + QStringLiteral("/runtime");
    // The runtime folder gets mode 0700 (owner only), as XDG requires. Any failure leaves valid
    // false.
    valid = temp.isValid() && QDir().mkpath(homePath) && QDir().mkpath(runtime)
        && QFile::setPermissions(
            runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    env = QProcessEnvironment::systemEnvironment();
    // Nothing of the caller's desktop, scaling or language may leak into the run.
    for (const char *name :
        { "XDG_CURRENT_DESKTOP", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
            "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH",
            "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
            "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "TARNWELL_UI_IGNORE_TERM", "LC_ALL", "LC_MESSAGES",
            "LANGUAGE", "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS" })
        env.remove(QString::fromLatin1(name));
    // Nor its Wayland session: the launcher would open its window there instead.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("XDG_SESSION_TYPE"));
    env.insert(QStringLiteral("HOME"), homePath);
    env.insert(QStringLiteral("DISPLAY"), display);
    // A session's runtime folder, as desktops provide one; the launcher's lock does not use it.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // A fixed LANG keeps messages in English. LC_ALL and LC_MESSAGES were removed above, so LANG
    // is what decides the locale.
    env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
}

QString UserWorld::base() const
{
    const QString dataHome = env.value(QStringLiteral("XDG_DATA_HOME"));
    // The constructor removes both variables, so this returns homePath unless a test sets them on
    // env. For example, XDG_DATA_HOME "/t/data/" with the desktop check true gives "/t/data".
    if (env.value(QStringLiteral("XDG_CURRENT_DESKTOP")) == QLatin1String("Deepin") && !dataHome.isEmpty())
        return QDir::cleanPath(dataHome);
    return homePath;
}

QByteArray UserWorld::log() const
{
    return readAll(logFile());
}

// Does not wait for the start: a failed start shows in finish as a crash exit. mid(1) returns a
// copy, so commandPrefix is never changed.
QProcess *UserWorld::startLauncher(QObject *parent) const
{
    auto *p = new QProcess(parent);
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(temp.path());
    if (commandPrefix.isEmpty()) {
        p->setProgram(installation.launcher());
    } else {
        p->setProgram(commandPrefix.first());
        p->setArguments(commandPrefix.mid(1) << installation.launcher());
    }
    p->start();
    return p;
}

RunResult UserWorld::finish(QProcess *p, int timeoutMs)
{
    RunResult r;
    // waitForFinished says false for a process whose end was already seen (an event loop that ran in
    // a QTRY_ wait, say): that one has finished all the same.
    r.finished = p->state() == QProcess::NotRunning || p->waitForFinished(timeoutMs);
    // A launcher that runs too long is killed and given 10 s, so that its status and output can
    // still be read.
    if (!r.finished) {
        p->kill();
        p->waitForFinished(10000);
    }
    r.exitStatus = p->exitStatus();
    r.exitCode = p->exitCode();
    r.out = p->readAllStandardOutput();
    r.err = p->readAllStandardError();
    return r;
}

RunResult UserWorld::runLauncher(int timeoutMs) const
{
    QProcess *p = startLauncher();
    const RunResult r = finish(p, timeoutMs);
    // The process has no parent here, so it is deleted right after its result is taken.
    delete p;
    return r;
}

bool UserWorld::useOwnInstallation()
{
    Installation own;
    // The copy goes to <temp>/system. installation is replaced only when the copy succeeds.
    if (!copyInstallation(installation, tempPath() + QStringLiteral("/system"), &own))
        return false;
    installation = own;
    return true;
}

bool UserWorld::useSlowCopy()
{
    // 240 files of 64 KiB come to 15 MiB, spread over 15 folders.
    return useOwnInstallation() && installation.addPayload(240, 64 * 1024);
}

bool UserWorld::openToOthers()
{
    // Mode 0755 lets other users pass through the temporary folder to the home folder and the
    // copied installation. The copy is made only after the chmod succeeds.
    return ::chmod(QFile::encodeName(tempPath()).constData(), 0755) == 0 && useOwnInstallation();
}

bool UserWorld::installForOthers()
{
    // The first installation is done as the current user.
    if (!openToOthers() || !installFirst())
        return false;
    killClientsUnder(tempPath());
    // Without the pid file, the next run, by another user, knows nothing of the ended client.
    return QFile::remove(pidFile());
}

void UserWorld::runAsNobody()
{
    // Later launches go through kAsNobody, while XDG_RUNTIME_DIR is removed because that folder
    // belongs to the current user.
    commandPrefix = kAsNobody;
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
}

bool UserWorld::installFirst(OldClient client)
{
    // The saved environment is restored before the result is checked, so TARNWELL_UI_IGNORE_TERM
    // reaches only this first run, whether it succeeds or not.
    const QProcessEnvironment saved = env;
    if (client == OldClient::IgnoresTerm)
        env.insert(QStringLiteral("TARNWELL_UI_IGNORE_TERM"), QStringLiteral("1"));
    const RunResult r = runLauncher();
    env = saved;
    if (!r.ok()) {
        qWarning("first installation: %s", qPrintable(r.describe()));
        return false;
    }
    pid_t pid = -1;
    if (!waitForSingleClient(appDir(), 20000, &pid)) {
        qWarning("first installation: not exactly one client UI runs");
        return false;
    }
    // The next run finds the client only through its pid file.
    QDeadlineTimer deadline(20000);
    // Waits until the pid file names the very client found above. A missing or partly written file
    // reads as -1 and keeps the wait going.
    while (readPidFile(pidFile()) != pid) {
        if (deadline.hasExpired()) {
            qWarning("first installation: the client UI wrote no pid file");
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

bool UserWorld::makeCopyOlder() const
{
    const QString info = appDir() + QStringLiteral("/INFO");
    const int build = readInfoBuild(info);
    // The build must be positive: 57 becomes 56. A missing record (-1) or build 0 makes it fail.
    return build > 0 && writeInfo(info, build - 1);
}

std::optional<pid_t> UserWorld::prepareUpgrade(OldClient client)
{
    if (!installFirst(client))
        return std::nullopt;
    // installFirst has just confirmed that this pid file names the running client.
    const pid_t oldClient = readPidFile(pidFile());
    if (!makeCopyOlder()) {
        qWarning("the copy's version record could not be made older");
        return std::nullopt;
    }
    return oldClient;
}

QString UserWorld::packageMismatch() const
{
    return describeDifference(treeManifest(installation.packageDir()), treeManifest(appDir()));
}

QStringList UserWorld::backups() const
{
    // Hidden and system entries are matched too. A folder that does not exist gives an empty list.
    return QDir(tarnwellDir())
        .entryList({ QStringLiteral("Tarnwell.app_tmp*") }, QDir::AllEntries | QDir::System | QDir::Hidden);
}

// ---------------------------------------------------------------------------------------------------

MapWatcher::MapWatcher(const QString &display)
{
    Display *dpy = XOpenDisplay(display.toLocal8Bit().constData());
    if (!dpy)
        return;
    // SubstructureNotifyMask on the root window reports MapNotify for its direct children, which
    // are the top-level windows. XSync makes sure the selection is in effect before the
    // constructor returns, so no later map is missed.
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);
    // connection is set only after success, so a failed open leaves isValid() false.
    connection = dpy;
}

MapWatcher::~MapWatcher()
{
    if (connection)
        XCloseDisplay(static_cast<Display *>(connection));
}

// The count adds up over the watcher's whole life: each call drains the event queue and adds the
// MapNotify events found. Without a connection it returns -1.
int MapWatcher::mapCount()
{
    auto *dpy = static_cast<Display *>(connection);
    if (!dpy)
        return -1;
    // The round trip makes sure that every event the server generated before now has arrived.
    XSync(dpy, False);
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == MapNotify)
            ++maps;
    }
    return maps;
}

bool setXftDpi(const QString &display, int dpi)
{
    Display *dpy = XOpenDisplay(display.toLocal8Bit().constData());
    if (!dpy)
        return false;
    // For example, dpi 144 gives "Xft.dpi:\t144\n". PropModeReplace overwrites any resources
    // already set.
    const QByteArray resources = "Xft.dpi:\t" + QByteArray::number(dpi) + "\n";
    const Atom manager = XInternAtom(dpy, "RESOURCE_MANAGER", False);
    XChangeProperty(dpy, DefaultRootWindow(dpy), manager, XA_STRING, 8, PropModeReplace,
        reinterpret_cast<const unsigned char *>(resources.constData()), resources.size());
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return true;
}

QString xTool(const QString &display, const QString &program, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(program, args);
    // A timeout of 30 s, a crash or a nonzero exit code gives a null string.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString();
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    // A success always returns a non-null string, even when the output is empty, so callers can
    // tell it apart from a failure.
    return out.isNull() ? QStringLiteral("") : out;
}

QStringList visibleWindows(const QString &display, const QString &title)
{
    QString pattern;
    for (const QChar c : title) {
        // Regex metacharacters are escaped so that the title is matched literally: "a.b" is
        // searched as "^a\.b$".
        if (QStringLiteral(".[](){}*+?|^$\\").contains(c))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    const QString ids = xTool(display, QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
            QLatin1Char('^') + pattern + QLatin1Char('$') });
    QStringList matching;
    // xdotool matches without regard to case; the title must match exactly.
    for (const QString &id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (xTool(display, QStringLiteral("xdotool"), { QStringLiteral("getwindowname"), id }) == title)
            matching << id;
    }
    return matching;
}

QString waitForWindow(const QString &display, const QString &title, QProcess *launcher, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Polls every 50 ms. An empty string means the launcher has ended or the deadline has passed.
    // A null launcher leaves only the deadline to stop the wait.
    while (!deadline.hasExpired()) {
        const QStringList ids = visibleWindows(display, title);
        if (!ids.isEmpty())
            return ids.first();
        if (launcher && launcher->state() == QProcess::NotRunning)
            return QString();
        QThread::msleep(50);
    }
    return QString();
}

int windowWidth(const QString &display, const QString &id)
{
    // Reads the "Width: 640" line of xwininfo's report as 640. A failed xTool call returns null,
    // which matches nothing and gives -1.
    const QString info = xTool(display, QStringLiteral("xwininfo"), { QStringLiteral("-id"), id });
    const QRegularExpressionMatch m = QRegularExpression(
        QStringLiteral("^\\s*Width:\\s*(\\d+)\\s*$"), QRegularExpression::MultilineOption)
                                          .match(info);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// ---------------------------------------------------------------------------------------------------

bool Fixture::setUpInstallation()
{
    ::umask(022);
    installation = installationUnderTest();
    if (!QFile::exists(installation.launcher())) {
        qWarning("%s is missing", qPrintable(installation.launcher()));
        return false;
    }
    // The reaper starts only after the installation has been found, and before any X server
    // starts.
    OrphanReaper::start();
    return true;
}

bool Fixture::setUpWithX()
{
    if (!setUpInstallation())
        return false;
    QString error;
    if (!x.start(&error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

UserWorld &Fixture::newWorld(const QString &display, const QString &homeName)
{
    // The previous world's clients are killed and the world destroyed first. The returned
    // reference stays valid until the next newWorld or cleanup.
    cleanup();
    currentWorld = std::make_unique<UserWorld>(display, installation, homeName);
    return *currentWorld;
}

std::optional<SlowUpgrade> Fixture::startSlowUpgrade(const QString &display)
{
    UserWorld &user = newWorld(display);
    if (!user.isValid()) {
        qWarning("no world for the test");
        return std::nullopt;
    }
    // The old client ignores SIGTERM, so the launcher started below keeps its window up while it
    // waits for that client.
    const std::optional<pid_t> oldClient = user.prepareUpgrade(OldClient::IgnoresTerm);
    if (!oldClient)
        return std::nullopt;
    // The manifest of the copy is taken before the launcher starts, so tests can compare against
    // the old copy.
    SlowUpgrade upgrade { user, treeManifest(user.appDir()), *oldClient, nullptr, QString() };
    upgrade.launcher.reset(user.startLauncher());
    upgrade.window = waitForWindow(display, kWindowTitle, upgrade.launcher.get(), 30000);
    // Returning here destroys the upgrade, and its unique_ptr deletes the QProcess, which kills a
    // launcher that is still running.
    if (upgrade.window.isEmpty()) {
        qWarning("no window titled '%s' appeared", qPrintable(kWindowTitle));
        return std::nullopt;
    }
    return upgrade;
}

void Fixture::cleanup()
{
    // Clients are found by an executable path under the temporary folder, so they are killed
    // before the world and that folder are destroyed.
    if (currentWorld)
        killClientsUnder(currentWorld->tempPath());
    currentWorld.reset();
}

}  // namespace e2e
