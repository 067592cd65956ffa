// The watchdog: the monitor probe over plain and TLS listeners, restarts of a listener that does
// not answer, a failed restart tried again, and the attempt limit.
#include "qelWebSocket_Server.h"
#include "support/LoopbackServer.h"
#include "support/TestCertificate.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace qel;
using namespace qel::test;

namespace {

// Counts probes and their results; a forced verdict replaces the real probe.
class WatchedServer : public TqelWebSocketHTTPServer {
public:
    ~WatchedServer() override { Teardown(); }
    std::atomic<int> Probes{0}, ProbesPassed{0};
    std::atomic<int> ForcedFailures{0}; // probes still to be failed without connecting

protected:
    bool DoMonitorProbe() override
    {
        ++Probes;
        if (ForcedFailures > 0) {
            --ForcedFailures;
            return false;
        }
        const bool passed = TqelWebSocketHTTPServer::DoMonitorProbe();
        ProbesPassed += passed;
        return passed;
    }
};

struct Watched {
    WatchedServer S;
    std::uint16_t Port = ListenOnLoopback(S);
    std::atomic<int> Startups{0}, Shutdowns{0}, Connects{0};
    std::mutex Lock;
    std::vector<std::string> Errors;
    std::function<void()> AfterShutdown;

    explicit Watched(bool aMonitor = true, bool aTls = false)
    {
        S.WatchDog().Enabled = true;
        S.WatchDog().Interval = 1;
        S.WatchDog().Monitor.Enabled = aMonitor;
        S.WatchDog().Monitor.Timeout = 1;
        S.SetOnStartup([this](void*) { ++Startups; });
        S.SetOnShutdown([this](void*) {
            ++Shutdowns;
            if (AfterShutdown)
                AfterShutdown();
        });
        S.SetOnConnect([this](TqelWSConnection*) { ++Connects; });
        S.SetOnError([this](TqelWSConnection*, const std::string& text) {
            std::lock_guard l(Lock);
            Errors.push_back(text);
        });
        if (aTls) {
            auto& ssl = S.SSLOptions();
            ssl.CertFile = ssl.KeyFile = ssl.RootCertFile = SharedTestCertificate().CombinedFile;
            S.SetSSL(true);
        }
    }
    ~Watched() { S.SetActive(false); }
    std::vector<std::string> ErrorsSeen()
    {
        std::lock_guard l(Lock);
        return Errors;
    }
};

} // namespace

TEST(WatchDog, ProbeOfAHealthyListenerRaisesNoEventsAndRestartsNothing)
{
    for (bool tls : {false, true}) {
        Watched w(true, tls);
        w.S.SetActive(true);
        ASSERT_TRUE(WaitUntil([&] { return w.S.ProbesPassed >= 2; }, 6000ms)) << "tls " << tls;
        EXPECT_EQ(w.Startups, 1);
        EXPECT_EQ(w.Connects, 0) << "the probe's connection is internal";
        EXPECT_EQ(w.S.WatchDogAttempts(), 0);
        EXPECT_TRUE(w.S.Active());
    }
}

TEST(WatchDog, ListenerThatDoesNotAnswerIsRestarted)
{
    Watched w;
    w.S.SetMaxConnections(1);
    w.S.SetActive(true);
    TestClient hog(w.Port, false); // takes the only place: the probe is turned away
    ASSERT_TRUE(WaitUntil([&] { return w.S.Count() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return w.Startups == 2; }, 8000ms)) << "restarted";
    EXPECT_TRUE(hog.ClosedByPeer(3000ms));
    EXPECT_TRUE(WaitUntil([&] { return w.S.ProbesPassed >= 1; }, 6000ms)) << "healthy again after the restart";
    EXPECT_TRUE(WaitUntil([&] { return w.S.WatchDogAttempts() == 0; }, 3000ms));
    EXPECT_TRUE(w.S.WatchDogTimerRunning());
}

TEST(WatchDog, FailedRestartIsTriedAgainUntilTheListenerIsBack)
{
    // Declared before the server, so they outlive its last shutdown.
    std::mutex lock;
    std::unique_ptr<platform::net::Socket> squatter; // guarded by lock
    Watched w;
    const auto squatting = [&] {
        std::lock_guard l(lock);
        return squatter != nullptr;
    };
    w.AfterShutdown = [&] {
        std::lock_guard l(lock);
        if (!squatter) // the port is taken while the restart is under way
            squatter = std::make_unique<platform::net::Socket>(
                platform::net::Socket::Listen({"127.0.0.1", w.Port, false}, 1));
    };
    w.S.ForcedFailures = 1;
    w.S.SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return squatting() && !w.S.Active(); }, 6000ms));
    std::this_thread::sleep_for(1500ms); // at least one more tick finds the port taken
    EXPECT_FALSE(w.S.Active());
    EXPECT_TRUE(w.S.WatchDogTimerRunning()) << "the watchdog outlives its own failed restart";
    {
        std::lock_guard l(lock);
        squatter->Close();
    }
    EXPECT_TRUE(WaitUntil([&] { return w.S.Active(); }, 5000ms)) << "started again within a tick or two";
    EXPECT_NO_THROW(TestClient(w.Port, false));
}

TEST(WatchDog, GivesUpAfterItsAttemptsWithAnErrorEvent)
{
    Watched w;
    w.S.WatchDog().Attempts = 2;
    w.S.ForcedFailures = 1000;
    w.S.SetActive(true);
    // The timer stops on the watchdog's thread just before it raises the error.
    ASSERT_TRUE(WaitUntil([&] { return !w.S.WatchDogTimerRunning() && !w.ErrorsSeen().empty(); }, 10000ms));
    EXPECT_EQ(w.Startups, 3) << "the first start and two restarts";
    EXPECT_EQ(w.S.Probes, 3) << "the third failed probe ends it";
    const auto errors = w.ErrorsSeen();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], FormatWatchDogGaveUp(2));
    EXPECT_TRUE(w.S.Active());

    // An activation by the application starts the watchdog with a fresh count.
    w.S.ForcedFailures = 0;
    w.S.SetActive(true);
    EXPECT_TRUE(w.S.WatchDogTimerRunning());
    EXPECT_TRUE(WaitUntil([&] { return w.S.ProbesPassed >= 1; }, 5000ms));
}

TEST(WatchDog, IntervalOfZeroStartsNoWatchDog)
{
    Watched w;
    w.S.WatchDog().Interval = 0;
    w.S.SetActive(true);
    EXPECT_FALSE(w.S.WatchDogTimerRunning());
}

TEST(WatchDog, ApplicationStopEndsTheWatchDog)
{
    Watched w(false);
    w.S.SetActive(true);
    ASSERT_TRUE(w.S.WatchDogTimerRunning());
    w.S.SetActive(false);
    EXPECT_FALSE(w.S.WatchDogTimerRunning());
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(w.S.Active()) << "a stop by the application is not undone";
}
