#pragma once
// Jobs of one owner run on threads lent by a runner (a server's work threads), at most
// maxRunning at once and maxQueued waiting, without a thread of the owner's own. A thread that
// finishes a job takes the next waiting one before it goes back to the runner.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qel::platform::core {

class BoundedJobs : public std::enable_shared_from_this<BoundedJobs> {
public:
    // Runs the given work on some thread; false when none could take it.
    using Runner = std::function<bool(std::function<void()>)>;

    static std::shared_ptr<BoundedJobs> Create(Runner runner, std::size_t maxRunning, std::size_t maxQueued);

    // Runs the job or queues it; false when the queue is full, the jobs were stopped, or no
    // thread could be had. Never waits.
    bool Submit(std::function<void()> job);
    // Drops the waiting jobs and takes no more; never waits (only the first call counts).
    // whenIdle runs once no job runs any more: at once on the caller when none does, otherwise
    // on the thread that ends the last.
    void Stop(std::function<void()> whenIdle = {});
    std::size_t Running() const;
    std::size_t Queued() const;

private:
    BoundedJobs(Runner runner, std::size_t maxRunning, std::size_t maxQueued);
    // On a lent thread: the job, then those waiting, until none is left.
    void Drain(std::function<void()> job);

    const Runner FRunner;
    const std::size_t FMaxRunning;
    const std::size_t FMaxQueued;
    mutable std::mutex FLock;
    std::deque<std::function<void()>> FWaiting;
    std::size_t FRunning = 0;
    bool FStopped = false;
    std::function<void()> FWhenIdle;
};

} // namespace qel::platform::core
