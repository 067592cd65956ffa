// What the server-wide timers cost: no thread of their own on event loops, one thread for all of
// them with a thread per connection; and a server with timers stops without waiting for them.
#include "qelWebSocket_Server.h"
#include "support/LoopbackServer.h"
#include "support/OpenDescriptors.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace std::chrono_literals;
using namespace qel;
using namespace qel::test;

namespace {

class TimedServer : public TqelWebSocketHTTPServer {
public:
    ~TimedServer() override { Teardown(); }
};

// Heartbeat, watchdog and delayed release on, with periods far beyond the test, so the timers
// only wait; or all of them off.
void SetTimers(TimedServer& aServer, bool aOn, std::int32_t aSeconds = 600)
{
    aServer.HeartBeat() = {aOn, aSeconds, aSeconds};
    aServer.WatchDog().Enabled = aOn;
    aServer.WatchDog().Interval = aSeconds;
    aServer.Optimizations().ConnectionsFree.Enabled = aOn;
    aServer.Optimizations().ConnectionsFree.Interval = aSeconds;
}

// The threads an idle running server adds to the process.
std::size_t ThreadsOfAnIdleServer(bool aTimers, std::size_t& aLoops)
{
    const std::size_t before = ProcessThreads();
    TimedServer server;
    ListenOnLoopback(server);
    SetTimers(server, aTimers);
    server.SetActive(true);
    EXPECT_EQ(server.HeartBeatTimerRunning(), aTimers);
    EXPECT_EQ(server.WatchDogTimerRunning(), aTimers);
    EXPECT_EQ(server.ConnectionsFreeTimerRunning(), aTimers);
    aLoops = server.EmbeddedServer().EventLoops();
    const std::size_t added = ProcessThreads() - before;
    server.SetActive(false);
    return added;
}

// One server started and stopped, so threads the runtime starts with the first ones (a
// sanitizer's own) are there before anything is counted.
void StartRuntimeThreads()
{
    std::size_t loops = 0;
    ThreadsOfAnIdleServer(false, loops);
}

} // namespace

TEST(ServerTimers, AnIdleServerWithTimersRunsNoThreadPerTimer)
{
    StartRuntimeThreads();
    std::size_t loops = 0;
    const std::size_t plain = ThreadsOfAnIdleServer(false, loops);
    const std::size_t timed = ThreadsOfAnIdleServer(true, loops);
    std::cout << "idle server threads: " << plain << " without timers, " << timed << " with them (" << loops
              << " event loops)\n";
    if (loops > 0) {
        // The loops alone: no listener thread, no timer thread, no work thread while idle.
        EXPECT_EQ(plain, loops);
        EXPECT_EQ(timed, loops);
    } else {
        EXPECT_EQ(timed, plain + 1) << "one timer thread serves heartbeat, watchdog and delayed release";
    }
}

TEST(ServerTimers, StartingAndStoppingAServerWithTimersTwentyTimesLeavesNoThreadBehind)
{
    StartRuntimeThreads();
    const std::size_t before = ProcessThreads();
    {
        TimedServer server;
        ListenOnLoopback(server);
        SetTimers(server, true, 1);
        for (int i = 0; i < 20; ++i) {
            server.SetActive(true);
            ASSERT_TRUE(server.HeartBeatTimerRunning()) << i;
            server.SetActive(false);
            EXPECT_FALSE(server.HeartBeatTimerRunning()) << i;
            EXPECT_FALSE(server.WatchDogTimerRunning()) << i;
        }
    }
    EXPECT_LE(ThreadsSettledBelow(before + 1), before);
}
