#pragma once

#include "support/unique-fd.h"

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// Finding, signalling and waiting for the client UI's process, for stopping it before an upgrade,
// and running its start script.

// Reads a pid as the client UI records it: a plain positive decimal within the pid range.
[[nodiscard]] std::optional<pid_t> parsePid(const std::string &text);

enum class ProcessKind { ClientUI, Other, Gone };
struct ProcessIdentity {
    ProcessKind kind = ProcessKind::Gone;
    // The executable or command name, for the log.
    std::string seen;
};
// What runs under pid, asked of /proc.
[[nodiscard]] ProcessIdentity identifyProcess(pid_t pid, const std::string &clientName);
// The real user id of the process, asked of /proc; none when /proc does not tell.
[[nodiscard]] std::optional<uid_t> processOwner(pid_t pid);

// One process to signal and wait for. With a process descriptor (where the kernel has them) the
// process is pinned when the handle is made, so no later signal reaches another process that took
// over its number, and a wait ends as soon as the process does.
class ProcessHandle
{
public:
    enum class Descriptor { WhereAvailable, None };
    explicit ProcessHandle(pid_t pid, Descriptor descriptor = Descriptor::WhereAvailable);

    // Whether the process was gone already when the handle was made.
    bool gone() const { return goneAtStart; }
    bool hasDescriptor() const { return fd.valid(); }
    pid_t pid() const { return id; }
    // Whether the process has ended; a zombie counts.
    bool ended();
    // Whether the process has ended (a zombie counts) within timeoutMs.
    [[nodiscard]] bool waitForEnd(int timeoutMs);
    enum class Paused { OnDescriptor, Asleep };
    // One pause of the wait for the end, of pauseMs, shorter when the process ends on the way.
    Paused pause(int pauseMs);
    // 0, or -1 with errno set as kill(2) sets it.
    [[nodiscard]] int signal(int sig);

private:
    pid_t id;
    UniqueFd fd;
    bool goneAtStart = false;
};

// How a process is stopped: SIGTERM, up to termChecks checks whether it has ended with a pause of
// pauseMs between them, then SIGKILL and a wait of up to killWaitMs for the end.
struct StopPolicy {
    int termChecks;
    int pauseMs;
    int killWaitMs;
};
// The client UI's: five checks about a second apart give it time to save its state and end. After
// SIGKILL, a process stuck in an uninterruptible wait (a hung network file system) may never end; the
// installation goes on without it after three seconds.
constexpr StopPolicy kClientUIStop { 5, 1000, 3000 };

// How a stop went.
struct StopReport {
    // Pauses spent on the descriptor, and those slept without one.
    int polledPauses = 0;
    int sleptPauses = 0;
    bool killed = false;
};

// Stops the process as the policy says. A failed SIGTERM and a process that outlives the wait after
// SIGKILL are logged.
StopReport stopProcess(ProcessHandle &process, const StopPolicy &policy);

// The client UI as its pid file names it.
struct RecordedClient {
    pid_t pid;
    // The client UI's executable name, and the pid file (for the log).
    std::string program;
    std::string pidFile;
};
// Stops the recorded client UI, once it is sure that the pid runs that program as this user: the
// pid file outlives the client UI, and its number may since have gone to another program or to
// another user's client UI. Says at NOTE why when it signals nothing.
void stopClientUI(const RecordedClient &client, const StopPolicy &policy = kClientUIStop);

// How a start script run went.
enum class ScriptRun { Ended, StillRunning, NotStarted };
struct ScriptOutcome {
    ScriptRun run = ScriptRun::NotStarted;
    // NotStarted: why, as an errno value.
    int error = 0;
    // Ended: the wait status, as waitpid gives it.
    int status = 0;
};
// Runs program with its arguments, no shell, in the launcher's environment and with its standard
// output and error (standard input is /dev/null), and waits up to timeoutMs for it to end. A script
// still running then is left running: it may be about to start the client.
ScriptOutcome runScript(const std::string &program, const std::vector<std::string> &arguments, int timeoutMs);
