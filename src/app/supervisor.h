#pragma once

#include <QByteArray>

#include <sysexits.h>

// The window is optional, the run is not. Qt's platform plug-ins end the process when their display
// goes away (exit or _exit from inside the plug-in) and abort on a platform that cannot start, and
// no code of the launcher runs after that. So the run with a window goes on in a child process, and
// its parent, which does nothing but wait, runs the launcher once more without a window when the
// child ended in a way that nobody asked for. The rerun finds whatever the first run left, as after
// a kill: an interrupted installation is completed, and the client is started.

// Exit status of a run whose display did not answer while the application object was being made.
constexpr int kDisplayNotAnswering = EX_UNAVAILABLE;

// What the parent does once its child has ended.
struct Verdict {
    enum Action {
        Exit,      // with the child's exit status
        Raise,     // end by the same signal
        RunAgain,  // without a window
    };
    Action action;
    int value;  // exit status or signal
};

// From the child's wait status and the signal last passed on to it (0 for none): 0 ends the parent
// alike; a signal that somebody sent ends it by that signal; everything else (a non-zero exit, an
// abort, a crash) is mended by a run without a window, unless somebody asked the launcher to end.
Verdict judgeEnding(int waitStatus, int forwardedSignal);
// How the child ended, for the rerun's WARNING: "ended with exit status 1".
QByteArray describeEnding(int waitStatus);

enum class RunRole {
    Unsupervised,  // no child could be started: the run goes on in this process, window and all
    WithWindow,    // the child: the run with a window
    Rerun,         // the parent after its child failed: the run without a window
};

struct Supervision {
    RunRole role = RunRole::Unsupervised;
    // How the run with a window ended, with Qt's last message when there was one. Rerun only.
    QByteArray firstRun;
};

// Forks the run with a window off and waits for it. Returns at once in the child, and in the parent
// only when the child failed; otherwise the parent ends as its child did. Before the application
// object and any lock exist, in a process with one thread.
Supervision superviseWindowedRun();
