#include "platform/core/WorkerPool.h"

namespace qel::platform::core {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t maxQueued)
    : FMaxThreads(maxThreads > 0 ? maxThreads : 1), FMaxQueued(maxQueued)
{
}

WorkerPool::~WorkerPool()
{
    Stop();
}

bool WorkerPool::Submit(std::function<void()> job)
{
    {
        std::lock_guard l(FLock);
        if (FStopping || FJobs.size() >= FMaxQueued)
            return false;
        FJobs.push_back(std::move(job));
        // A new thread only when every one there is busy with an earlier job.
        if (FIdle < FJobs.size() && FThreads.size() < FMaxThreads)
            FThreads.emplace_back([this] { Run(); });
    }
    FWork.notify_one();
    return true;
}

void WorkerPool::Run()
{
    std::unique_lock l(FLock);
    for (;;) {
        ++FIdle;
        FWork.wait(l, [this] { return FStopping || !FJobs.empty(); });
        --FIdle;
        if (FStopping)
            return;
        auto job = std::move(FJobs.front());
        FJobs.pop_front();
        l.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; one that escapes must not end the worker.
        }
        l.lock();
    }
}

void WorkerPool::Stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard l(FLock);
        FStopping = true;
        FJobs.clear();
        threads.swap(FThreads);
    }
    FWork.notify_all();
    for (auto& t : threads)
        if (t.joinable())
            t.join();
}

std::size_t WorkerPool::Threads() const
{
    std::lock_guard l(FLock);
    return FThreads.size();
}

} // namespace qel::platform::core
