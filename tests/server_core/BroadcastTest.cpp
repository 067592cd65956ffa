// Broadcasts over real loopback WebSocket connections: who is reached by the protocol, channel,
// include and exclude arguments, binary broadcasts, and pings with OnBeforeHeartBeat.
#include "PeerSupport.h"

#include <gtest/gtest.h>

using namespace qel;
using namespace qel::test;

using Strings = std::vector<std::string>;

TEST(Broadcast, EmptyArgumentsReachEveryConnectionWithoutASubProtocolAndNoneWithOne)
{
    PeerServer s;
    s.Start();
    Peer a = OpenPeer(s);
    Peer chat = OpenPeer(s, "chat");
    Peer b = OpenPeer(s);
    ASSERT_EQ(chat.Conn->Protocol(), "chat");
    s.S.Broadcast("to all");
    EXPECT_EQ(Texts(a), Strings{"to all"});
    EXPECT_EQ(Texts(b), Strings{"to all"});
    EXPECT_EQ(Texts(chat), Strings{});
}

TEST(Broadcast, ProtocolArgumentSelectsConnectionsOfThatSubProtocolIgnoringCase)
{
    // One flag for each peer: whether this protocol argument must reach it. The empty argument is
    // no wildcard and picks only the plain peer.
    struct Case {
        std::string Protocol;
        bool Plain, Chat, Other;
    };
    const Case cases[] = {
        {"chat", false, true, false},
        {"CHAT", false, true, false},
        {"Other", false, false, true},
        {"nobody", false, false, false},
        {"", true, false, false},
    };
    PeerServer s;
    s.Start();
    Peer plain = OpenPeer(s);
    Peer chat = OpenPeer(s, "chat");
    Peer other = OpenPeer(s, "other");
    // The same peers serve all cases in turn, so each count relies on Texts returning only what
    // arrived since the last call.
    for (const auto& c : cases) {
        SCOPED_TRACE("protocol \"" + c.Protocol + "\"");
        s.S.Broadcast("hi", "", c.Protocol);
        EXPECT_EQ(Texts(plain).size(), c.Plain ? 1u : 0u);
        EXPECT_EQ(Texts(chat).size(), c.Chat ? 1u : 0u);
        EXPECT_EQ(Texts(other).size(), c.Other ? 1u : 0u);
    }
}

TEST(Broadcast, IncludeAndExcludeListsCompareIdentifiersIgnoringCaseAndSplitStrictly)
{
    PeerServer s;
    s.Start();
    Peer p[3] = {OpenPeer(s), OpenPeer(s), OpenPeer(s)};
    const std::string a = p[0].Guid(), b = p[1].Guid(), c = p[2].Guid();
    // In the fourth case c stands in both lists and stays out, so exclusion decides. In the fifth
    // the spaces stay attached to the identifiers of a and b, which then match nobody; an include
    // list without a match reaches nobody rather than everybody.
    struct Case {
        std::string Name, Exclude, Include;
        bool Reached[3];
    };
    const Case cases[] = {
        {"exclude in lower case", Lower(a), "", {false, true, true}},
        {"exclude two", a + "," + c, "", {false, true, false}},
        {"include in lower case", "", Lower(b), {false, true, false}},
        {"include wins nothing back from exclude", c, a + "," + c, {true, false, false}},
        {"a space is part of the item", "", " " + a + "," + b + " ", {false, false, false}},
        {"unknown identifiers only", "", "NOBODY", {false, false, false}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        s.S.Broadcast("hi", "", "", k.Exclude, k.Include);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Texts(p[i]).size(), k.Reached[i] ? 1u : 0u) << "peer " << i;
    }
}

