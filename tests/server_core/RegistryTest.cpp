// The connection registry over real loopback connections: lookups by identifier with and
// without the registry, sends by identifier, the live list, and the delayed release of
// connection objects.
#include "PeerSupport.h"

#include <gtest/gtest.h>

using namespace qel;
using namespace qel::test;

using Strings = std::vector<std::string>;

namespace {

// The parameter is copied into Optimizations().Connections.Enabled before the server starts, so
// each TEST_P in this fixture runs once with lookups through the registry and once through the
// live list.
class WithAndWithoutRegistry : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Registry, WithAndWithoutRegistry, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Registry" : "LiveList"; });

} // namespace

TEST_P(WithAndWithoutRegistry, ConnectionsByGUIDComparesIdentifiersExactly)
{
    PeerServer s;
    s.S.Optimizations().Connections.Enabled = GetParam();
    s.Start();
    Peer a = OpenPeer(s), b = OpenPeer(s);
    EXPECT_EQ(s.S.ConnectionsByGUID(a.Guid()), a.Conn);
    EXPECT_EQ(s.S.ConnectionsByGUID(b.Guid()), b.Conn);
    // An identifier made of digits alone would survive Lower unchanged and the next lookup would
    // find it, so the test stops here unless there is at least one letter.
    ASSERT_NE(a.Guid(), Lower(a.Guid())) << "identifiers are upper-case hexadecimal";
    EXPECT_EQ(s.S.ConnectionsByGUID(Lower(a.Guid())), nullptr);
    EXPECT_EQ(s.S.ConnectionsByGUID(""), nullptr);
    // With the option off the registry stays empty although both peers are connected, which shows
    // that the lookups above were answered without it.
    EXPECT_EQ(s.S.Registry().GetCount(), GetParam() ? 2 : 0);
}

TEST_P(WithAndWithoutRegistry, WriteDataReachesOnlyEstablishedConnections)
{
    PeerServer s;
    s.S.Optimizations().Connections.Enabled = GetParam();
    // A request that stops half-way keeps its connection gathering it.
    s.S.Options().SetReadTimeOut(60000);
    // The connect handler appends to the vector while the test thread polls its size, so both take
    // this lock.
    std::mutex lock;
    std::vector<TqelWSConnectionServerPtr> accepted;
    s.S.SetOnTCPConnect([&](TqelWSConnection* c, bool&) {
        std::lock_guard l(lock);
        // Keeping a shared pointer lets the test go on using the connection object after the
        // handler returns.
        accepted.push_back(std::static_pointer_cast<TqelWSConnectionServer>(c->shared_from_this()));
    });
    s.Start();
    TestClient halfway(s.Port, false);
    // The blank line that ends the headers is left out, so the handshake cannot complete.
    halfway.Send("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard l(lock);
        return accepted.size() == 1;
    }));
    // Copied before the next peer opens, because that accept makes the handler append to the same
    // vector.
    const auto pending = accepted[0];
    Peer a = OpenPeer(s);

    EXPECT_FALSE(pending->Enabled());
    // The registry holds established connections only; the live list holds it all along.
    EXPECT_EQ(s.S.ConnectionsByGUID(pending->Guid()), GetParam() ? nullptr : pending);
    // In the live-list run the identifier was just found, so the refusal there comes from the
    // connection's state and not from an unknown identifier.
    EXPECT_FALSE(s.S.WriteData(pending->Guid(), std::string("not yet")));
    EXPECT_FALSE(s.S.WriteData(pending->Guid(), Bytes{1, 2}));
    EXPECT_FALSE(s.S.WriteData("0123456789ABCDEF0123456789ABCDEF", std::string("nobody")));
    EXPECT_FALSE(s.S.WriteData(Lower(a.Guid()), std::string("wrong case")));
    EXPECT_TRUE(s.S.WriteData(a.Guid(), std::string("for a")));
    EXPECT_TRUE(s.S.WriteData(a.Guid(), Bytes{7, 8, 9}));
    const auto frames = Received(a);
    // Exactly two frames also proves that the refused writes sent nothing to this peer. The string
    // overload arrives as opcode 1 (text), the Bytes overload as opcode 2 (binary).
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].OpCode, 1);
    EXPECT_EQ(ToText(frames[0].Payload), "for a");
    EXPECT_EQ(frames[1].OpCode, 2);
    EXPECT_EQ(frames[1].Payload, (Bytes{7, 8, 9}));
}

TEST_P(WithAndWithoutRegistry, WriteDataToAClosingConnectionIsFalse)
{
    PeerServer s;
    s.S.Optimizations().Connections.Enabled = GetParam();
    s.Start();
    Peer a = OpenPeer(s);
    a.Conn->SetDisconnected(true);
    EXPECT_FALSE(s.S.WriteData(a.Guid(), std::string("too late")));
}

TEST(Registry, DisconnectRemovesTheEntry)
{
    PeerServer s;
    s.Start();
    Peer a = OpenPeer(s), b = OpenPeer(s);
    const std::string gone = a.Guid();
    a.Client.reset();
    // The server notices the closed socket on its own time, so the drop from 2 entries to 1 is
    // polled.
    EXPECT_TRUE(WaitUntil([&] { return s.S.Registry().GetCount() == 1; }));
    EXPECT_EQ(s.S.ConnectionsByGUID(gone), nullptr);
    EXPECT_FALSE(s.S.WriteData(gone, std::string("gone")));
    EXPECT_EQ(s.S.ConnectionsByGUID(b.Guid()), b.Conn);
}

