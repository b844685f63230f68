#include "service/linux/client-process.h"

#include "fileop/file-op.h"
#include "support/debug-log.h"
#include "support/small-file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr auto &kCategory = LogCategory::kService;

// A file of the process's folder in /proc; none once the process is gone (or /proc hides it).
std::optional<std::string> readProc(pid_t pid, const char *name)
{
    SmallFile file = readSmallFile("/proc/" + std::to_string(pid) + "/" + name);
    if (!file.ok())
        return std::nullopt;
    return std::move(file.content);
}

// An ended process stays a zombie until its parent collects it, and signal 0 still finds a zombie.
// Where nothing collects the client UI promptly (a session whose init does not reap), the wait would
// otherwise take its full five seconds for a process that ended at once.
bool isZombie(pid_t pid)
{
    const std::optional<std::string> stat = readProc(pid, "stat");
    if (!stat || stat->empty())
        return false;
    const std::string line = stat->substr(0, stat->find('\n'));
    // The command name in parentheses may hold blanks and parentheses; the state follows the last ")".
    const std::string::size_type close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return false;
    const char state = line[close + 2];
    return state == 'Z' || state == 'X';
}

// 1 the descriptor turned readable (the process ended), 0 the time ran out, -1 poll failed.
int pollDescriptor(int fd, int timeoutMs)
{
    pollfd watched { fd, POLLIN, 0 };
    const int ready = TEMP_FAILURE_RETRY(poll(&watched, 1, timeoutMs));
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

}  // namespace

// Only a plain positive decimal names one process: 0 and negative values address process groups
// (the launcher's own, or every process of the user), and anything else is not a pid at all.
std::optional<pid_t> parsePid(const std::string &text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > INT_MAX)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

ProcessIdentity identifyProcess(pid_t pid, const std::string &clientName)
{
    ProcessIdentity identity;
    char target[PATH_MAX];
    const ssize_t length
        = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
    if (length > 0) {
        identity.seen.assign(target, static_cast<size_t>(length));
        if (FSBaseName(identity.seen) == clientName) {
            identity.kind = ProcessKind::ClientUI;
            return identity;
        }
    }
    // The executable link is hidden for processes of other users and missing for zombies; it names
    // the interpreter for a client UI written as a script, and ends in " (deleted)" once an upgrade
    // has replaced the file. The command name is readable in every case and carries the program's
    // or the script's name.
    const std::optional<std::string> comm = readProc(pid, "comm");
    if (!comm)
        return identity;
    const std::string name = comm->substr(0, comm->find('\n'));
    if (name == clientName) {
        identity.kind = ProcessKind::ClientUI;
        return identity;
    }
    if (identity.seen.empty())
        identity.seen = name;
    identity.kind = ProcessKind::Other;
    return identity;
}

std::optional<uid_t> processOwner(pid_t pid)
{
    const std::optional<std::string> status = readProc(pid, "status");
    if (!status)
        return std::nullopt;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        // "Uid:" followed by the real, effective, saved and file system user ids.
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
        char *end = nullptr;
        const unsigned long value = std::strtoul(line.c_str() + 4, &end, 10);
        if (end == line.c_str() + 4)
            return std::nullopt;
        return static_cast<uid_t>(value);
    }
    return std::nullopt;
}

ProcessHandle::ProcessHandle(pid_t pid, Descriptor descriptor)
    : id(pid)
{
#ifdef SYS_pidfd_open
    if (descriptor == Descriptor::WhereAvailable) {
        fd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        if (!fd.valid() && errno == ESRCH)
            goneAtStart = true;
    }
#else
    (void)descriptor;
#endif
}

bool ProcessHandle::ended()
{
    return (signal(0) != 0 && errno == ESRCH) || isZombie(id);
}

bool ProcessHandle::waitForEnd(int timeoutMs)
{
    // A process descriptor turns readable once the process has ended.
    if (fd.valid()) {
        const int ready = pollDescriptor(fd.get(), timeoutMs);
        if (ready >= 0)
            return ready > 0;
    }
    for (int waited = 0;; waited += 10) {
        if (ended())
            return true;
        if (waited >= timeoutMs)
            return false;
        const timespec interval { 0, 10 * 1000 * 1000 };
        nanosleep(&interval, nullptr);
    }
}

