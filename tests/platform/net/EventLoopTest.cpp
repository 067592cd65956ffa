#include "platform/net/EventLoop.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace qel::platform;
using namespace qel::platform::net;
using namespace std::chrono_literals;

namespace {

struct SocketPair {
    core::UniqueFd A, B;
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            A.Reset(fds[0]);
            B.Reset(fds[1]);
        }
    }
    void Send(const std::string& text) const { ASSERT_EQ(::write(B.Get(), text.data(), text.size()), ssize_t(text.size())); }
};

std::string Drain(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

} // namespace

TEST(EventLoop, ReadinessReachesTheHandlerOnTheLoopsThread)
{
    EventLoop loop;
    SocketPair pair;
    std::string heard;
    bool onLoop = false;
    loop.Add(pair.A.Get(), EPOLLIN, [&](std::uint32_t events) {
        EXPECT_TRUE(events & EPOLLIN);
        onLoop = loop.OnLoopThread();
        heard += Drain(pair.A.Get());
        if (heard == "hello")
            loop.Stop();
    });
    std::thread runner([&] { loop.Run(60s); });
    pair.Send("hel");
    std::this_thread::sleep_for(10ms);
    pair.Send("lo");
    runner.join();
    EXPECT_EQ(heard, "hello");
    EXPECT_TRUE(onLoop);
    EXPECT_FALSE(loop.OnLoopThread());
}

TEST(EventLoop, AWatchRemovedInABatchHearsNothingMoreOfIt)
{
    EventLoop loop;
    SocketPair first, second;
    first.Send("x");
    second.Send("y"); // both ready in the same wait
    int calls = 0;
    loop.Add(first.A.Get(), EPOLLIN, [&](std::uint32_t) {
        ++calls;
        loop.Remove(second.A.Get());
        loop.Remove(first.A.Get()); // its own, while it runs
    });
    loop.Add(second.A.Get(), EPOLLIN, [&](std::uint32_t) {
        ++calls;
        loop.Remove(first.A.Get());
        loop.Remove(second.A.Get());
    });
    loop.AddTimer(EventLoop::Clock::now(), [&] { loop.Stop(); });
    loop.Run(60s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loop.WatchedCount(), 0u);
}

TEST(EventLoop, ADescriptorIsWatchedOnce)
{
    EventLoop loop;
    SocketPair pair;
    loop.Add(pair.A.Get(), EPOLLIN, [](std::uint32_t) {});
    EXPECT_THROW(loop.Add(pair.A.Get(), EPOLLIN, [](std::uint32_t) {}), SocketError);
    EXPECT_THROW(loop.Add(-1, EPOLLIN, [](std::uint32_t) {}), SocketError);
    loop.Remove(pair.A.Get());
    EXPECT_FALSE(loop.Watches(pair.A.Get()));
    loop.Add(pair.A.Get(), EPOLLOUT, [](std::uint32_t) {});
    EXPECT_TRUE(loop.Watches(pair.A.Get()));
}

TEST(EventLoop, ModifyTurnsWritabilityOnAndOff)
{
    EventLoop loop;
    SocketPair pair;
    int writable = 0;
    loop.Add(pair.A.Get(), EPOLLIN, [&](std::uint32_t events) {
        if (events & EPOLLOUT) {
            ++writable;
            loop.Modify(pair.A.Get(), EPOLLIN);
            loop.AddTimer(EventLoop::Clock::now() + 20ms, [&] { loop.Stop(); });
        }
    });
    loop.Post([&] { loop.Modify(pair.A.Get(), EPOLLIN | EPOLLOUT); });
    loop.Run(60s);
    EXPECT_EQ(writable, 1) << "level-triggered writability is heard until it is turned off";
}

TEST(EventLoop, TasksPostedFromOtherThreadsRunOnTheLoopInTheirOrder)
{
    EventLoop loop;
    constexpr int kEach = 2000;
    std::vector<int> seen[2];
    bool allOnLoop = true;
    int done = 0;
    std::thread runner([&] { loop.Run(60s); });
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                loop.Post([&, t, i] {
                    allOnLoop = allOnLoop && loop.OnLoopThread();
                    seen[t].push_back(i);
                    if (i == kEach - 1 && ++done == 2)
                        loop.Stop();
                });
        });
    for (auto& p : posters)
        p.join();
    runner.join();
    EXPECT_TRUE(allOnLoop);
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), std::size_t(kEach));
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(s[static_cast<std::size_t>(i)], i);
    }
}

TEST(EventLoop, TimersRunByDueTimeThenOrderSetAndCancelledOnesNever)
{
    EventLoop loop;
    std::string order;
    const auto now = EventLoop::Clock::now();
    loop.AddTimer(now + 30ms, [&] { order += "c"; });
    loop.AddTimer(now + 10ms, [&] { order += "a"; });
    loop.AddTimer(now + 10ms, [&] { order += "b"; });
    const auto cancelled = loop.AddTimer(now + 20ms, [&] { order += "X"; });
    loop.CancelTimer(cancelled);
    // Due together: the first cancels the second.
    EventLoop::TimerId later = 0;
    loop.AddTimer(now + 40ms, [&] {
        order += "d";
        loop.CancelTimer(later);
    });
    later = loop.AddTimer(now + 40ms, [&] { order += "Y"; });
    loop.AddTimer(now + 60ms, [&] { loop.Stop(); });
    loop.Run(60s);
    EXPECT_EQ(order, "abcd");
}

TEST(EventLoop, ATimerSetForNowFromATimerWaitsForTheNextPass)
{
    EventLoop loop;
    int runs = 0;
    std::function<void()> again = [&] {
        if (++runs < 100)
            loop.AddTimer(EventLoop::Clock::now() - 1s, again);
        else
            loop.Stop();
    };
    SocketPair pair;
    int readable = 0;
    pair.Send("x");
    loop.Add(pair.A.Get(), EPOLLIN, [&](std::uint32_t) { ++readable; });
    loop.AddTimer(EventLoop::Clock::now(), again);
    loop.Run(60s);
    EXPECT_EQ(runs, 100);
    EXPECT_GE(readable, 99) << "each pass also hands out readiness";
}

TEST(EventLoop, StopFromAnotherThreadEndsALongWait)
{
    EventLoop loop;
    std::thread runner([&] { loop.Run(std::chrono::hours(1)); });
    std::this_thread::sleep_for(20ms);
    loop.Stop();
    runner.join(); // hangs (and the test times out) when the wait is not woken
    SUCCEED();
}