TEST(Broadcast, ChannelArgumentWithAndWithoutTheChannelIndex)
{
    struct Case {
        bool Index;
        std::string Channel;
        bool News, Sport, None;
    };
    const Case cases[] = {
        // The index looks the argument up as one exact name.
        {true, "news", true, false, false},
        {true, "news,Sport", false, false, false},
        {true, "NEWS", false, false, false},
        {true, "Sport", false, true, false},
        // Without it every connection's subscriptions are tested, by item and ignoring case.
        {false, "news", true, false, false},
        {false, "news,Sport", true, true, false},
        {false, "NEWS", true, false, false},
        {false, "sport", false, true, false},
        {false, "weather", false, false, false},
    };
    for (const bool index : {true, false}) {
        // The index is switched before Start, so each mode gets its own server and peers, and the
        // rows of the other mode are skipped.
        PeerServer s;
        s.S.Optimizations().Channels.Enabled = index;
        s.Start();
        Peer news = OpenPeer(s), sport = OpenPeer(s), none = OpenPeer(s);
        // The capitals matter: with the index "Sport" is found under exactly this spelling,
        // without it "sport" matches as well.
        news.Conn->DoSubscribe("news");
        sport.Conn->DoSubscribe("Sport");
        for (const auto& c : cases) {
            if (c.Index != index)
                continue;
            SCOPED_TRACE(std::string(index ? "index, " : "no index, ") + "channel \"" + c.Channel + "\"");
            s.S.Broadcast("hi", c.Channel);
            EXPECT_EQ(Texts(news).size(), c.News ? 1u : 0u);
            EXPECT_EQ(Texts(sport).size(), c.Sport ? 1u : 0u);
            EXPECT_EQ(Texts(none).size(), c.None ? 1u : 0u);
        }
    }
}

// All three peers are in the room, yet two filters thin them out: the empty protocol drops chat,
// the exclude list drops the third peer by its identifier.
TEST(Broadcast, ChannelMembersStillPassTheProtocolAndListFilters)
{
    PeerServer s;
    s.Start();
    Peer plain = OpenPeer(s), chat = OpenPeer(s, "chat"), excluded = OpenPeer(s);
    for (Peer* p : {&plain, &chat, &excluded})
        p->Conn->DoSubscribe("room");
    s.S.Broadcast("hi", "room", "", excluded.Guid());
    EXPECT_EQ(Texts(plain), Strings{"hi"});
    EXPECT_EQ(Texts(chat), Strings{});
    EXPECT_EQ(Texts(excluded), Strings{});
}

TEST(Broadcast, ChannelNobodySubscribedToIsLeftBehindEmpty)
{
    PeerServer s;
    s.Start();
    Peer a = OpenPeer(s);
    // FindQueue only looks: asking for an unknown name gives null. The broadcast is what adds the
    // queue to the index, with no members and nobody reached.
    EXPECT_EQ(s.S.Channels().FindQueue("ghost"), nullptr);
    s.S.Broadcast("boo", "ghost");
    const auto ghost = s.S.Channels().FindQueue("ghost");
    ASSERT_NE(ghost, nullptr);
    EXPECT_EQ(ghost->GetCount(), 0);
    EXPECT_EQ(s.S.Channels().GetQueuesDelimitedText(), "ghost");
    EXPECT_EQ(Texts(a), Strings{});
}

TEST(Broadcast, SubscriptionsFollowTheConnectionIntoAndOutOfTheChannelIndex)
{
    PeerServer s;
    s.Start();
    Peer a = OpenPeer(s), b = OpenPeer(s);
    // The text is split at the comma into two subscriptions, made in order, so the last one is
    // sport.
    a.Conn->DoSubscribe("news,sport");
    b.Conn->DoSubscribe("news");
    auto& channels = s.S.Channels();
    EXPECT_EQ(channels.GetQueueByName("news")->GetCount(), 2);
    EXPECT_EQ(a.Conn->LastSubscription(), "sport");
    a.Conn->DoUnSubscribe("sport");
    EXPECT_EQ(channels.GetQueueByName("sport")->GetCount(), 0);
    EXPECT_EQ(a.Conn->LastUnSubscription(), "sport");
    const std::string gone = a.Guid();
    a.Client.reset(); // the peer goes away
    // The server notices the closed socket in its own time, hence the wait. The one channel left
    // is news, held by b; the emptied sport is gone.
    EXPECT_TRUE(WaitUntil([&] { return channels.GetCount() == 1; })) << channels.GetCount();
    EXPECT_EQ(channels.GetQueueByName("news")->GetItem(gone), nullptr);
    EXPECT_NE(channels.GetQueueByName("news")->GetItem(b.Guid()), nullptr);
}

TEST(Broadcast, WithoutTheChannelIndexSubscriptionsLeaveItUntouched)
{
    PeerServer s;
    s.S.Optimizations().Channels.Enabled = false;
    s.Start();
    Peer a = OpenPeer(s);
    a.Conn->DoSubscribe("news");
    // Nothing enters the index here; the connection still keeps its subscriptions, which is what a
    // broadcast without the index tests.
    EXPECT_EQ(s.S.Channels().GetCount(), 0);
    EXPECT_EQ(s.S.Channels().FindQueue("news"), nullptr);
}

