/*
 * Keeps procedures in a mutex-guarded list that the main thread swaps out and runs in batches.
 * Queue fills the list and wakes the loop; Synchronize queues a wrapper and blocks on a future
 * until that wrapper has run. Run and RunFor alternate WaitForWork with ProcessPending until Quit
 * or the time limit.
 */
#include "platform/gui/RunLoopDispatcher.h"

#include "platform/core/BlockingWait.h"

#include <exception>
#include <future>

namespace qel::platform::gui {

RunLoopDispatcher::RunLoopDispatcher() : FMainThread(std::this_thread::get_id()) {}

void RunLoopDispatcher::Queue(Procedure fn)
{
    {
        std::lock_guard l(FMutex);
        FPending.push_back(std::move(fn));
    }
    // Two sleepers are possible: Run or RunFor waits on FWake, while WaitPumping waits on the
    // change counter.
    FWake.notify_all();
    NotifyChanged();
}

void RunLoopDispatcher::Synchronize(Procedure fn)
{
    if (IsMainThread()) {
        fn();
        return;
    }
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    Queue([fn = std::move(fn), done] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    core::BeforeBlockingWait();
    finished.get();
}

bool RunLoopDispatcher::IsMainThread() const
{
    std::lock_guard l(FMutex);
    return std::this_thread::get_id() == FMainThread;
}

void RunLoopDispatcher::ProcessPending()
{
    std::vector<Procedure> work;
    {
        std::lock_guard l(FMutex);
        // Procedures run without the lock, so they may call Queue themselves; what they add waits
        // for the next pass.
        work.swap(FPending);
    }
    for (auto& fn : work) {
        // A queued procedure has nobody to report to; it must not end the loop.
        try {
            fn();
        } catch (...) {
        }
    }
}

bool RunLoopDispatcher::WaitForWork(std::chrono::steady_clock::time_point until)
{
    std::unique_lock l(FMutex);
    FWake.wait_until(l, until, [this] { return FQuit || !FPending.empty(); });
    // A plain time-out also returns true, so the hour in Run only leads to an empty pass.
    return !FQuit;
}

void RunLoopDispatcher::Run()
{
    while (WaitForWork(std::chrono::steady_clock::now() + std::chrono::hours(1)))
        ProcessPending();
    // Quit ends the loop even with work pending; this last pass runs it.
    ProcessPending();
}

void RunLoopDispatcher::RunFor(std::chrono::milliseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until && WaitForWork(until))
        ProcessPending();
    ProcessPending();
}

void RunLoopDispatcher::Quit()
{
    {
        std::lock_guard l(FMutex);
        FQuit = true;
    }
    FWake.notify_all();
}

bool RunLoopDispatcher::QuitRequested() const
{
    std::lock_guard l(FMutex);
    return FQuit;
}

void RunLoopDispatcher::AdoptCurrentThread()
{
    std::lock_guard l(FMutex);
    FMainThread = std::this_thread::get_id();
}

} // namespace qel::platform::gui
