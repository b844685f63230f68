#pragma once

#include "support/unique-fd.h"

#include <string>
#include <vector>

#include <sys/types.h>

// Finding, signalling and waiting for the client UI's process, for stopping it before an upgrade.

// Reads a pid as the client UI records it: a plain positive decimal within the pid range.
bool ParsePid(const std::string &text, pid_t &pid);

enum class ProcessKind { ClientUI, Other, Gone };
// What runs under pid, asked of /proc; seen gets the executable or command name for the log.
ProcessKind IdentifyProcess(pid_t pid, const std::string &clientName, std::string &seen);
// The real user id of the process, asked of /proc; false when /proc does not tell.
bool ProcessOwner(pid_t pid, uid_t &uid);

// One process to signal and wait for. With a process descriptor (where the kernel has them) the
// process is pinned when the handle is made, so no later signal reaches another process that took
// over its number, and a wait ends as soon as the process does.
class ProcessHandle
{
public:
    enum class Descriptor { WhereAvailable, None };
    explicit ProcessHandle(pid_t pid, Descriptor descriptor = Descriptor::WhereAvailable);

    // Whether the process was gone already when the handle was made.
    bool Gone() const { return gone; }
    bool HasDescriptor() const { return fd.valid(); }
    pid_t Pid() const { return pid; }
    // Whether the process has ended; a zombie counts.
    bool Ended();
    // Whether the process has ended (a zombie counts) within timeoutMs.
    bool WaitForEnd(int timeoutMs);
    // One pause of the wait for the end, about a second, shorter when the process ends. true when
    // it was waited for on the descriptor, false when it slept.
    bool Pause();
    // 0, or -1 with errno set as kill(2) sets it.
    int Signal(int sig);

private:
    pid_t pid;
    UniqueFd fd;
    bool gone = false;
};

// How a stop went.
struct StopReport {
    // Pauses spent on the descriptor, and those slept without one.
    int polledPauses = 0;
    int sleptPauses = 0;
    bool killed = false;
};

// SIGTERM, up to checks checks with a pause between them, then SIGKILL and a wait of up to
// killWaitMs for the end. A failed SIGTERM and a process that outlives the wait are logged.
StopReport StopProcess(ProcessHandle &process, int checks, int killWaitMs);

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
ScriptOutcome RunScript(const std::string &program, const std::vector<std::string> &arguments, int timeoutMs);
