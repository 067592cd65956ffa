#include "platform/core/BoundedJobs.h"

#include <utility>

namespace qel::platform::core {

std::shared_ptr<BoundedJobs> BoundedJobs::Create(Runner runner, std::size_t maxRunning, std::size_t maxQueued)
{
    return std::shared_ptr<BoundedJobs>(new BoundedJobs(std::move(runner), maxRunning, maxQueued));
}

BoundedJobs::BoundedJobs(Runner runner, std::size_t maxRunning, std::size_t maxQueued)
    : FRunner(std::move(runner)), FMaxRunning(maxRunning > 0 ? maxRunning : 1), FMaxQueued(maxQueued)
{
}

bool BoundedJobs::Submit(std::function<void()> job)
{
    {
        std::lock_guard l(FLock);
        if (FStopped)
            return false;
        if (FRunning >= FMaxRunning) {
            if (FWaiting.size() >= FMaxQueued)
                return false;
            FWaiting.push_back(std::move(job));
            return true;
        }
        ++FRunning;
    }
    // The runner is asked outside the lock: it may start a thread.
    if (FRunner([self = shared_from_this(), job = std::move(job)]() mutable { self->Drain(std::move(job)); }))
        return true;
    std::function<void()> whenIdle;
    {
        std::lock_guard l(FLock);
        if (--FRunning == 0 && FStopped)
            whenIdle = std::exchange(FWhenIdle, nullptr);
    }
    if (whenIdle)
        whenIdle();
    return false;
}

void BoundedJobs::Drain(std::function<void()> job)
{
    for (;;) {
        try {
            job();
        } catch (...) {
            // A job reports its own failures; one that escapes must not end the others.
        }
        job = nullptr; // what it holds goes before the next one runs
        std::function<void()> whenIdle;
        {
            std::lock_guard l(FLock);
            if (!FStopped && !FWaiting.empty()) {
                job = std::move(FWaiting.front());
                FWaiting.pop_front();
                continue;
            }
            if (--FRunning == 0 && FStopped)
                whenIdle = std::exchange(FWhenIdle, nullptr);
        }
        if (whenIdle)
            whenIdle();
        return;
    }
}

void BoundedJobs::Stop(std::function<void()> whenIdle)
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard l(FLock);
        if (FStopped)
            return;
        FStopped = true;
        dropped.swap(FWaiting);
        if (FRunning > 0) {
            FWhenIdle = std::move(whenIdle);
            whenIdle = nullptr;
        }
    }
    dropped.clear(); // outside the lock: what the jobs held may take time to free
    if (whenIdle)
        whenIdle();
}

std::size_t BoundedJobs::Running() const
{
    std::lock_guard l(FLock);
    return FRunning;
}

std::size_t BoundedJobs::Queued() const
{
    std::lock_guard l(FLock);
    return FWaiting.size();
}

} // namespace qel::platform::core
