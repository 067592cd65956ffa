#include "platform/http/ForwardAgent.h"

#include "support/HeldTarget.h"
#include "support/OpenDescriptors.h"
#include "support/TestClient.h"

#include "platform/net/Socket.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace qel::platform::http;
using namespace std::chrono_literals;
using qel::platform::net::Socket;
using qel::test::HeldTarget;
using qel::test::WaitUntil;

namespace {

struct Results {
    std::mutex Lock;
    std::vector<ForwardResult> Got;
    std::vector<std::thread::id> Threads;
    ForwardAgent::Done Collect()
    {
        return [this](ForwardResult r) {
            std::lock_guard l(Lock);
            Got.push_back(std::move(r));
            Threads.push_back(std::this_thread::get_id());
        };
    }
    std::size_t Count()
    {
        std::lock_guard l(Lock);
        return Got.size();
    }
};

Request Get()
{
    Request r;
    r.Method = "GET";
    r.Document = "/x";
    r.RemoteIP = "127.0.0.1";
    return r;
}

} // namespace

TEST(ForwardAgent, ExchangesWaitingForTheirTargetHoldNoThreadEach)
{
    HeldTarget target;
    Results results;
    {
        ForwardAgent agent;
        const std::size_t threads = qel::test::ProcessThreads();
        for (int i = 0; i < 40; ++i)
            EXPECT_NE(agent.Start(Get(), target.Url("/x"), {}, results.Collect()), 0u);
        ASSERT_TRUE(WaitUntil([&] { return target.Requests() == 40; })) << target.Requests();
        EXPECT_LE(qel::test::ProcessThreads(), threads + 2) << "40 forwards waiting";
        EXPECT_EQ(agent.Running(), 40u);
        EXPECT_EQ(results.Count(), 0u);
        target.AnswerAll();
        ASSERT_TRUE(WaitUntil([&] { return results.Count() == 40; })) << results.Count();
        EXPECT_EQ(agent.Running(), 0u);
    }
    for (const auto& r : results.Got) {
        EXPECT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.Code, 200);
        EXPECT_EQ(std::string(r.Body.begin(), r.Body.end()), "held");
    }
    EXPECT_NE(results.Threads.front(), std::this_thread::get_id());
}

TEST(ForwardAgent, BoundCancelFailureAndStop)
{
    HeldTarget target;
    Results results;
    const std::size_t descriptors = qel::test::OpenDescriptors();
    {
        ForwardAgent agent(2);
        const auto first = agent.Start(Get(), target.Url("/x"), {}, results.Collect());
        agent.Start(Get(), target.Url("/x"), {}, results.Collect());
        ASSERT_TRUE(WaitUntil([&] { return target.Requests() == 2; }));

        // Past the bound: refused at once, on the caller's thread.
        EXPECT_EQ(agent.Start(Get(), target.Url("/x"), {}, results.Collect()), 0u);
        ASSERT_EQ(results.Count(), 1u);
        EXPECT_EQ(results.Got[0].Code, 503);
        EXPECT_EQ(results.Got[0].Error, std::string(kForwardFailedText) + std::string(kForwardBusyText));
        EXPECT_EQ(results.Threads[0], std::this_thread::get_id());

        // A cancelled exchange closes its connection and tells nobody.
        agent.Cancel(first);
        EXPECT_TRUE(WaitUntil([&] { return target.Closed() == 1; }));
        EXPECT_TRUE(WaitUntil([&] { return agent.Running() == 1; }));

        // A target that is not there fails as a waiting forward does.
        Socket unused = Socket::Listen({"127.0.0.1", 0, false}, 1);
        const std::string closedPort = "http://127.0.0.1:" + std::to_string(unused.LocalEndpoint().Port) + "/x";
        unused.Close();
        agent.Start(Get(), closedPort, {}, results.Collect());
        ASSERT_TRUE(WaitUntil([&] { return results.Count() == 2; }));
        EXPECT_FALSE(results.Got[1].Ok);
        EXPECT_EQ(results.Got[1].Error.rfind(kForwardFailedText, 0), 0u) << results.Got[1].Error;
    } // stopping ends the one still waiting
    ASSERT_EQ(results.Count(), 3u);
    EXPECT_EQ(results.Got[2].Code, 503);
    EXPECT_EQ(results.Got[2].Error, std::string(kForwardFailedText) + std::string(kForwardStoppedText));
    EXPECT_TRUE(WaitUntil([&] { return target.Closed() == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return qel::test::OpenDescriptors() <= descriptors; }))
        << qel::test::OpenDescriptors() << " descriptors, " << descriptors << " before";
}
