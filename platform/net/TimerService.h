#pragma once
// Deadlines of one owner (a server's heartbeat, watchdog, delayed release...) kept in one sorted
// set. They fire on an event loop while one hosts them, otherwise on one thread of the service's
// own, which sleeps on a condition variable until the earliest deadline or a change. So any
// number of timers costs no thread under loops and one thread without them.
#include "platform/net/EventLoop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qel::platform::net {

class TimerService : public std::enable_shared_from_this<TimerService> {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    // Always owned by std::shared_ptr (the loops hold weak references). threadName names the
    // service's own thread (at most 15 bytes are kept).
    static std::shared_ptr<TimerService> Create(std::string threadName);
    explicit TimerService(std::string threadName) : FThreadName(std::move(threadName)) {}
    // Ends the service's thread; a task running on it finishes first.
    ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    // Any thread: task runs once, at `at` or soon after, on the host loop or the service's
    // thread. Tasks due at the same moment run in the order they were set.
    Id At(Clock::time_point at, std::function<void()> task);
    // Any thread, never waits: the task will not start. One already running goes on, so what
    // a task touches must outlive it by other means (a weak reference, a count).
    void Cancel(Id id);
    // Any thread: from now on deadlines fire on this loop's thread; nullptr moves them back to
    // the service's own thread. The loop must stay alive until it is replaced here.
    void HostOn(EventLoop* loop);
    // True while the service's own thread exists.
    bool HasThread() const;
    std::size_t Pending() const;

private:
    using Key = std::pair<Clock::time_point, Id>;

    void WakeHost(std::unique_lock<std::mutex>& lock, Clock::time_point at);
    void EnsureThread(std::unique_lock<std::mutex>& lock);
    std::thread TakeThread(std::unique_lock<std::mutex>& lock);
    void ThreadMain(std::uint64_t generation, std::shared_ptr<std::atomic<bool>> gone);
    // Removes the first task when it is due.
    std::function<void()> TakeDue(Clock::time_point now);
    void FireOnLoop(EventLoop* loop);
    static void RunTask(const std::function<void()>& task) noexcept;

    const std::string FThreadName;
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::map<Key, std::function<void()>> FDue;
    std::map<Id, Clock::time_point> FIndex;
    Id FNextId = 1;
    EventLoop* FLoop = nullptr;
    // The loop wakes at this time or earlier; max when no wake is pending.
    Clock::time_point FLoopWakeAt = Clock::time_point::max();
    std::thread FThread;
    // A thread whose generation is no longer this one ends.
    std::uint64_t FThreadGeneration = 0;
    // Set when the service is destroyed by a task on its own thread, which then lets go.
    const std::shared_ptr<std::atomic<bool>> FGone = std::make_shared<std::atomic<bool>>(false);
};

} // namespace qel::platform::net
