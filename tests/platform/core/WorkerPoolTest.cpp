#include "platform/core/WorkerPool.h"
#include "Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel::platform::core {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, BlockedJobsGetThreadsUpToTheBoundAndTheQueueIsBounded)
{
    Gate gate;
    WorkerPool pool(3, 5);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitFor(3)); // three blocked jobs run at once
    EXPECT_EQ(pool.Threads(), 3u);
    std::atomic<int> later{0};
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(pool.Submit([&] { ++later; }));
    EXPECT_FALSE(pool.Submit([&] { ++later; })); // the sixth waiting job is refused
    EXPECT_EQ(pool.Threads(), 3u);
    gate.Release();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (later < 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(later, 5);
}

TEST(WorkerPool, StopDropsWaitingJobsAndWaitsForRunningOnes)
{
    Gate gate;
    std::atomic<bool> finished{false};
    std::atomic<int> dropped{0};
    WorkerPool pool(1, 10);
    ASSERT_TRUE(pool.Submit([&] {
        gate.Pass();
        finished = true;
    }));
    ASSERT_TRUE(gate.WaitFor(1));
    ASSERT_TRUE(pool.Submit([&] { ++dropped; }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        gate.Release();
    });
    pool.Stop();
    EXPECT_TRUE(finished); // Stop returned only after the running job
    EXPECT_EQ(dropped, 0);
    EXPECT_FALSE(pool.Submit([] {}));
    releaser.join();
}

TEST(WorkerPool, AJobThatThrowsLeavesItsWorkerServing)
{
    WorkerPool pool(1, 10);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("job failed"); }));
    ASSERT_TRUE(pool.Submit([&] { ++ran; }));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (ran == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(pool.Threads(), 1u);
}

} // namespace
} // namespace qel::platform::core
