#include "platform/net/EventLoop.h"

#include "platform/core/PassEnd.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qel::platform::net {

namespace {

constexpr int kEventsPerWait = 64;

thread_local bool tOnLoop = false;

[[noreturn]] void Fail(const char* call)
{
    const int code = errno;
    throw SocketError(SocketError::General, code, std::string(call) + ": " + std::strerror(code));
}

// The descriptor and the serial of its watch travel in the event, so an event for a watch that
// was removed (and perhaps made again for a new descriptor of the same number) is recognised.
std::uint64_t EventData(int fd, std::uint64_t serial)
{
    return (serial << 32) | static_cast<std::uint32_t>(fd);
}

} // namespace

EventLoop::EventLoop() : FEpoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (!FEpoll)
        Fail("epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0; // serial 0: the wake event
    if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, FWake.Handle(), &event) != 0)
        Fail("epoll_ctl");
}

EventLoop::~EventLoop() = default;

void EventLoop::Add(int fd, std::uint32_t events, ReadyHandler handler)
{
    if (FWatched.contains(fd)) {
        errno = EEXIST;
        Fail("epoll_ctl");
    }
    std::uint64_t serial = FNextSerial++ & 0xffffffffu;
    if (serial == 0) // the wake event's
        serial = FNextSerial++ & 0xffffffffu;
    epoll_event event{};
    event.events = events;
    event.data.u64 = EventData(fd, serial);
    if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, fd, &event) != 0)
        Fail("epoll_ctl");
    FWatched[fd] = Watch{serial, std::make_shared<ReadyHandler>(std::move(handler))};
}

void EventLoop::Modify(int fd, std::uint32_t events)
{
    const auto at = FWatched.find(fd);
    if (at == FWatched.end())
        return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = EventData(fd, at->second.Serial);
    if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_MOD, fd, &event) != 0)
        Fail("epoll_ctl");
}

void EventLoop::Remove(int fd)
{
    if (FWatched.erase(fd) == 0)
        return;
    ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::AddTimer(Clock::time_point at, std::function<void()> task)
{
    const TimerId id = FNextTimer++;
    FTimers.emplace(std::pair(at, id), std::move(task));
    FTimerDue.emplace(id, at);
    return id;
}

void EventLoop::CancelTimer(TimerId id)
{
    const auto at = FTimerDue.find(id);
    if (at == FTimerDue.end())
        return;
    FTimers.erase(std::pair(at->second, id));
    FTimerDue.erase(at);
}

void EventLoop::PostTimer(Clock::time_point at, std::function<void()> task)
{
    if (OnLoopThread()) {
        AddTimer(at, std::move(task));
        return;
    }
    Post([this, at, task = std::move(task)]() mutable { AddTimer(at, std::move(task)); });
}

bool EventLoop::OnAnyLoopThread()
{
    return tOnLoop;
}

void EventLoop::Post(std::function<void()> task)
{
    bool first = false;
    {
        std::lock_guard lock(FPostLock);
        first = FPosted.empty();
        FPosted.push_back(std::move(task));
    }
    // The loop's own thread looks at posted tasks before it waits again, and one signal brings
    // the loop to all tasks posted before it takes them (it drains the signal first).
    if (first && !OnLoopThread())
        FWake.Signal();
}

void EventLoop::Stop()
{
    FStopping = true;
    FWake.Signal();
}

void EventLoop::Run(std::chrono::milliseconds tick)
{
    FThread = std::this_thread::get_id();
    tOnLoop = true;
    const core::PassRunner passes;
    std::array<epoll_event, kEventsPerWait> events{};
    while (!FStopping.load()) {
        const int n = ::epoll_wait(FEpoll.Get(), events.data(), kEventsPerWait, WaitMilliseconds(tick));
        if (n < 0 && errno != EINTR)
            Fail("epoll_wait");
        for (int i = 0; i < n; ++i)
            Dispatch(events[static_cast<std::size_t>(i)].data.u64, events[static_cast<std::size_t>(i)].events);
        RunPosted();
        RunDueTimers();
        core::EndPass();
    }
    tOnLoop = false;
    FThread = std::thread::id{};
}

int EventLoop::WaitMilliseconds(std::chrono::milliseconds tick)
{
    {
        std::lock_guard lock(FPostLock);
        if (!FPosted.empty())
            return 0;
    }
    if (FTimers.empty())
        return static_cast<int>(tick.count());
    const auto until = FTimers.begin()->first.first - Clock::now();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until);
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, tick.count()));
}

void EventLoop::Dispatch(std::uint64_t data, std::uint32_t events)
{
    if ((data >> 32) == 0) {
        FWake.Drain();
        return;
    }
    const auto at = FWatched.find(static_cast<int>(static_cast<std::uint32_t>(data)));
    if (at == FWatched.end() || at->second.Serial != (data >> 32))
        return; // removed earlier in this batch
    // Held here, so the handler may remove its own watch.
    const auto handler = at->second.Handler;
    (*handler)(events);
}

void EventLoop::RunPosted()
{
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(FPostLock);
        tasks.swap(FPosted);
    }
    for (auto& task : tasks)
        task();
}

void EventLoop::RunDueTimers()
{
    // The ones due now; what they set or cancel takes effect from the next pass.
    std::vector<TimerId> due;
    const auto now = Clock::now();
    for (auto at = FTimers.begin(); at != FTimers.end() && at->first.first <= now; ++at)
        due.push_back(at->first.second);
    for (const TimerId id : due) {
        const auto at = FTimerDue.find(id);
        if (at == FTimerDue.end())
            continue; // cancelled by a timer before it
        const auto entry = FTimers.find(std::pair(at->second, id));
        auto task = std::move(entry->second);
        FTimers.erase(entry);
        FTimerDue.erase(at);
        task();
    }
}

} // namespace qel::platform::net
