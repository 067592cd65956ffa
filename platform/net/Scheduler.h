#pragma once
// Runs each connection's work on a thread of its own: a new thread per connection, or threads kept in a pool.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qel::platform::net {

struct ThreadPoolSettings {
    int MaxThreads = 0; // busy threads at most; 0: no limit
    int PoolSize = 32;  // idle threads kept for the next connections
};

class Scheduler {
public:
    // Without a pool every task gets a fresh thread that ends with it.
    Scheduler() = default;
    explicit Scheduler(ThreadPoolSettings pool) : FPool(pool), FPooled(true) {}
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    bool IsPool() const { return FPooled; }
    void SetPool(ThreadPoolSettings pool);
    // False when the thread limit is reached; the task is then not run.
    bool Run(std::function<void()> task);
    std::size_t Busy() const;
    // Ends idle threads and joins every thread; tasks in hand must already be ending.
    void Shutdown();

private:
    struct Worker {
        std::thread Thread;
        bool Finished = false;
    };
    void WorkerLoop(Worker* self, std::function<void()> task);
    void JoinFinished(std::unique_lock<std::mutex>& l);
    bool TakeNext(std::unique_lock<std::mutex>& l, std::function<void()>& task);

    mutable std::mutex FLock;
    std::condition_variable FWork;
    std::list<Worker> FWorkers;
    std::deque<std::function<void()>> FQueue;
    ThreadPoolSettings FPool;
    bool FPooled = false;
    std::size_t FBusy = 0;
    std::size_t FIdle = 0;
    bool FStopping = false;
};

} // namespace qel::platform::net
