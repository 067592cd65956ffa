// The heartbeat: pings with the local time, the time-out rule, peers that stop answering,
// peers that answer, and connections whose heartbeat the application handles.
#include "qelWebSocket_Client.h"
#include "PeerSupport.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace qel;
using namespace qel::test;

namespace {

// Fifty 365-day years past the default-constructed time, so negative offsets such as At(-40) are
// still valid times well clear of TqelDateTime{}, which the rule cases use for a time that was not
// set.
TqelDateTime At(int aSeconds)
{
    return TqelDateTime{} + std::chrono::hours(24 * 365 * 50) + std::chrono::seconds(aSeconds);
}

// The frames a raw peer got until the server closed its connection (or the time ran out).
std::vector<WireFrame> FramesUntilClosed(Peer& p, std::chrono::milliseconds aLimit, bool& aClosed)
{
    const auto got = p.Client->Read(aLimit);
    aClosed = got.Closed;
    // Bytes the peer already held go in front of what was just read, because a frame may begin in
    // the first part and end in the second; splitting them apart would garble both.
    Bytes all = p.Pending;
    all.insert(all.end(), got.Data.begin(), got.Data.end());
    return SplitFrames(all);
}

bool IsTimeStamp(const Bytes& aPayload)
{
    // Eight digits of date, six of time and three of milliseconds make 17, so a separator or a
    // missing leading zero fails the check.
    return aPayload.size() == 17 &&
           std::all_of(aPayload.begin(), aPayload.end(), [](std::uint8_t c) { return c >= '0' && c <= '9'; });
}

// A peer server with the heartbeat on, which records what the exception event reports and lets the
// test claim one connection as handled. Lock guards Failures and HandledGuid, since the handlers
// use both while the test thread reads or sets them.
struct HeartBeatServer : PeerServer {
    std::mutex Lock;
    std::vector<std::pair<std::string, std::string>> Failures; // identifier, text
    std::string HandledGuid;

    HeartBeatServer(std::int32_t aInterval, std::int32_t aTimeout)
    {
        S.HeartBeat() = {true, aInterval, aTimeout};
        S.SetOnException([this](TqelWSConnection* c, std::exception_ptr e) {
            std::lock_guard l(Lock);
            // The event can come without a connection; the failure is then kept under an empty
            // identifier instead of dereferencing null.
            Failures.emplace_back(c ? c->Guid() : "", ExceptionText(e));
        });
        S.SetOnBeforeHeartBeat([this](void*, TqelWSConnection* c, bool& handled) {
            std::lock_guard l(Lock);
            handled = c->Guid() == HandledGuid;
        });
    }
    std::vector<std::pair<std::string, std::string>> FailuresSeen()
    {
        // Hands back a copy made under the lock, so a test can inspect it while the handler goes
        // on appending.
        std::lock_guard l(Lock);
        return Failures;
    }
};

} // namespace

TEST(HeartBeat, TimeOutRule)
{
    const THeartBeatTimes none{};
    struct Case {
        const char* name;
        // In order: the last ping, the first ping of the unanswered series, the last pong.
        // {At(20), At(0), At(-40)} with a time-out of 30 is Waiting at 29 and TimedOut at 30, so
        // the bound itself already counts as exceeded.
        THeartBeatTimes times;
        int now, interval, timeout;
        THeartBeatVerdict expected;
    } cases[] = {
        {"never pinged", none, 100, 10, 30, THeartBeatVerdict::Answering},
        {"pong right after the ping", {At(0), At(0), At(1)}, 100, 10, 30, THeartBeatVerdict::Answering},
        {"unasked pong long after the ping", {At(0), At(0), At(90)}, 100, 10, 30, THeartBeatVerdict::Answering},
        {"last pong within the time-out of the ping", {At(20), At(20), At(0)}, 25, 10, 30,
         THeartBeatVerdict::Answering},
        // rare pings: the last ping alone counts
        {"rare pings, 9 s unanswered", {At(0), At(0), At(-30)}, 9, 30, 10, THeartBeatVerdict::Waiting},
        {"rare pings, 10 s unanswered", {At(0), At(0), At(-30)}, 10, 30, 10, THeartBeatVerdict::TimedOut},
        // frequent pings: the unanswered series counts from its first ping
        {"series of 29 s", {At(20), At(0), At(-40)}, 29, 10, 30, THeartBeatVerdict::Waiting},
        {"series of 30 s", {At(20), At(0), At(-40)}, 30, 10, 30, THeartBeatVerdict::TimedOut},
        {"no series started", {At(20), TqelDateTime{}, At(-40)}, 100, 10, 30, THeartBeatVerdict::Waiting},
        {"equal interval and time-out", {At(0), At(0), At(-40)}, 30, 30, 30, THeartBeatVerdict::TimedOut},
    };
    // The current time is passed in, so the boundary seconds are tested exactly and without
    // sleeping.
    for (const auto& t : cases)
        EXPECT_EQ(CheckHeartBeat(t.times, At(t.now), t.interval, t.timeout), t.expected) << t.name;
}