TEST(Broadcast, BinaryBroadcastArrivesAsOneBinaryMessage)
{
    PeerServer s;
    s.Start();
    Peer a = OpenPeer(s), chat = OpenPeer(s, "chat");
    // The bytes include a zero, which would end a C string, and 0xFF and 0x80, which are not valid
    // UTF-8 here, so treating them as text could show.
    const Bytes data{0, 1, 2, 0xFF, 0x80};
    s.S.Broadcast(data);
    const auto frames = Received(a);
    ASSERT_EQ(frames.size(), 1u);
    // Fin with opcode 2 means a whole binary message in one frame, not the first of several
    // fragments.
    EXPECT_TRUE(frames[0].Fin);
    EXPECT_EQ(frames[0].OpCode, 2);
    EXPECT_EQ(frames[0].Payload, data);
    EXPECT_TRUE(Received(chat).empty());
    s.S.Broadcast(data, "", "chat");
    ASSERT_EQ(Received(chat).size(), 1u);
    EXPECT_TRUE(Received(a).empty());
}

TEST(Broadcast, HandledHeartBeatSuppressesThePingAndIsStoredInTheConnection)
{
    PeerServer s;
    // The handler dereferences this pointer, so it must be set before the first Ping, yet it can
    // be set only once the peer exists.
    Peer* handledPeer = nullptr;
    std::atomic<int> asked{0};
    s.S.SetOnBeforeHeartBeat([&](void* sender, TqelWSConnection* c, bool& handled) {
        EXPECT_EQ(sender, &s.S);
        // The flag starts false for each connection, so the answer for one does not carry over to
        // the next.
        EXPECT_FALSE(handled);
        ++asked;
        handled = c == handledPeer->Conn.get();
    });
    s.Start();
    Peer handled = OpenPeer(s), plain = OpenPeer(s, "chat");
    handledPeer = &handled;
    s.S.Ping("beat");
    // Both peers are asked, also the one with a sub-protocol: Ping does not filter by protocol as
    // Broadcast does.
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(Received(handled).empty());
    const auto frames = Received(plain);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].OpCode, 9);
    EXPECT_EQ(ToText(frames[0].Payload), "beat");
    EXPECT_TRUE(handled.Conn->CustomHeartBeat());
    EXPECT_FALSE(plain.Conn->CustomHeartBeat());
}

TEST(Broadcast, PingWithoutTextSendsTheLocalTimeAsSeventeenDigits)
{
    PeerServer s;
    s.Start();
    Peer a = OpenPeer(s);
    s.S.Ping("");
    const auto frames = Received(a);
    ASSERT_EQ(frames.size(), 1u);
    const std::string text = ToText(frames[0].Payload);
    // Only the form is checked, not the value: the search for a character that is no digit has to
    // come up empty.
    EXPECT_EQ(text.size(), 17u) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
}

TEST(Broadcast, AFailingCandidateIsReportedAndClosedWhileTheWalkGoesOn)
{
    PeerServer s;
    std::string failing;
    s.S.SetOnBeforeHeartBeat([&](void*, TqelWSConnection* c, bool&) {
        if (c->Guid() == failing)
            throw std::runtime_error("no heartbeat here");
    });
    s.Start();
    Peer first = OpenPeer(s), middle = OpenPeer(s), last = OpenPeer(s);
    // The failing peer was opened between two others, so a walk from either end still has one to
    // reach after the exception.
    failing = middle.Guid();
    s.S.Ping("beat");
    EXPECT_EQ(s.Exceptions(), Strings{failing});
    EXPECT_EQ(Received(first).size(), 1u);
    EXPECT_EQ(Received(last).size(), 1u);
    EXPECT_TRUE(middle.Client->ClosedByPeer(std::chrono::milliseconds(5000)));
}

TEST(Broadcast, ChannelsJoinedBeforeTheHandshakeAreLeftWhenTheSocketCloses)
{
    PeerServer s;
    s.S.SetOnTCPConnect([](TqelWSConnection* c, bool&) { c->DoSubscribe("early"); });
    s.Start();
    auto quitter = std::make_unique<TestClient>(s.Port, false);
    // The client sends no handshake; the channel comes from the connect handler alone. Waiting for
    // it makes sure there is a membership to clean up before the socket closes.
    ASSERT_TRUE(WaitUntil([&] { return s.S.Channels().GetCount() == 1; }));
    quitter.reset();
    EXPECT_TRUE(WaitUntil([&] { return s.S.Channels().GetCount() == 0; }));
}
