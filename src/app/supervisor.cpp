#include "app/supervisor.h"

#include "app/qt-messages.h"
#include "app/window-guard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A logout or a stop of the user unit, an interrupt or a hang-up on a terminal: meant for the run,
// which is the child.
const int kForwarded[] = { SIGTERM, SIGINT, SIGHUP };

std::atomic<pid_t> runningChild { 0 };
std::atomic<int> lastForwarded { 0 };

void forward(int signal)
{
    const int saved = errno;
    lastForwarded.store(signal);
    const pid_t child = runningChild.load();
    if (child > 0)
        ::kill(child, signal);
    errno = saved;
}

// Signals that the run brings upon itself: an abort (Qt's fatal messages), a crash, a write to a
// display connection that broke. Any other signal was sent by somebody.
bool isBreakdown(int signal)
{
    switch (signal) {
    case SIGABRT:
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
    case SIGPIPE:
        return true;
    default:
        return false;
    }
}

// What the process was started with; the child gets it back at once, the parent after the wait.
struct Dispositions {
    struct sigaction forwarded[std::size(kForwarded)];
    struct sigaction childEnded;
    sigset_t mask;
};

// Blocked until the child's pid is known, so that none is lost in between.
void passSignalsOn(Dispositions &saved)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : kForwarded)
        sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved.mask);
    struct sigaction action {};
    action.sa_handler = forward;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kForwarded); ++i)
        sigaction(kForwarded[i], &action, &saved.forwarded[i]);
    // An ignored SIGCHLD would throw the child's status away.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGCHLD, &byDefault, &saved.childEnded);
}

void restore(const Dispositions &saved)
{
    for (size_t i = 0; i < std::size(kForwarded); ++i)
        sigaction(kForwarded[i], &saved.forwarded[i], nullptr);
    sigaction(SIGCHLD, &saved.childEnded, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr);
}

// The child's wait status, or -1 when it cannot be had. The child is first waited for without
// being reaped, so that no signal is passed on to its pid once the pid may belong to another process.
int waitForEnd(pid_t child)
{
    siginfo_t info {};
    (void)TEMP_FAILURE_RETRY(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    runningChild.store(0);
    int status = 0;
    const pid_t reaped = TEMP_FAILURE_RETRY(::waitpid(child, &status, 0));
    return reaped == child ? status : -1;
}

[[noreturn]] void endBySignal(int signal)
{
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// In the child: the work must stop with the parent, since whoever ends the launcher ends the parent.
[[nodiscard]] bool dieWithParent(pid_t parent)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return true;  // no worse than a launcher without a supervisor
    // A parent that ended before the request was made sends no signal any more.
    return ::getppid() == parent;
}

}  // namespace

Verdict judgeEnding(int waitStatus, int forwardedSignal)
{
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)
        return { Verdict::Exit, 0 };
    if (WIFSIGNALED(waitStatus) && !isBreakdown(WTERMSIG(waitStatus)))
        return { Verdict::Raise, WTERMSIG(waitStatus) };
    // Asked to end, the launcher ends, whatever the run made of the request.
    if (forwardedSignal != 0)
        return { Verdict::Raise, forwardedSignal };
    return { Verdict::RunAgain, 0 };
}

QByteArray describeEnding(int waitStatus)
{
    if (WIFEXITED(waitStatus)) {
        if (WEXITSTATUS(waitStatus) == kDisplayNotAnswering)
            return "found no display that answered within "
                + QByteArray::number(WindowGuard::kPatienceSeconds) + " s";
        return "ended with exit status " + QByteArray::number(WEXITSTATUS(waitStatus));
    }
    if (WIFSIGNALED(waitStatus)) {
        const char *name = sigabbrev_np(WTERMSIG(waitStatus));
        return "was ended by "
            + (name ? "SIG" + QByteArray(name) : "signal " + QByteArray::number(WTERMSIG(waitStatus)));
    }
    return "ended in a way that could not be learned";
}

Supervision superviseWindowedRun()
{
    Dispositions saved;
    passSignalsOn(saved);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        restore(saved);
        return {};
    }
    if (child == 0) {
        if (!dieWithParent(parent))
            ::_exit(EXIT_FAILURE);
        restore(saved);
        return { RunRole::WithWindow, QByteArray() };
    }

    runningChild.store(child);
    pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr);
    const int status = waitForEnd(child);
    restore(saved);
    const Verdict verdict = judgeEnding(status, lastForwarded.load());
    if (verdict.action == Verdict::Exit)
        std::exit(verdict.value);
    if (verdict.action == Verdict::Raise)
        endBySignal(verdict.value);
    QByteArray firstRun = describeEnding(status);
    // A display that never answered said nothing; whatever Qt said before is beside the point.
    const QByteArray qtSaid = lastQtMessageClause();
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == kDisplayNotAnswering) && !qtSaid.isEmpty())
        firstRun += " (" + qtSaid + ")";
    return { RunRole::Rerun, firstRun };
}
