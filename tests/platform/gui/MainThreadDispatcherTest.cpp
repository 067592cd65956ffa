// Waiting on a condition with WaitPumping: the main thread keeps running queued work, other
// threads just sleep, and every change announced with NotifyChanged wakes them.
#include "platform/gui/MainThreadDispatcher.h"

#include "platform/gui/RunLoopDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using qel::platform::gui::MainThreadDispatcher;
using qel::platform::gui::RunLoopDispatcher;
using Clock = std::chrono::steady_clock;

namespace {

// Far enough that only a missed wake-up reaches it.
constexpr auto kLongWait = 30s;

enum class Delivery { Queued, Synchronized };

TEST(MainThreadDispatcherWait, OnTheMainThreadWorkQueuedMeanwhileRunsAndEndsTheWait)
{
    for (const auto how : {Delivery::Queued, Delivery::Synchronized}) {
        RunLoopDispatcher d;
        bool ran = false; // only the main thread touches it
        std::thread::id ranOn;
        std::thread worker([&] {
            std::this_thread::sleep_for(20ms); // let the main thread fall asleep first
            auto work = [&] {
                ran = true;
                ranOn = std::this_thread::get_id();
            };
            if (how == Delivery::Queued)
                d.Queue(work); // no NotifyChanged: queuing alone must wake the wait
            else
                d.Synchronize(work);
        });
        const auto deadline = Clock::now() + kLongWait;
        EXPECT_TRUE(d.WaitPumping([&] { return ran; }, deadline)) << static_cast<int>(how);
        EXPECT_LT(Clock::now(), deadline) << "woken only by the deadline";
        worker.join();
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
}

// WaitPumping off the main thread, and WaitUntil anywhere, only wait for the change.
TEST(MainThreadDispatcherWait, WaitsWithoutRunningQueuedWorkOffTheMainThreadOrInWaitUntil)
{
    for (const bool waitUntilOnMain : {false, true}) {
        RunLoopDispatcher d;
        std::atomic<bool> queuedRan{false};
        std::atomic<bool> flag{false};
        d.Queue([&] { queuedRan = true; });
        const auto done = [&] { return flag.load(); };
        std::thread changer([&] {
            std::this_thread::sleep_for(20ms); // let the waiter fall asleep first
            flag = true;
            MainThreadDispatcher::NotifyChanged();
        });
        const auto deadline = Clock::now() + kLongWait;
        bool result = false;
        if (waitUntilOnMain)
            result = MainThreadDispatcher::WaitUntil(done, deadline);
        else
            std::thread([&] { result = d.WaitPumping(done, deadline); }).join();
        changer.join();
        EXPECT_TRUE(result) << waitUntilOnMain;
        EXPECT_LT(Clock::now(), deadline) << waitUntilOnMain;
        EXPECT_FALSE(queuedRan.load()) << "queued work ran inside the wait; " << waitUntilOnMain;
        d.ProcessPending();
        EXPECT_TRUE(queuedRan.load());
    }
}

TEST(MainThreadDispatcherWait, ReturnsFalseOnceTheDeadlinePassesWithTheConditionFalse)
{
    RunLoopDispatcher d;
    for (const bool onMain : {true, false}) {
        bool result = true;
        Clock::time_point deadline;
        auto wait = [&] {
            deadline = Clock::now() + 50ms;
            result = d.WaitPumping([] { return false; }, deadline);
        };
        if (onMain)
            wait();
        else
            std::thread(wait).join();
        EXPECT_FALSE(result) << onMain;
        EXPECT_GE(Clock::now(), deadline) << onMain;
    }
}

TEST(MainThreadDispatcherWait, ConditionAlreadyTrueReturnsWithoutWaitingForAChange)
{
    RunLoopDispatcher d;
    const auto deadline = Clock::now() + kLongWait;
    EXPECT_TRUE(d.WaitPumping([] { return true; }, deadline));
    EXPECT_LT(Clock::now(), deadline);
}

// The change lands after done() has answered false and before the waiter sleeps: done() itself
// has another thread make the change and announce it before returning its stale answer.
TEST(MainThreadDispatcherWait, AChangeBetweenTheCheckAndTheSleepIsNotMissed)
{
    RunLoopDispatcher d;
    for (const bool onMain : {true, false}) {
        std::atomic<bool> flag{false};
        auto done = [&] {
            const bool seen = flag.load();
            if (!seen)
                std::thread([&] {
                    flag = true;
                    MainThreadDispatcher::NotifyChanged();
                }).join();
            return seen;
        };
        bool result = false;
        const auto deadline = Clock::now() + kLongWait;
        auto wait = [&] { result = d.WaitPumping(done, deadline); };
        if (onMain)
            wait();
        else
            std::thread(wait).join();
        EXPECT_TRUE(result) << onMain;
        EXPECT_LT(Clock::now(), deadline) << "the change was missed; only the deadline ended the wait";
    }
}

} // namespace
