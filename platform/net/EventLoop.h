#pragma once
// One epoll event loop, run by one thread: descriptors with readiness handlers, timers, and
// tasks other threads post to it. Handlers, timers and tasks all run on the loop's thread, so
// what a loop owns needs no lock of its own.
#include "platform/core/UniqueFd.h"
#include "platform/net/Socket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::platform::net {

// Readiness as epoll reports it: EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLRDHUP bits.
using ReadyHandler = std::function<void(std::uint32_t events)>;

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;

    // Throws SocketError when epoll or the wake event cannot be made.
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // On the loop's thread, or before Run. events: EPOLLIN, EPOLLOUT, EPOLLET... A descriptor
    // is watched at most once; Remove before the descriptor is closed. A handler removed while
    // a batch of events is being handed out hears none of that batch's rest.
    void Add(int fd, std::uint32_t events, ReadyHandler handler);
    void Modify(int fd, std::uint32_t events);
    void Remove(int fd);
    // The descriptor is closed right after this, which ends its epoll watch without a call.
    void Forget(int fd) { FWatched.erase(fd); }
    bool Watches(int fd) const { return FWatched.contains(fd); }
    std::size_t WatchedCount() const { return FWatched.size(); }

    // On the loop's thread, or before Run. Timers due at the same moment run in the order they
    // were set.
    TimerId AddTimer(Clock::time_point at, std::function<void()> task);
    void CancelTimer(TimerId id);
    // From any thread: task runs on the loop's thread once `at` has come (dropped with the loop
    // when it ends first).
    void PostTimer(Clock::time_point at, std::function<void()> task);

    // From any thread: runs task on the loop's thread, in the order posted. Tasks posted after
    // Run has ended are dropped with the loop.
    void Post(std::function<void()> task);
    // From any thread: Run returns after the handlers of the current pass.
    void Stop();
    // Waits for events, timers and posted tasks until Stop; tick bounds each wait.
    void Run(std::chrono::milliseconds tick = std::chrono::milliseconds(1000));
    bool OnLoopThread() const { return FThread.load() == std::this_thread::get_id(); }
    // True on the thread of any running loop: code that may block must not run here.
    static bool OnAnyLoopThread();

private:
    struct Watch {
        std::uint64_t Serial = 0;
        std::shared_ptr<ReadyHandler> Handler;
    };
    int WaitMilliseconds(std::chrono::milliseconds tick);
    void Dispatch(std::uint64_t data, std::uint32_t events);
    void RunPosted();
    void RunDueTimers();

    core::UniqueFd FEpoll;
    WakeEvent FWake;
    std::unordered_map<int, Watch> FWatched;
    std::uint64_t FNextSerial = 1;
    std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> FTimers;
    std::map<TimerId, Clock::time_point> FTimerDue;
    TimerId FNextTimer = 1;
    std::mutex FPostLock;
    std::deque<std::function<void()>> FPosted;
    std::atomic<bool> FStopping{false};
    std::atomic<std::thread::id> FThread{};
};

} // namespace qel::platform::net