TEST(HeartBeat, SilentPeerIsClosedWhileAnsweringAndHandledPeersStay)
{
    // Pings each second with a time-out of 2 s: the interval is the shorter one, so the silent
    // peer is judged by its whole unanswered series, not by its latest ping.
    HeartBeatServer s(1, 2);
    s.Start();
    Peer silent = OpenPeer(s);
    Peer handled = OpenPeer(s);
    {
        // The server is already running, so its heartbeat handler may be reading HandledGuid at
        // this moment.
        std::lock_guard l(s.Lock);
        s.HandledGuid = handled.Guid();
    }
    TqelWSClientOptions options;
    options.Port = s.Port;
    // A real client replies to pings by itself, unlike the raw peers, and so stands for the
    // answering side.
    TqelWSClient answering(options);
    answering.Connect();

    bool closed = false;
    const auto frames = FramesUntilClosed(silent, 15000ms, closed);
    ASSERT_TRUE(closed) << "the silent peer was not closed";
    const auto pings = std::count_if(frames.begin(), frames.end(), [](const WireFrame& f) {
        return f.OpCode == 9 && IsTimeStamp(f.Payload);
    });
    EXPECT_GE(pings, 2) << "pings carry yyyymmddhhnnsszzz; the series lasted at least the time-out";
    const auto failures = s.FailuresSeen();
    ASSERT_EQ(failures.size(), 1u) << failures.back().first << " " << failures.back().second << " handled "
                                   << handled.Guid() << " silent " << silent.Guid();
    // The failure must carry the silent peer's identifier, which shows that neither of the other
    // two connections was blamed.
    EXPECT_EQ(failures[0], std::make_pair(silent.Guid(), std::string(kHeartBeatTimeoutExceeded)));

    std::this_thread::sleep_for(2500ms); // one more time-out tick
    EXPECT_TRUE(answering.Connected());
    EXPECT_FALSE(handled.Conn->Disconnected());
    for (const auto& f : Received(handled))
        EXPECT_NE(f.OpCode, 9) << "a handled connection is not pinged by the server";
    EXPECT_EQ(s.FailuresSeen().size(), 1u);
}

TEST(HeartBeat, WithoutTimeOutPingsGoOnAndNobodyIsClosed)
{
    // A time-out of 0 leaves the ping timer running but starts no time-out timer, so an unanswered
    // peer stays connected. In 3.5 s about three pings fall due; asking for two leaves room for a
    // late start.
    HeartBeatServer s(1, 0);
    s.Start();
    Peer silent = OpenPeer(s);
    bool closed = false;
    const auto frames = FramesUntilClosed(silent, 3500ms, closed);
    EXPECT_FALSE(closed);
    EXPECT_GE(std::count_if(frames.begin(), frames.end(), [](const WireFrame& f) { return f.OpCode == 9; }), 2);
    EXPECT_TRUE(s.S.HeartBeatTimerRunning());
    EXPECT_FALSE(s.S.HeartBeatTimeoutTimerRunning());
    EXPECT_TRUE(s.FailuresSeen().empty());
}

TEST(HeartBeat, PeerThatStopsReadingIsClosed)
{
    HeartBeatServer s(1, 1);
    s.Start();
    Peer stuck = OpenPeer(s); // never reads again
    EXPECT_TRUE(WaitUntil([&] { return stuck.Conn->Disconnected(); }, 10000ms));
    // Being disconnected is not enough: the server must also drop the connection from its list,
    // even though the peer does not read what it is sent.
    EXPECT_TRUE(WaitUntil([&] { return s.S.Count() == 0; }, 10000ms));
}

TEST(HeartBeat, UnansweredPingsAreRememberedUpToABound)
{
    PeerServer s;
    s.Start();
    Peer silent = OpenPeer(s);
    // Ten pings more than the list holds: p0 to p9 are pushed out by later ones, which leaves p10
    // at the front and the newest at the back.
    for (std::size_t i = 0; i < kMaxPendingPings + 10; ++i)
        silent.Conn->Ping("p" + std::to_string(i));
    const auto pending = silent.Conn->PendingPings();
    ASSERT_EQ(pending.size(), kMaxPendingPings);
    EXPECT_EQ(pending.front().Text, "p10");
    EXPECT_EQ(pending.back().Text, "p" + std::to_string(kMaxPendingPings + 9));
}