ProcessHandle::Paused ProcessHandle::pause(int pauseMs)
{
    // With a descriptor the pause ends as soon as the process does, so a client UI that ends at once
    // costs no idle second.
    if (fd.valid() && pollDescriptor(fd.get(), pauseMs) >= 0)
        return Paused::OnDescriptor;
    const timespec interval { pauseMs / 1000, (pauseMs % 1000) * 1000L * 1000L };
    nanosleep(&interval, nullptr);
    return Paused::Asleep;
}

int ProcessHandle::signal(int sig)
{
#ifdef SYS_pidfd_send_signal
    if (fd.valid())
        return static_cast<int>(syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0));
#endif
    return kill(id, sig);
}

StopReport stopProcess(ProcessHandle &process, const StopPolicy &policy)
{
    StopReport report;
    if (process.signal(SIGTERM) != 0) {
        const int error = errno;
        if (error == ESRCH)
            return report;
        LOG_ERROR(kCategory, "kill: %s (%d)", strerror(error), error);
    }
    for (int i = 0; i < policy.termChecks; ++i) {
        if (process.ended())
            return report;
        ++(process.pause(policy.pauseMs) == ProcessHandle::Paused::OnDescriptor ? report.polledPauses
                                                                                : report.sleptPauses);
    }
    if (process.signal(SIGKILL) != 0)
        return report;
    report.killed = true;
    // SIGKILL takes effect only once the process is next scheduled. Until then it still looks alive,
    // and a start script run right after the installation would take it for a running client UI and
    // start none.
    if (!process.waitForEnd(policy.killWaitMs))
        LOG_NOTE(kCategory, "pid %d has not ended %d ms after SIGKILL", static_cast<int>(process.pid()),
            policy.killWaitMs);
    return report;
}

namespace {

// Whether the process runs the recorded client UI, as this user.
bool isOwnClientUI(ProcessHandle &process, const RecordedClient &client)
{
    const int pid = static_cast<int>(process.pid());
    const char *pidFile = client.pidFile.c_str();
    const ProcessIdentity identity = identifyProcess(process.pid(), client.program);
    if (identity.kind == ProcessKind::Gone) {
        // /proc knows nothing of a process that still takes signals: it is hidden or not mounted.
        // Without knowing what runs there, nothing is signalled.
        if (process.signal(0) == 0)
            LOG_NOTE(kCategory, "cannot tell which program pid %d in '%s' is, not signalling", pid, pidFile);
        return false;
    }
    if (identity.kind == ProcessKind::Other) {
        LOG_NOTE(kCategory, "pid %d in '%s' belongs to '%s', not to the client UI, not signalling", pid,
            pidFile, identity.seen.c_str());
        return false;
    }
    // On a shared machine the number may have gone to another user's client UI; that one is theirs
    // (and the signal, refused, would only cost the full wait).
    const std::optional<uid_t> owner = processOwner(process.pid());
    if (!owner) {
        LOG_NOTE(kCategory, "cannot tell whose process pid %d in '%s' is, not signalling", pid, pidFile);
        return false;
    }
    if (*owner != geteuid()) {
        LOG_NOTE(kCategory, "pid %d in '%s' belongs to another user (uid %u), not signalling", pid, pidFile,
            static_cast<unsigned>(*owner));
        return false;
    }
    return true;
}

}  // namespace

void stopClientUI(const RecordedClient &client, const StopPolicy &policy)
{
    ProcessHandle process(client.pid);
    if (process.gone() || !isOwnClientUI(process, client))
        return;
    (void)stopProcess(process, policy);
}

ScriptOutcome runScript(const std::string &program, const std::vector<std::string> &arguments, int timeoutMs)
{
    ScriptOutcome outcome;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A script that reads would otherwise wait on the terminal or on whatever the session gave.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    outcome.error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (outcome.error != 0)
        return outcome;

    ProcessHandle script(pid);
    if (!script.waitForEnd(timeoutMs)) {
        outcome.run = ScriptRun::StillRunning;
        return outcome;
    }
    (void)TEMP_FAILURE_RETRY(waitpid(pid, &outcome.status, 0));
    outcome.run = ScriptRun::Ended;
    return outcome;
}
