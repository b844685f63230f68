#include "service/linux/linux-service.h"

#include "fileop/file-op.h"
#include "service/service-paths.h"
#include "support/debug-log.h"
#include "support/key-value-file.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kCategory[] = "service_debug";
const char kClientUIName[] = "ostrel-ui";
// A process stuck in an uninterruptible wait (a hung network file system) may never end; the
// installation goes on without it after this long.
const int kKillWaitMs = 3000;
// The longest pause between two checks whether the client UI has ended.
const int kPauseMs = 1000;

// atoi without its undefined behaviour on overflow: out-of-range numbers are clamped.
int buildNumber(const std::string &text)
{
    if (text.empty())
        return 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Only a plain positive decimal names one process: 0 and negative values address process groups
// (the launcher's own, or every process of the user), and anything else is not a pid at all.
bool parsePid(const std::string &text, pid_t &pid)
{
    if (text.empty() || text.size() > 10)
        return false;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > INT_MAX)
        return false;
    pid = static_cast<pid_t>(value);
    return true;
}

std::string baseName(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class ProcessKind { ClientUI, Other, Gone };

// Asks /proc what runs under pid; seen gets the executable or command name for the log.
ProcessKind identifyProcess(pid_t pid, std::string &seen)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    char target[PATH_MAX];
    const ssize_t length = readlink((proc + "/exe").c_str(), target, sizeof(target) - 1);
    if (length > 0) {
        seen.assign(target, static_cast<size_t>(length));
        if (baseName(seen) == kClientUIName)
            return ProcessKind::ClientUI;
    }
    // The executable link is hidden for processes of other users and missing for zombies; it names
    // the interpreter for a client UI written as a script, and ends in " (deleted)" once an upgrade
    // has replaced the file. The command name is readable in every case and carries the program's
    // or the script's name.
    std::ifstream comm(proc + "/comm");
    if (!comm)
        return ProcessKind::Gone;
    std::string name;
    std::getline(comm, name);
    if (name == kClientUIName)
        return ProcessKind::ClientUI;
    if (seen.empty())
        seen = name;
    return ProcessKind::Other;
}

// An ended process stays a zombie until its parent collects it, and signal 0 still finds a zombie.
// Where nothing collects the client UI promptly (a session whose init does not reap), the wait would
// otherwise take its full five seconds for a process that ended at once.
bool hasEnded(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The command name in parentheses may hold blanks and parentheses; the state follows the last ")".
    const std::string::size_type close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return false;
    const char state = line[close + 2];
    return state == 'Z' || state == 'X';
}

// Signals one process. Where the kernel offers process descriptors, the process is pinned when the
// handle is made, so no later signal can reach another process that took over its number.
class ProcessHandle
{
public:
    explicit ProcessHandle(pid_t pid)
        : pid(pid)
    {
#ifdef SYS_pidfd_open
        fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0 && errno == ESRCH)
            gone = true;
#endif
    }
    ~ProcessHandle()
    {
        if (fd >= 0)
            close(fd);
    }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    bool Gone() const
    {
        return gone;
    }

    // Whether the process has ended; a zombie counts.
    bool Ended()
    {
        return (Signal(0) != 0 && errno == ESRCH) || hasEnded(pid);
    }

    // Whether the process has ended (a zombie counts) within timeoutMs.
    bool WaitForEnd(int timeoutMs)
    {
        if (fd >= 0) {
            // A process descriptor turns readable once the process has ended.
            pollfd watched { fd, POLLIN, 0 };
            int ready;
            do {
                ready = poll(&watched, 1, timeoutMs);
            } while (ready < 0 && errno == EINTR);
            if (ready >= 0)
                return ready > 0;
        }
        for (int waited = 0;; waited += 10) {
            if (Ended())
                return true;
            if (waited >= timeoutMs)
                return false;
            const timespec pause { 0, 10 * 1000 * 1000 };
            nanosleep(&pause, nullptr);
        }
    }

    // One pause of the wait for the end, about a second. With a descriptor it ends as soon as the
    // process does, so a client UI that ends at once costs no idle second.
    void Pause()
    {
        if (fd >= 0) {
            pollfd watched { fd, POLLIN, 0 };
            int ready;
            do {
                ready = poll(&watched, 1, kPauseMs);
            } while (ready < 0 && errno == EINTR);
            if (ready >= 0)
                return;
        }
        sleep(1);
    }

    // 0, or -1 with errno set as kill(2) sets it.
    int Signal(int sig)
    {
#ifdef SYS_pidfd_send_signal
        if (fd >= 0)
            return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#endif
        return kill(pid, sig);
    }

