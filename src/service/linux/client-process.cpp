#include "service/linux/client-process.h"

#include "fileop/file-op.h"
#include "support/debug-log.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char kCategory[] = "service_debug";
// The longest pause between two checks whether the process has ended.
constexpr int kPauseMs = 1000;

// An ended process stays a zombie until its parent collects it, and signal 0 still finds a zombie.
// Where nothing collects the client UI promptly (a session whose init does not reap), the wait would
// otherwise take its full five seconds for a process that ended at once.
bool isZombie(pid_t pid)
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

// 1 the descriptor turned readable (the process ended), 0 the time ran out, -1 poll failed.
int pollDescriptor(int fd, int timeoutMs)
{
    pollfd watched { fd, POLLIN, 0 };
    int ready;
    do {
        ready = poll(&watched, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

}  // namespace

// Only a plain positive decimal names one process: 0 and negative values address process groups
// (the launcher's own, or every process of the user), and anything else is not a pid at all.
bool ParsePid(const std::string &text, pid_t &pid)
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

ProcessKind IdentifyProcess(pid_t pid, const std::string &clientName, std::string &seen)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    char target[PATH_MAX];
    const ssize_t length = readlink((proc + "/exe").c_str(), target, sizeof(target) - 1);
    if (length > 0) {
        seen.assign(target, static_cast<size_t>(length));
        if (FSBaseName(seen) == clientName)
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
    if (name == clientName)
        return ProcessKind::ClientUI;
    if (seen.empty())
        seen = name;
    return ProcessKind::Other;
}

bool ProcessOwner(pid_t pid, uid_t &uid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // "Uid:" followed by the real, effective, saved and file system user ids.
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
        char *end = nullptr;
        const unsigned long value = std::strtoul(line.c_str() + 4, &end, 10);
        if (end == line.c_str() + 4)
            return false;
        uid = static_cast<uid_t>(value);
        return true;
    }
    return false;
}

ProcessHandle::ProcessHandle(pid_t pid, Descriptor descriptor)
    : pid(pid)
{
#ifdef SYS_pidfd_open
    if (descriptor == Descriptor::WhereAvailable) {
        fd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        if (!fd.valid() && errno == ESRCH)
            gone = true;
    }
#else
    (void)descriptor;
#endif
}

bool ProcessHandle::Ended()
{
    return (Signal(0) != 0 && errno == ESRCH) || isZombie(pid);
}

bool ProcessHandle::WaitForEnd(int timeoutMs)
{
    // A process descriptor turns readable once the process has ended.
    if (fd.valid()) {
        const int ready = pollDescriptor(fd.get(), timeoutMs);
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

bool ProcessHandle::Pause()
{
    // With a descriptor the pause ends as soon as the process does, so a client UI that ends at once
    // costs no idle second.
    if (fd.valid() && pollDescriptor(fd.get(), kPauseMs) >= 0)
        return true;
    sleep(1);
    return false;
}

int ProcessHandle::Signal(int sig)
{
#ifdef SYS_pidfd_send_signal
    if (fd.valid())
        return static_cast<int>(syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0));
#endif
    return kill(pid, sig);
}

StopReport StopProcess(ProcessHandle &process, int checks, int killWaitMs)
{
    StopReport report;
    if (process.Signal(SIGTERM) != 0) {
        const int error = errno;
        if (error == ESRCH)
            return report;
        LOG_ERROR(kCategory, "kill: %s (%d)", strerror(error), error);
    }
    for (int i = 0; i < checks; ++i) {
        if (process.Ended())
            return report;
        ++(process.Pause() ? report.polledPauses : report.sleptPauses);
    }
    if (process.Signal(SIGKILL) != 0)
        return report;
    report.killed = true;
    // SIGKILL takes effect only once the process is next scheduled. Until then it still looks alive,
    // and a start script run right after the installation would take it for a running client UI and
    // start none.
    if (!process.WaitForEnd(killWaitMs))
        LOG_NOTE(kCategory, "pid %d has not ended %d ms after SIGKILL", static_cast<int>(process.Pid()),
            killWaitMs);
    return report;
}

ScriptOutcome RunScript(const std::string &program, const std::vector<std::string> &arguments, int timeoutMs)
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
    if (!script.WaitForEnd(timeoutMs)) {
        outcome.run = ScriptRun::StillRunning;
        return outcome;
    }
    while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) { }
    outcome.run = ScriptRun::Ended;
    return outcome;
}
