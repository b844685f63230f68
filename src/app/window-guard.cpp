#include "app/window-guard.h"

#include "app/qt-messages.h"
#include "app/supervisor.h"
#include "support/debug-log.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace WindowGuard {

namespace {

constexpr auto &kCategory = LogCategory::kLauncher;

enum class Phase { StartingUp, Serving, ServiceDone, Ended };

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::StartingUp;
    pthread_t guiThread {};
};

// Never destroyed: the watches and the exit handler use it while the process ends.
State &state()
{
    static State *const shared = new State;
    return *shared;
}

void enter(Phase phase)
{
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.phase = phase;
    }
    s.changed.notify_all();
}

// Whether the state reached what is awaited within the patience time.
template <typename Awaited> bool waitPatiently(std::unique_lock<std::mutex> &lock, Awaited awaited)
{
    return state().changed.wait_for(lock, std::chrono::seconds(kPatienceSeconds), awaited);
}

// Called with the state's mutex held, and ends the process with it held, so that of a watch and
// the exit handler that happen to meet only the first one logs.
[[noreturn]] void endWithoutWindow(const QByteArray &what)
{
    LOG_WARNING(kCategory, "%s: the run ended without a window", what.constData());
    ::_exit(0);
}

// The run's work goes on while the GUI thread waits here; once it is done, the process ends as a
// finished run does, with the window simply gone.
void finishOnGuiThread(const QByteArray &what)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.phase == Phase::StartingUp || s.phase == Phase::Ended
        || !pthread_equal(pthread_self(), s.guiThread))
        return;
    s.changed.wait(lock, [&s] { return s.phase != Phase::Serving; });
    endWithoutWindow(what);
}

// Qt's xcb plug-in calls exit(1) on the GUI thread when the X connection breaks. The handler is
// registered when the worker is given its work, after everything that start-up builds, so that all
// of it is still there while the worker finishes.
void onExit(int status, void *)
{
    QByteArray what = "the display was lost (Qt ended the process with status " + QByteArray::number(status);
    const QByteArray qtSaid = lastQtMessageClause();
    if (!qtSaid.isEmpty())
        what += "; " + qtSaid;
    finishOnGuiThread(what + ")");
}

void *watchStartUpThread(void *)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!waitPatiently(lock, [&s] { return s.phase != Phase::StartingUp; }))
        ::_exit(kDisplayNotAnswering);
    return nullptr;
}

void *watchClosingThread(void *)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!waitPatiently(lock, [&s] { return s.phase == Phase::Ended; }))
        endWithoutWindow(
            "the display did not answer for " + QByteArray::number(kPatienceSeconds) + " s after the run");
    return nullptr;
}

// Without a thread there is no watch; the run goes on as it would without one.
void startDetached(void *(*watch)(void *))
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return;
    pthread_t thread;
    if (pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) != 0
        || pthread_create(&thread, &attributes, watch, nullptr) != 0)
        LOG_ERROR(kCategory, "no thread to watch the display");
    pthread_attr_destroy(&attributes);
}

}  // namespace

void watchStartUp()
{
    startDetached(watchStartUpThread);
}

void arm()
{
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.guiThread = pthread_self();
        s.phase = Phase::Serving;
    }
    s.changed.notify_all();
    if (::on_exit(onExit, nullptr) != 0)
        LOG_ERROR(kCategory, "no exit handler to keep the run going when the display is lost");
}

void serviceDone()
{
    enter(Phase::ServiceDone);
    startDetached(watchClosingThread);
}

void runEnded()
{
    enter(Phase::Ended);
}

void fatalMessage()
{
    finishOnGuiThread("the window failed (" + lastQtMessageClause() + ")");
}

}  // namespace WindowGuard
