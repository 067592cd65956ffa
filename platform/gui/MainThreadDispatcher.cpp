/*
 * Lets a thread sleep until a caller's condition holds, and keeps the process-wide dispatcher
 * pointer. Both waits repeat the same steps: read the change generation, ask done(), check the
 * deadline, then sleep until the generation moves. On the main thread WaitPumping also runs queued
 * work before asking. NotifyChanged moves the generation, which ends the sleep in either wait.
 */
#include "platform/gui/MainThreadDispatcher.h"

#include "platform/gui/RunLoopDispatcher.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qel::platform::gui {

namespace {
std::atomic<MainThreadDispatcher*> installed{nullptr};

MainThreadDispatcher& DefaultDispatcher()
{
    static RunLoopDispatcher fallback;
    return fallback;
}

// One process-wide change counter. A waiter reads the generation before it checks its
// condition and sleeps only while the generation is unchanged, so a change between the check
// and the sleep is seen.
class ChangeSignal {
public:
    std::uint64_t Generation()
    {
        std::lock_guard l(FLock);
        return FGeneration;
    }
    void Changed()
    {
        bool anyone;
        {
            // Waiters register under this same lock. One that comes later finds the generation
            // already moved, so skipping the notify when the count is zero loses nobody.
            std::lock_guard l(FLock);
            ++FGeneration;
            anyone = FWaiters > 0;
        }
        if (anyone)
            FChanged.notify_all();
    }
    void WaitPast(std::uint64_t seen, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock l(FLock);
        ++FWaiters;
        FChanged.wait_until(l, deadline, [&] { return FGeneration != seen; });
        --FWaiters;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::uint64_t FGeneration = 0;
    int FWaiters = 0;
};

// Never destroyed: detached threads may still notify while the program exits.
ChangeSignal& Changes()
{
    static auto* signal = new ChangeSignal;
    return *signal;
}
} // namespace

bool MainThreadDispatcher::WaitPumping(const std::function<bool()>& done,
                                       std::chrono::steady_clock::time_point deadline)
{
    if (!IsMainThread())
        return WaitUntil(done, deadline);
    for (;;) {
        // Read before the queue is pumped: if a procedure run below changes something, the
        // generation has moved past seen and the loop asks done() again without sleeping.
        const auto seen = Changes().Generation();
        ProcessPending();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Changes().WaitPast(seen, deadline);
    }
}

bool MainThreadDispatcher::WaitUntil(const std::function<bool()>& done,
                                     std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto seen = Changes().Generation();
        if (done())
            return true;
        // Checked after done(), so a deadline already past still gets one real answer.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Changes().WaitPast(seen, deadline);
    }
}

void MainThreadDispatcher::NotifyChanged()
{
    Changes().Changed();
}

MainThreadDispatcher& MainDispatcher()
{
    if (auto* d = installed.load())
        return *d;
    return DefaultDispatcher();
}

void SetMainDispatcher(MainThreadDispatcher* dispatcher)
{
    installed.store(dispatcher);
}

} // namespace qel::platform::gui
