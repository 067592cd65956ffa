#pragma once
// Threads that run queued jobs: started on demand up to a bound, with a bounded queue, so work
// that may block (an application handler, a held poll) never holds up the thread that queues it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::platform::core {

class WorkerPool {
public:
    WorkerPool(std::size_t maxThreads, std::size_t maxQueued);
    // Stop().
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; false when the queue is full or the pool stopped.
    bool Submit(std::function<void()> job);
    // Drops jobs not yet started, waits for those running and joins the threads.
    void Stop();
    std::size_t Threads() const;

private:
    void Run();

    const std::size_t FMaxThreads;
    const std::size_t FMaxQueued;
    mutable std::mutex FLock;
    std::condition_variable FWork;
    std::deque<std::function<void()>> FJobs;
    std::vector<std::thread> FThreads;
    std::size_t FIdle = 0;
    bool FStopping = false;
};

} // namespace qel::platform::core