private:
    pid_t pid;
    int fd = -1;
    bool gone = false;
};

}  // namespace

LinuxService::LinuxService()
{
    parameter = 10000;
    appPath = ServicePaths::userAppPath();
}

LinuxService::~LinuxService() = default;

bool LinuxService::IsClientInstalled()
{
    return access(ServicePaths::clientUIPath().c_str(), F_OK) == 0;
}

void LinuxService::TerminateClientUI()
{
    const std::string pidFile = ServicePaths::pidFile();
    if (!FSExists(pidFile)) {
        LOG_DEBUG(kCategory, "pid file '%s' does not exist, no need to terminate", pidFile.c_str());
        return;
    }

    KeyValueFile reader;
    reader.keep_quotes = false;
    if (reader.Load(pidFile) < 0) {
        LOG_NOTE(kCategory, "Failed to read pid file '%s', not exist ?", pidFile.c_str());
        return;
    }
    const std::string value = reader["pid"];
    if (value.empty())
        return;

    pid_t pid = 0;
    if (!parsePid(value, pid)) {
        LOG_NOTE(kCategory, "invalid pid '%s' in '%s', not signalling", value.c_str(), pidFile.c_str());
        return;
    }

    ProcessHandle process(pid);
    if (process.Gone())
        return;
    // The pid file outlives the client UI, and its number may since have gone to another program.
    std::string seen;
    const ProcessKind kind = identifyProcess(pid, seen);
    if (kind == ProcessKind::Gone) {
        // /proc knows nothing of a process that still takes signals: it is hidden or not mounted.
        // Without knowing what runs there, nothing is signalled.
        if (process.Signal(0) == 0)
            LOG_NOTE(kCategory, "cannot tell which program pid %d in '%s' is, not signalling",
                static_cast<int>(pid), pidFile.c_str());
        return;
    }
    if (kind == ProcessKind::Other) {
        LOG_NOTE(kCategory, "pid %d in '%s' belongs to '%s', not to the client UI, not signalling",
            static_cast<int>(pid), pidFile.c_str(), seen.c_str());
        return;
    }

    if (process.Signal(SIGTERM) != 0) {
        const int error = errno;
        if (error == ESRCH)
            return;
        LOG_ERROR(kCategory, "kill: %s (%d)", strerror(error), error);
    }
    for (int i = 0; i < 5; ++i) {
        if (process.Ended())
            return;
        process.Pause();
    }
    if (process.Signal(SIGKILL) != 0)
        return;
    // SIGKILL takes effect only once the process is next scheduled. Until then it still looks alive,
    // and a start script run right after the installation would take it for a running client UI and
    // start none.
    if (!process.WaitForEnd(kKillWaitMs))
        LOG_NOTE(kCategory, "pid %d has not ended %d ms after SIGKILL", static_cast<int>(pid), kKillWaitMs);
}

int LinuxService::UpgradePackage()
{
    if (IsClientInstalled()) {
        LOG_DEBUG(kCategory, "local appdata exist");
        TerminateClientUI();
    }
    return InstallWithBackup();
}

void LinuxService::StartClient()
{
    // Program and argument stay apart, so a home folder with blanks in its name still works.
    const QString script = QString::fromUtf8((appPath + "/package/start-stop").c_str());
    (void)QProcess::execute(script, QStringList { QStringLiteral("start") });
}

void LinuxService::LoadVersions()
{
    Service::ReadTargetVersion();
    Service::ReadSourceVersion();
    LOG_DEBUG(kCategory, "Source version: ('%s', '%s')", sourceVersion.build_version.c_str(),
        sourceVersion.icon_overlay_version.c_str());
    LOG_DEBUG(kCategory, "Target version: ('%s', '%s')", targetVersion.build_version.c_str(),
        targetVersion.icon_overlay_version.c_str());
}

bool LinuxService::NeedUpgrade()
{
    const int source = buildNumber(sourceVersion.build_version);
    const int target = buildNumber(targetVersion.build_version);
    LOG_DEBUG(kCategory, "source version = %d, target version = %d", source, target);
    bool upgrade = target > source;
    if (!IsClientInstalled())
        upgrade = true;
    return upgrade;
}