TEST(Registry, CreatedWithTheCacheSizeAndGroupLevelOfItsFirstUse)
{
    PeerServer s;
    // Both values have to be in place before the first peer connects, because the registry takes
    // them when it is created.
    s.S.Optimizations().Connections.CacheSize = 3;
    s.S.Optimizations().Connections.GroupLevel = 2;
    s.Start();
    Peer a = OpenPeer(s), b = OpenPeer(s);
    auto& registry = s.S.Registry();
    EXPECT_EQ(registry.CacheSize(), 3);
    EXPECT_EQ(registry.GroupLevel(), 2);
    s.S.Optimizations().Connections.GroupLevel = 5; // too late: the registry exists
    EXPECT_EQ(s.S.Registry().GroupLevel(), 2);
    // The group level is the length of the identifier prefix that names a group: at level 2 an
    // identifier starting "A7F0" belongs to group "A7".
    const auto group = registry.QueueCache().GetQueue(a.Guid());
    EXPECT_EQ(group->QueueName(), a.Guid().substr(0, 2));
    EXPECT_NE(group->Queue().GetItem(a.Guid()), nullptr);
    // This lookup has to come before the cache check, since finding the entry is what puts it
    // there.
    EXPECT_EQ(s.S.ConnectionsByGUID(a.Guid()), a.Conn);
    EXPECT_NE(group->Cache().GetItem(a.Guid()), nullptr) << "a found entry joins the recent-lookups list";
}

TEST(Registry, ConnectionsIndexesTheLiveList)
{
    PeerServer s;
    s.Start();
    Peer a = OpenPeer(s), b = OpenPeer(s);
    ASSERT_EQ(s.S.Count(), 2);
    std::vector<TqelWSConnectionServerPtr> seen{s.S.Connections(0), s.S.Connections(1)};
    EXPECT_TRUE((seen == std::vector{a.Conn, b.Conn}) || (seen == std::vector{b.Conn, a.Conn}));
    EXPECT_EQ(s.S.Connections(2), nullptr);
    EXPECT_EQ(s.S.Connections(-1), nullptr);
    // The list stays locked until UnLockList. The size check is an EXPECT because a failing ASSERT
    // would return from the test with the lock still held.
    auto& list = s.S.LockList();
    EXPECT_EQ(list.size(), 2u);
    s.S.UnLockList();
}

// ---- Delayed release ------------------------------------------------------------------------

namespace {

// Starts a server with one open peer. The options are set before Start, and A is declared after S
// so that it is destroyed while the server still exists.
struct Released {
    PeerServer S;
    Peer A;
    explicit Released(bool aEnabled)
    {
        S.S.Optimizations().ConnectionsFree.Enabled = aEnabled;
        S.S.Optimizations().ConnectionsFree.Interval = 1;
        S.Start();
        A = OpenPeer(S);
    }
};

} // namespace

TEST(DelayedRelease, WithoutTheListAConnectionIsMarkedFreedAtOnce)
{
    Released r(false);
    EXPECT_FALSE(r.S.S.ConnectionsFreeTimerRunning());
    r.S.S.DoFreeConnection(r.A.Conn);
    EXPECT_TRUE(r.A.Conn->Freed());
    EXPECT_EQ(r.S.S.ConnectionsFreeCount(), 0);
}

TEST(DelayedRelease, TheTimerTickFreesWhatTheListHolds)
{
    Released r(true);
    ASSERT_TRUE(r.S.S.ConnectionsFreeTimerRunning());
    r.S.S.DoFreeConnection(r.A.Conn);
    EXPECT_FALSE(r.A.Conn->Freed());
    EXPECT_EQ(r.S.S.ConnectionsFreeCount(), 1);
    EXPECT_TRUE(WaitUntil([&] { return r.S.S.ConnectionsFreeCount() == 0; }));
    EXPECT_TRUE(r.A.Conn->Freed());
}

TEST(DelayedRelease, DeactivationEmptiesTheList)
{
    Released r(true);
    // The running timer was started with interval 1, so the server is stopped and started again to
    // pick up the long one.
    r.S.S.Optimizations().ConnectionsFree.Interval = 3600; // only the deactivation frees
    r.S.S.SetActive(false);
    r.S.S.SetActive(true);
    ASSERT_TRUE(r.S.S.ConnectionsFreeTimerRunning());
    auto held = std::make_shared<TqelWSConnectionServer>();
    std::weak_ptr<TqelWSConnectionServer> watch = held;
    r.S.S.DoFreeConnection(held);
    held.reset();
    EXPECT_FALSE(watch.expired()) << "the list owns what it holds";
    r.S.S.SetActive(false);
    EXPECT_EQ(r.S.S.ConnectionsFreeCount(), 0);
    EXPECT_TRUE(watch.expired());
}

TEST(DelayedRelease, UnderChurnTheOldestGoBeforeTheirTick)
{
    qel::TqelWebSocketHTTPServer s;
    s.Optimizations().ConnectionsFree.Enabled = true;
    std::weak_ptr<TqelWSConnectionServer> oldest;
    // The bound is inclusive, so one object more than the limit goes in: with a limit of 4, i
    // would run from 0 to 4 and the fifth object would push out the first. The server is never
    // activated, so the limit and not a tick has to cause the release.
    for (std::size_t i = 0; i <= qel::kMaxDelayedRelease; ++i) {
        auto conn = std::make_shared<TqelWSConnectionServer>();
        if (i == 0)
            oldest = conn;
        s.DoFreeConnection(conn);
    }
    EXPECT_EQ(s.ConnectionsFreeCount(), static_cast<std::int32_t>(qel::kMaxDelayedRelease));
    EXPECT_TRUE(oldest.expired()) << "the first one in was let go";
}
