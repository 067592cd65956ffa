#include "platform/core/BoundedJobs.h"
#include "Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::platform::core {
namespace {

using namespace std::chrono_literals;

// Lends a fresh thread per run (or refuses, when told to) and joins them all at the end.
struct Lender {
    std::mutex Lock;
    std::vector<std::thread> Threads;
    bool Refuse = false;
    BoundedJobs::Runner Runner()
    {
        return [this](std::function<void()> work) {
            std::lock_guard l(Lock);
            if (Refuse)
                return false;
            Threads.emplace_back(std::move(work));
            return true;
        };
    }
    std::size_t Lent()
    {
        std::lock_guard l(Lock);
        return Threads.size();
    }
    ~Lender()
    {
        for (auto& t : Threads)
            t.join();
    }
};

bool Eventually(const std::function<bool()>& aTest)
{
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!aTest() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    return aTest();
}

TEST(BoundedJobs, BlockedJobsTakeThreadsUpToTheBoundAndWaitingOnesRunOnTheThreadsThatFreeUp)
{
    Lender lender;
    Gate gate;
    auto jobs = BoundedJobs::Create(lender.Runner(), 2, 3);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(jobs->Submit([&] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitFor(2));
    std::atomic<int> later{0};
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(jobs->Submit([&] { ++later; }));
    EXPECT_FALSE(jobs->Submit([&] { ++later; })) << "a fourth waiting job is refused";
    EXPECT_EQ(jobs->Running(), 2u);
    EXPECT_EQ(jobs->Queued(), 3u);
    gate.Release();
    EXPECT_TRUE(Eventually([&] { return later == 3 && jobs->Running() == 0; }));
    EXPECT_EQ(lender.Lent(), 2u) << "the waiting jobs ran on the two threads already lent";
}

TEST(BoundedJobs, StopDropsWaitingJobsAndTellsWhenTheLastRunningOneEnds)
{
    Lender lender;
    Gate gate;
    auto jobs = BoundedJobs::Create(lender.Runner(), 1, 5);
    std::atomic<bool> finished{false};
    std::atomic<int> dropped{0};
    ASSERT_TRUE(jobs->Submit([&] {
        gate.Pass();
        finished = true;
    }));
    ASSERT_TRUE(gate.WaitFor(1));
    ASSERT_TRUE(jobs->Submit([&] { ++dropped; }));
    std::atomic<bool> idle{false};
    std::atomic<bool> finishedFirst{false};
    jobs->Stop([&] {
        finishedFirst = finished.load();
        idle = true;
    });
    EXPECT_FALSE(idle) << "Stop does not wait for the running job";
    EXPECT_FALSE(jobs->Submit([&] { ++dropped; }));
    gate.Release();
    EXPECT_TRUE(Eventually([&] { return idle.load(); }));
    EXPECT_TRUE(finishedFirst);
    EXPECT_EQ(dropped, 0);
}

TEST(BoundedJobs, StopWithNothingRunningTellsAtOnce)
{
    Lender lender;
    auto jobs = BoundedJobs::Create(lender.Runner(), 4, 4);
    bool idle = false;
    jobs->Stop([&] { idle = true; });
    EXPECT_TRUE(idle);
}

TEST(BoundedJobs, ARefusedThreadOrAThrowingJobLeavesTheJobsUsable)
{
    Lender lender;
    auto jobs = BoundedJobs::Create(lender.Runner(), 1, 4);
    lender.Refuse = true;
    EXPECT_FALSE(jobs->Submit([] {}));
    EXPECT_EQ(jobs->Running(), 0u) << "the refused job holds no place";
    lender.Refuse = false;
    std::atomic<int> ran{0};
    ASSERT_TRUE(jobs->Submit([] { throw std::runtime_error("job failed"); }));
    EXPECT_TRUE(Eventually([&] { return jobs->Running() == 0; }));
    ASSERT_TRUE(jobs->Submit([&] { ++ran; }));
    EXPECT_TRUE(Eventually([&] { return ran == 1; }));
}

} // namespace
} // namespace qel::platform::core
