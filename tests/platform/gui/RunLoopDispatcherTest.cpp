#include "platform/gui/RunLoopDispatcher.h"

#include "platform/gui/MainThreadDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qel::platform::gui::RunLoopDispatcher;
using Clock = std::chrono::steady_clock;

namespace {

// Pumps until pred holds; false after the time-out.
template <class Pred>
bool PumpUntil(RunLoopDispatcher& d, Pred pred, std::chrono::milliseconds timeout = 3000ms)
{
    const auto until = Clock::now() + timeout;
    for (;;) {
        d.ProcessPending();
        if (pred())
            return true;
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

} // namespace

TEST(RunLoopDispatcher, ConstructingThreadIsTheMainThread)
{
    RunLoopDispatcher d;
    EXPECT_TRUE(d.IsMainThread());
    EXPECT_FALSE(std::async(std::launch::async, [&] { return d.IsMainThread(); }).get());
}

TEST(RunLoopDispatcher, AdoptCurrentThreadMovesTheMainThread)
{
    RunLoopDispatcher d;
    std::async(std::launch::async, [&] {
        d.AdoptCurrentThread();
        EXPECT_TRUE(d.IsMainThread());
    }).get();
    EXPECT_FALSE(d.IsMainThread());
}

TEST(RunLoopDispatcher, QueueReturnsAtOnceAndRunsInOrderOnTheNextPump)
{
    RunLoopDispatcher d;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread producer([&] {
        for (int i = 0; i < 3; ++i)
            d.Queue([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
    });
    producer.join();
    d.Queue([&] { order.push_back(3); }); // even from the main thread it does not run inline
    EXPECT_TRUE(order.empty());
    d.ProcessPending();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    for (auto id : threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(RunLoopDispatcher, WorkQueuedByAProcedureWaitsForTheNextPump)
{
    RunLoopDispatcher d;
    int inner = 0;
    d.Queue([&] { d.Queue([&] { ++inner; }); });
    d.ProcessPending();
    EXPECT_EQ(inner, 0);
    d.ProcessPending();
    EXPECT_EQ(inner, 1);
}

TEST(RunLoopDispatcher, AThrowingQueuedProcedureDoesNotStopTheRest)
{
    RunLoopDispatcher d;
    bool after = false;
    d.Queue([] { throw std::runtime_error("dropped"); });
    d.Queue([&] { after = true; });
    EXPECT_NO_THROW(d.ProcessPending());
    EXPECT_TRUE(after);
}

TEST(RunLoopDispatcher, SynchronizeOnTheMainThreadRunsInline)
{
    RunLoopDispatcher d;
    bool ran = false;
    d.Queue([] {}); // pending work is not run first
    d.Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(RunLoopDispatcher, SynchronizeFromAWorkerWaitsUntilTheMainThreadRanIt)
{
    RunLoopDispatcher d;
    std::atomic<bool> returned{false};
    std::thread::id ranOn;
    std::thread worker([&] {
        d.Synchronize([&] { ranOn = std::this_thread::get_id(); });
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load()) << "Synchronize returned before the main thread pumped";
    EXPECT_TRUE(PumpUntil(d, [&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(RunLoopDispatcher, SynchronizePassesTheExceptionBackToTheCaller)
{
    RunLoopDispatcher d;
    // The worker hands the exception back untouched and it is examined here: libstdc++ counts
    // exception references where ThreadSanitizer cannot see it, so reading it on the worker
    // while this thread drops its copy would be reported as a race.
    auto result = std::async(std::launch::async, [&]() -> std::exception_ptr {
        try {
            d.Synchronize([] { throw std::runtime_error("from main"); });
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    });
    ASSERT_TRUE(PumpUntil(d, [&] { return result.wait_for(0ms) == std::future_status::ready; }));
    auto error = result.get();
    ASSERT_TRUE(error) << "no exception reached the caller";
    try {
        std::rethrow_exception(error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "from main");
    }

    EXPECT_THROW(d.Synchronize([] { throw std::logic_error("inline"); }), std::logic_error);
}

TEST(RunLoopDispatcher, QuitFromAnotherThreadEndsRunAfterTheWorkInHand)
{
    RunLoopDispatcher d;
    std::atomic<int> done{0};
    std::thread worker([&] {
        d.Queue([&] { ++done; });
        std::this_thread::sleep_for(50ms);
        d.Queue([&] { ++done; });
        d.Quit();
    });
    const auto start = Clock::now();
    d.Run();
    worker.join();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(done.load(), 2);
    EXPECT_TRUE(d.QuitRequested());
}

TEST(RunLoopDispatcher, RunForRunsWorkMeanwhileAndReturnsAfterTheDuration)
{
    RunLoopDispatcher d;
    std::atomic<bool> ran{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(30ms);
        d.Queue([&] { ran = true; });
    });
    const auto start = Clock::now();
    d.RunFor(200ms);
    const auto elapsed = Clock::now() - start;
    worker.join();
    EXPECT_TRUE(ran.load());
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_FALSE(d.QuitRequested());
}

TEST(RunLoopDispatcher, RunForReturnsEarlyOnQuit)
{
    RunLoopDispatcher d;
    std::thread worker([&] {
        std::this_thread::sleep_for(50ms);
        d.Quit();
    });
    const auto start = Clock::now();
    d.RunFor(10s);
    worker.join();
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RunLoopDispatcherInstall, InstalledDispatcherIsUsedUntilReset)
{
    auto& fallback = qel::platform::gui::MainDispatcher();
    RunLoopDispatcher d;
    qel::platform::gui::SetMainDispatcher(&d);
    EXPECT_EQ(&qel::platform::gui::MainDispatcher(), &d);
    qel::platform::gui::SetMainDispatcher(nullptr);
    EXPECT_EQ(&qel::platform::gui::MainDispatcher(), &fallback);
}
