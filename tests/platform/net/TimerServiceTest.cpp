/*
 * Checks TimerService on a thread of its own and hosted on an EventLoop: firing order, cancelling,
 * moving between the two, and destruction while deadlines wait. Record hands out tasks that note
 * their name, with "@loop" added on a loop thread, and WaitFor blocks until enough of them ran.
 * RunningLoop provides the loop; tests that host a service on it take the service off again with
 * HostOn(nullptr) before the loop ends.
 */
#include "platform/net/TimerService.h"

#include "support/OpenDescriptors.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qel::platform::net;
using namespace std::chrono_literals;
using Clock = TimerService::Clock;

namespace {

// What ran, in order, and on which kind of thread.
struct Record {
    std::mutex Lock;
    std::condition_variable Grew;
    std::vector<std::string> Ran;

    // The task keeps a pointer to this record. Tests declare the record after the service, so it
    // is destroyed first, and by then its tasks must have run or been cancelled.
    std::function<void()> Task(std::string name)
    {
        return [this, name] {
            // Notified under the lock: the test may end, and the record go, once it is free.
            std::lock_guard l(Lock);
            Ran.push_back(name + (EventLoop::OnAnyLoopThread() ? "@loop" : ""));
            Grew.notify_all();
        };
    }
    std::vector<std::string> WaitFor(std::size_t count)
    {
        std::unique_lock l(Lock);
        // A time-out is reported but the list is still returned, so the caller's comparison shows
        // what did run. Surplus tasks show up there too.
        EXPECT_TRUE(Grew.wait_for(l, 5s, [&] { return Ran.size() >= count; }));
        return Ran;
    }
};

// A loop on a thread of its own for as long as the object lives.
struct RunningLoop {
    EventLoop Loop;
    // Declared after Loop, since members are initialised in order and the thread uses Loop at
    // once.
    std::thread Thread{[this] { Loop.Run(); }};
    ~RunningLoop()
    {
        // Run has to return before the join can, and destroying a thread that was not joined would
        // end the process.
        Loop.Stop();
        Thread.join();
    }
};

} // namespace

TEST(TimerService, DeadlinesFireInTimeOrderAndTiesInTheOrderTheyWereSet)
{
    for (const bool onLoop : {false, true}) {
        RunningLoop loop;
        auto timers = TimerService::Create("Timers");
        if (onLoop)
            timers->HostOn(&loop.Loop);
        Record record;
        // One shared base gives b1 and b2 exactly equal deadlines, and its 30 ms lead lets all
        // four be set before the first is due. Set as c, a, b1, b2 at +20, 0, +10, +10, they must
        // run as a, b1, b2, c.
        const auto base = Clock::now() + 30ms;
        timers->At(base + 20ms, record.Task("c"));
        timers->At(base, record.Task("a"));
        timers->At(base + 10ms, record.Task("b1"));
        timers->At(base + 10ms, record.Task("b2"));
        const std::string where = onLoop ? "@loop" : "";
        EXPECT_EQ(record.WaitFor(4), (std::vector<std::string>{"a" + where, "b1" + where, "b2" + where, "c" + where}));
        EXPECT_NE(timers->HasThread(), onLoop) << "a hosted service keeps no thread";
        timers->HostOn(nullptr);
    }
}

TEST(TimerService, ACancelledDeadlineNeverFiresAndCancellingDoesNotWait)
{
    auto timers = TimerService::Create("Timers");
    Record record;
    const auto dropped = timers->At(Clock::now() + 20ms, record.Task("dropped"));
    const auto sleeping = timers->At(Clock::now() + 1h, record.Task("in an hour"));
    timers->Cancel(dropped);
    timers->Cancel(sleeping);
    timers->Cancel(12345); // unknown: nothing
    // Due 40 ms after the dropped one, so when it runs the dropped one has had its chance to fire.
    timers->At(Clock::now() + 60ms, record.Task("kept"));
    EXPECT_EQ(record.WaitFor(1), std::vector<std::string>{"kept"});
    EXPECT_EQ(timers->Pending(), 0u);
}

// Many deadlines, one thread; moved to a loop and back, what waits keeps its time.
TEST(TimerService, OneThreadServesEveryDeadlineAndLeavesWhenALoopHostsThem)
{
    RunningLoop loop;
    // Taken after the loop's thread was created, so the only thread added later is the service's
    // own.
    const std::size_t before = qel::test::ProcessThreads();
    auto timers = TimerService::Create("Timers");
    Record record;
    for (int i = 0; i < 50; ++i)
        timers->At(Clock::now() + 1h, [] {});
    EXPECT_EQ(qel::test::ProcessThreads(), before + 1);
    // 200 ms leaves room to move the service before the deadline is due.
    timers->At(Clock::now() + 200ms, record.Task("moved to the loop"));
    timers->HostOn(&loop.Loop);
    EXPECT_FALSE(timers->HasThread());
    EXPECT_EQ(qel::test::ThreadsSettledBelow(before + 1), before);
    EXPECT_EQ(record.WaitFor(1), std::vector<std::string>{"moved to the loop@loop"});
    timers->HostOn(nullptr);
    EXPECT_TRUE(timers->HasThread()) << "deadlines still wait";
    // Of 51 deadlines one has run; the 50 set for an hour ahead survived both moves.
    EXPECT_EQ(timers->Pending(), 50u);
}

TEST(TimerService, ATaskMaySetAndCancelDeadlinesAndDestroyingTheServiceReturnsAtOnce)
{
    auto timers = TimerService::Create("Timers");
    Record record;
    TimerService::Id later = timers->At(Clock::now() + 50ms, record.Task("cancelled by the first"));
    timers->At(Clock::now() + 10ms, [&] {
        // Called from inside a running task, so the service may not hold a plain mutex while it
        // runs one. The first task, at 10 ms, removes the one due at 50 ms and sets another for
        // about 20 ms.
        timers->Cancel(later);
        timers->At(Clock::now() + 10ms, record.Task("set by the first"));
    });
    EXPECT_EQ(record.WaitFor(1), std::vector<std::string>{"set by the first"});
    std::atomic<bool> ran{false};
    timers->At(Clock::now() + 1h, [&] { ran = true; });
    timers.reset(); // the thread sleeps for an hour unless woken
    EXPECT_FALSE(ran);
}
