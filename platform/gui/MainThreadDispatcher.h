#pragma once
// Runs work on the program's main (GUI) thread.
#include <chrono>
#include <functional>
#include <memory>

namespace qel::platform::gui {

class MainThreadDispatcher {
public:
    using Procedure = std::function<void()>;
    virtual ~MainThreadDispatcher() = default;

    // Queues fn to the main thread and returns at once. Implementations call NotifyChanged()
    // after queuing, so a main thread inside WaitPumping runs it.
    virtual void Queue(Procedure fn) = 0;
    // Runs fn on the main thread: inline when called there, otherwise waits until it has run.
    // An exception thrown by fn is passed back to the caller.
    virtual void Synchronize(Procedure fn) = 0;
    virtual bool IsMainThread() const = 0;
    // Runs whatever is queued; only on the main thread.
    virtual void ProcessPending() = 0;

    // Waits until done() holds or the deadline passes; returns done()'s last answer. On the main
    // thread queued work keeps running meanwhile, so a worker waiting in Synchronize can finish.
    // The wait sleeps until NotifyChanged() is called (or work is queued), then asks done() again.
    bool WaitPumping(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
    // The same wait without running queued work, for threads known not to be the main thread
    // (it does not make the default dispatcher adopt the calling thread).
    static bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

    // Wakes every WaitPumping in the process. Call it after changing anything a waiter's done()
    // reads; a change made between a waiter's check and its sleep is not missed.
    static void NotifyChanged();
};

// The process-wide dispatcher. Until one is installed, a RunLoopDispatcher whose main thread
// is the first thread that asks is used.
MainThreadDispatcher& MainDispatcher();
// Installs a dispatcher (not owned); nullptr returns to the default one.
void SetMainDispatcher(MainThreadDispatcher* dispatcher);

} // namespace qel::platform::gui
