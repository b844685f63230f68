#pragma once

// Keeps a display that is lost, or stops answering, from ending or holding a run whose work is
// under way: the installation is finished (or rolled back) and the client started all the same,
// and the process then ends with status 0 and one WARNING. Only the launcher's main arms it.
namespace WindowGuard {

// How long the display may hold the start-up, and the end of the run, before the process goes on
// without it.
constexpr int kPatienceSeconds = 10;

// In a run that a supervisor will repeat without a window: should the worker not have been given
// its work within the patience time (a display that accepts the connection and never answers holds
// the application object's construction), the process ends at once with the supervisor's status
// for a display that does not answer. Nothing has been done at that point.
void watchStartUp();
// On the GUI thread, right before the worker is given its work. From now on an exit() or a fatal
// Qt message on the GUI thread waits for the worker's sequence instead of cutting it short.
void arm();
// On the worker thread, once all its work has ended (old copies freed too): the window has the
// patience time to close.
void serviceDone();
// After the application object is gone: the process ends the normal way.
void runEnded();

// From the Qt message handler, before Qt aborts on a fatal message.
void fatalMessage();

}  // namespace WindowGuard
