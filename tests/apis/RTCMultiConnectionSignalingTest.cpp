// Rooms, presence and relay of the RTCMultiConnection signaling server, driven by clients on the
// Socket.IO polling transport; and the pages it serves.
#include "HTTPExchange.h"
#include "WebSocketClient.h"
#include "qelEngineIO_Payload.h"
#include "qelWebSocket_Server.h"
#include "qelWebSocket_Server_API_RTCMultiConnection.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

namespace qel::test {
namespace {

// Each test gets its own server, port and API object, so rooms and users do not carry over.
// Clients are real HTTP sessions: Open starts one, Emit posts a packet, Received polls for what
// has been queued and Close ends the session. Tests compare those packets and also ask Api
// directly about rooms and users.
class Signaling : public ::testing::Test {
protected:
    TqelWebSocketHTTPServer S;
    // Initialized from S, so S has to be declared above it. Api comes after both and is therefore
    // destroyed while S still exists.
    std::uint16_t Port = ListenOnLoopback(S);
    TqelWSAPIServer_RTCMultiConnection Api;

    Signaling()
    {
        // HTTPExchange stops reading after 200 rounds of 50 ms, about 10 s, so a poll with nothing
        // to deliver must be answered well before that. Many checks here poll a client that should
        // have received nothing.
        Api.SocketIO().PingInterval = 100; // an idle poll comes back soon
        // Used only for the URL written into pages, not for listening; clients connect to Port.
        // The page test looks for this 8443.
        Api.RTCMultiConnection().Server.Port = 8443;
        Api.BeginLoading();
        Api.SetServer(&S);
        Api.EndLoading();
        S.SetActive(true);
    }
    ~Signaling() override
    {
        // Undoes the constructor in reverse: the server stops first, then the API is detached.
        S.SetActive(false);
        Api.SetServer(nullptr);
    }

    // A client on the polling transport, as the browser library opens it.
    struct Client {
        std::string Sid;
        // The id passed to Open. With an empty one the server assigns its own, which is not copied
        // back here.
        std::string UserId;
    };
    // A GET without sid starts a session, and the answer's open packet names its id. The room goes
    // into the query only; it creates no room until an open-room event is sent.
    Client Open(const std::string& aUserId, const std::string& aRoom = "random")
    {
        const auto answer =
            HTTPExchange(Port, "GET", "/socket.io/?userid=" + aUserId + "&sessionid=" + aRoom +
                                          "&msgEvent=qelRTCMultiConnection&EIO=3&transport=polling&t=1");
        const auto at = answer.Body.find("\"sid\":\"");
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a Client. On failure the test goes on with an empty Sid.
        EXPECT_NE(at, std::string::npos) << answer.Body;
        // The searched text is 7 characters long, so at + 7 is the first character of the id, of
        // which 20 are taken.
        return {at == std::string::npos ? "" : answer.Body.substr(at + 7, 20), aUserId};
    }
    std::string Target(const Client& c) { return "/socket.io/?EIO=3&transport=polling&sid=" + c.Sid; }
    // Tests look into Api straight after this returns, so they count on the packet having been
    // handled before the ok arrives.
    void Emit(const Client& c, const std::string& aPacket)
    {
        EXPECT_EQ(HTTPExchange(Port, "POST", Target(c), EncodeEngineIOPayload({aPacket})).Body, "ok");
    }
    // Everything sent to the client since its last poll (no-ops left out).
    std::vector<std::string> Received(const Client& c)
    {
        // One poll takes everything queued, in order, so a second call sees only newer packets;
        // some tests call this just to clear the queue. An idle poll yields the Engine.IO no-op 6,
        // which is dropped, leaving an empty list.
        std::vector<std::string> packets, kept;
        DecodeEngineIOPayload(HTTPExchange(Port, "GET", Target(c)).Body, packets);
        for (auto& p : packets)
            if (p != "6")
                kept.push_back(std::move(p));
        return kept;
    }
    // The client's session ends as when its browser closes.
    void Close(const Client& c) { Emit(c, "1"); }
};

using Packets = std::vector<std::string>;

TEST_F(Signaling, OpenPresenceJoinAndRelayBetweenTwoUsers)
{
    const Client owner = Open("alice"), guest = Open("bob"), stranger = Open("carol");
    // In 420, 4 is an Engine.IO message, 2 a Socket.IO event and 0 the acknowledgement id, which
    // the answer repeats after 43. So 420 is answered by 430 and 425 by 435, while a bare 42 asks
    // for no answer.
    Emit(owner, R"(420["open-room",{"sessionid":"room1","session":{"audio":true,"video":true}}])");
    EXPECT_EQ(Received(owner), Packets{"430[true]"});

    Emit(guest, R"(421["check-presence","room1"])");
    Emit(stranger, R"(425["check-presence","nowhere"])");
    EXPECT_EQ(Received(guest),
              Packets{R"(431[true,"room1",{"_room":{"isFull":false,"isPasswordProtected":false}}])"});
    // A missing room is told apart only by the leading false; the room object is still sent, with
    // both flags false.
    EXPECT_EQ(Received(stranger),
              Packets{R"(435[false,"nowhere",{"_room":{"isFull":false,"isPasswordProtected":false}}])"});

    Emit(guest, R"(422["join-room",{"sessionid":"room1"}])");
    EXPECT_EQ(Received(guest), Packets{"432[true]"});
    EXPECT_EQ(Received(owner), Packets{R"(42["user-connected","bob"])"});

    // To one user: marked as coming from a room that is not full, after its own members.
    Emit(guest, R"(42["qelRTCMultiConnection",{"remoteUserId":"alice","sender":"bob","extra":{"name":"B"}}])");
    // Compared byte for byte: relayed events have a space after the event name's comma, while the
    // server's own notices have none. The room mark is added inside the existing extra object; the
    // participation request further down gets none.
    EXPECT_EQ(Received(owner),
              Packets{R"(42["qelRTCMultiConnection", {"remoteUserId":"alice","sender":"bob",)"
                      R"("extra":{"name":"B","_room":{"isFull":false}}}])"});
    // A participation request to the room: every other member, each copy naming its recipient;
    // the sender gets nothing.
    Emit(owner, R"(42["qelRTCMultiConnection",{"remoteUserId":"room1","sender":"alice",)"
                R"("message":{"newParticipationRequest":true}}])");
    EXPECT_EQ(Received(guest), Packets{R"(42["qelRTCMultiConnection", {"remoteUserId":"bob","sender":"alice",)"
                                       R"("message":{"newParticipationRequest":true}}])"});
    EXPECT_EQ(Received(owner), Packets{});

    Close(guest);
    EXPECT_EQ(Received(owner), Packets{R"(42["user-disconnected","bob"])"});
}

TEST_F(Signaling, OpeningAnExistingRoomOrJoiningAMissingOneIsRefused)
{
    const Client owner = Open("alice"), other = Open("bob");
    Emit(owner, R"(420["open-room",{"sessionid":"room1"}])");
    Emit(other, R"(420["open-room",{"sessionid":"room1"}])");
    Emit(other, R"(421["join-room",{"sessionid":"room2"}])");
    Emit(other, R"(42["join-room",{"nosessionid":"room1"}])"); // no member, no answer
    EXPECT_EQ(Received(owner), Packets{"430[true]"});
    EXPECT_EQ(Received(other), (Packets{R"(430[false,"Room not available"])", R"(431[false,"Room not available"])"}));
    // Still alice alone: neither the refused opening nor the message without a sessionid has put
    // bob into the room.
    EXPECT_EQ(Api.FindRoom("room1")->Users().GetCount(), 1);
}

TEST_F(Signaling, ASecondSessionClaimingALiveUserIdIsToldItIsTakenAndTakesPartInNothing)
{
    const Client owner = Open("alice"), first = Open("bob");
    Emit(owner, R"(420["open-room",{"sessionid":"room1"}])");
    Emit(first, R"(421["join-room",{"sessionid":"room1"}])");
    EXPECT_EQ(Received(owner), (Packets{"430[true]", R"(42["user-connected","bob"])"}));

    const Client thief = Open("bob");
    const auto told = Received(thief);
    ASSERT_EQ(told.size(), 1u);
    // rfind with position 0 tests for a prefix. The third argument is left open because its value
    // is not fixed by this test.
    EXPECT_EQ(told[0].rfind(R"(42["userid-already-taken","bob",")", 0), 0u) << told[0];
    // Both requests carry acknowledgement ids, yet the queue stays empty below: a refused session
    // is not even answered with false. The message alice sends to bob goes to the first session
    // alone.
    Emit(thief, R"(422["join-room",{"sessionid":"room1"}])");
    Emit(thief, R"(423["open-room",{"sessionid":"room2"}])");
    Emit(thief, R"(42["qelRTCMultiConnection",{"remoteUserId":"alice","sender":"bob"}])");
    Emit(owner, R"(42["qelRTCMultiConnection",{"remoteUserId":"bob","sdp":"s"}])");
    EXPECT_EQ(Received(thief), Packets{});
    EXPECT_EQ(Received(owner), Packets{}) << "nothing from the second session";
    EXPECT_EQ(Received(first).size(), 2u) << "the join answer and the message to bob";
    EXPECT_FALSE(Api.FindRoom("room2"));
    EXPECT_EQ(Api.FindUser("bob")->Sid(), first.Sid);

    // Once the holder has gone, the id is free again.
    Close(thief);
    EXPECT_EQ(Api.FindUser("bob")->Sid(), first.Sid) << "the refused session's end leaves the holder";
    Close(first);
    EXPECT_EQ(Received(owner), Packets{R"(42["user-disconnected","bob"])"});
    const Client back = Open("bob");
    // room1 still exists because alice never left it, so the new bob can join under the freed id.
    Emit(back, R"(421["join-room",{"sessionid":"room1"}])");
    EXPECT_EQ(Received(back), Packets{"431[true]"});
}

TEST_F(Signaling, ClientsWithoutAUserIdAreGivenDistinctOnes)
{
    const Client owner = Open("alice"), one = Open(""), two = Open("");
    Emit(owner, R"(420["open-room",{"sessionid":"room1"}])");
    Emit(one, R"(421["join-room",{"sessionid":"room1"}])");
    Emit(two, R"(421["join-room",{"sessionid":"room1"}])");
    // Only the first packet is fixed, since the first joiner is also notified when the second one
    // arrives. at() throws on an empty list, which fails the test instead of reading past the end.
    EXPECT_EQ(Received(one).at(0), "431[true]");
    EXPECT_EQ(Received(two).at(0), "431[true]");
    const auto notices = Received(owner);
    ASSERT_EQ(notices.size(), 3u);
    // notices[0] is the answer to open-room; the other two announce the joiners and differ only if
    // their assigned ids differ.
    EXPECT_NE(notices[1], notices[2]);
    EXPECT_EQ(Api.FindRoom("room1")->Users().GetCount(), 3);
}

TEST_F(Signaling, TheLastUserLeavingRemovesTheRoom)
{
    const Client owner = Open("alice"), guest = Open("bob");
    Emit(owner, R"(420["open-room",{"sessionid":"room1"}])");
    Emit(guest, R"(420["join-room",{"sessionid":"room1"}])");
    Close(owner);
    // The room outlives the user who opened it, because the guest is still inside; it goes when
    // the guest closes too.
    ASSERT_TRUE(Api.FindRoom("room1"));
    Close(guest);
    EXPECT_FALSE(Api.FindRoom("room1"));
    const Client late = Open("dave");
    Emit(late, R"(420["join-room",{"sessionid":"room1"}])");
    EXPECT_EQ(Received(late), Packets{R"(430[false,"Room not available"])"});
}

TEST_F(Signaling, AMessageReachesAUserOnlyThroughARoomTheyShare)
{
    const Client a = Open("alice"), sam = Open("sam"), c = Open("carl"), loner = Open("lone");
    Emit(a, R"(42["open-room",{"sessionid":"r1"}])");
    Emit(c, R"(42["open-room",{"sessionid":"r2"}])");
    Emit(sam, R"(42["join-room",{"sessionid":"r1"}])");
    Received(a);
    const std::string toSam = R"(42["qelRTCMultiConnection",{"remoteUserId":"sam"}])";
    // The three senders cover being in no room, being in r2 while sam is only in r1, and sam
    // writing to itself. None of these is delivered.
    for (const Client* sender : {&loner, &c, &sam})
        Emit(*sender, toSam);
    EXPECT_EQ(Received(sam), Packets{}) << "no room shared, or the sender itself";

    Emit(a, toSam);
    // Now sam shares r1 with alice and r2 with carl, so the same text from carl that was dropped
    // before gets through. The text names no sender; the server adds it.
    Emit(sam, R"(42["join-room",{"sessionid":"r2"}])");
    Emit(c, toSam);
    const auto got = Received(sam);
    ASSERT_EQ(got.size(), 2u) << "one copy each, from r1 and then from r2";
    EXPECT_NE(got[0].find(R"("sender":"alice")"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(R"("sender":"carl")"), std::string::npos) << got[1];
}

TEST_F(Signaling, ARoomNamedAfterAUserDoesNotDivertItsMessages)
{
    const Client owner = Open("alice"), victim = Open("user-v"), thief = Open("mallory");
    Emit(owner, R"(42["open-room",{"sessionid":"r1"}])");
    Emit(victim, R"(42["join-room",{"sessionid":"r1"}])");
    // From here user-v names both a member of r1 and a room holding only mallory. The user must
    // win, even for a participation request, the kind that can also be addressed to a room.
    Emit(thief, R"(42["open-room",{"sessionid":"user-v"}])");
    Emit(thief, R"(42["join-room",{"sessionid":"r1"}])");
    // Clears the join notices so that the counts below see relayed messages only.
    Received(owner);
    Received(victim);
    Received(thief);
    for (const char* message : {R"({"remoteUserId":"user-v","sdp":"offer"})",
                                R"({"remoteUserId":"user-v","message":{"newParticipationRequest":true}})"}) {
        Emit(owner, std::string(R"(42["qelRTCMultiConnection",)") + message + "]");
        EXPECT_EQ(Received(victim).size(), 1u) << message;
        EXPECT_EQ(Received(thief), Packets{}) << message;
    }
}

TEST_F(Signaling, ARelayCarriesItsSendersOwnIdAndNamesReadOneWayOnly)
{
    const Client owner = Open("alice"), guest = Open("bob");
    Emit(owner, R"(42["open-room",{"sessionid":"r1"}])");
    Emit(guest, R"(42["join-room",{"sessionid":"r1"}])");
    Received(owner);
    // The sender is taken from the session: carol, no sender and an object all come out as bob.
    // JSON readers may disagree on which of two equal names counts, so a message that doubles
    // sender or remoteUserId is dropped, as is one without an addressee.
    const struct {
        std::string Sent, Relayed; // empty: not relayed
    } cases[] = {
        {R"({"remoteUserId":"alice","sender":"carol"})", R"({"remoteUserId":"alice","sender":"bob")"},
        {R"({"remoteUserId":"alice"})", R"({"remoteUserId":"alice","sender":"bob")"},
        {R"({"remoteUserId":"alice","sender":{"x":1}})", R"({"remoteUserId":"alice","sender":"bob")"},
        {R"({"remoteUserId":"alice","sender":"bob","sender":"carol"})", ""},
        {R"({"remoteUserId":"nobody","remoteUserId":"alice"})", ""},
        {R"({"sender":"bob"})", ""},
    };
    for (const auto& c : cases) {
        Emit(guest, R"(42["qelRTCMultiConnection",)" + c.Sent + "]");
        const auto got = Received(owner);
        if (c.Relayed.empty()) {
            EXPECT_EQ(got, Packets{}) << c.Sent;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.Sent;
        // Relayed stops before the closing brace, so members that follow the sender are not
        // compared.
        EXPECT_NE(got[0].find(c.Relayed), std::string::npos) << c.Sent << " gave " << got[0];
    }
}

TEST_F(Signaling, AParticipationRequestReachesARoomOnlyFromAMember)
{
    const std::string request =
        R"(42["qelRTCMultiConnection",{"remoteUserId":"r1","message":{"newParticipationRequest":true}}])";
    for (const bool oneWay : {false, true}) {
        // Keeps user ids distinct between the rounds (o0, then o1), while both rounds use the room
        // name r1.
        const std::string tag = oneWay ? "1" : "0";
        const Client owner = Open("o" + tag), member = Open("m" + tag), joiner = Open("j" + tag),
                     stranger = Open("s" + tag);
        Emit(owner, R"(42["open-room",{"sessionid":"r1","session":{"video":true,"oneway":)" +
                        std::string(oneWay ? "true" : "false") + "}}]");
        Emit(member, R"(42["join-room",{"sessionid":"r1"}])");
        Emit(stranger, request);
        Emit(stranger, R"(42["qelRTCMultiConnection",{"remoteUserId":"r1"}])");
        EXPECT_EQ(Received(owner), Packets{R"(42["user-connected","m)" + tag + "\"]"}) << "nothing from outside";
        EXPECT_EQ(Received(member), Packets{});

        Emit(joiner, R"(42["join-room",{"sessionid":"r1"}])");
        Emit(joiner, request);
        EXPECT_EQ(Received(owner).size(), 2u) << "the notice and the request";
        // In a two-way room the member gets the join notice and the request, in a one-way room
        // just one packet.
        EXPECT_EQ(Received(member).size(), oneWay ? 1u : 2u) << "a broadcast's viewers do not meet";
        for (const Client* c : {&owner, &member, &joiner, &stranger})
            Close(*c);
        // Everyone has to be out before the next round, whose open-room for r1 would otherwise be
        // refused and leave the room two-way.
        ASSERT_FALSE(Api.FindRoom("r1"));
    }
}

TEST_F(Signaling, AUserLeavesEveryRoomItEnteredWhenItsSessionEnds)
{
    // One websocket carries all 1000 openings, where polling would need a connection for each.
    // Sending does not wait for the server, hence the WaitUntil calls on the room count.
    auto opener = std::make_unique<WSClient>(Port, "/socket.io/?userid=owner&sessionid=r0&EIO=3&transport=websocket");
    ASSERT_EQ(opener->Texts(2).size(), 2u) << "open and connect packets";
    for (int i = 0; i < 1000; ++i)
        opener->SendText(R"(42["open-room",{"sessionid":"r)" + std::to_string(i) + R"("}])");
    ASSERT_TRUE(WaitUntil([&] { return Api.RoomCount() == 1000; })) << Api.RoomCount();
    // The guests sit in r0 and r999, the two ends of the range, so leaving only some of the rooms
    // would show.
    const Client first = Open("g1"), last = Open("g2");
    Emit(first, R"(420["join-room",{"sessionid":"r0"}])");
    Emit(last, R"(420["join-room",{"sessionid":"r999"}])");
    EXPECT_EQ(Received(first), Packets{"430[true]"});
    EXPECT_EQ(Received(last), Packets{"430[true]"});

    opener.reset();
    // Of the 1000 rooms, 998 held only the owner and vanish with it; the two with a guest remain.
    ASSERT_TRUE(WaitUntil([&] { return Api.RoomCount() == 2; })) << Api.RoomCount();
    EXPECT_EQ(Received(first), Packets{R"(42["user-disconnected","owner"])"});
    EXPECT_EQ(Received(last), Packets{R"(42["user-disconnected","owner"])"});
    EXPECT_EQ(Api.FindRoomOfUser("owner"), nullptr);
    Close(first);
    Close(last);
    EXPECT_EQ(Api.RoomCount(), 0u);
}

TEST_F(Signaling, AnOversizedMessageIsNotRelayedAndItsSenderLeaves)
{
    Api.SetMaxPacketSize(200);
    const Client owner = Open("alice"), guest = Open("bob");
    Emit(owner, R"(420["open-room",{"sessionid":"room1"}])");
    Emit(guest, R"(420["join-room",{"sessionid":"room1"}])");
    EXPECT_EQ(Received(owner), (Packets{"430[true]", R"(42["user-connected","bob"])"}));
    const std::string message =
        R"(42["qelRTCMultiConnection",{"remoteUserId":"room1","sdp":")" + std::string(200, 'x') + R"("}])";
    // Posted directly because Emit expects ok. The packet is 261 bytes: 58 before the filler, 200
    // of x and 3 after it. That count includes the leading 42 but not the payload's own framing.
    const auto answer = HTTPExchange(Port, "POST", Target(guest), EncodeEngineIOPayload({message}));
    EXPECT_EQ(answer.Status, 413);
    EXPECT_EQ(answer.Body,
              "Socket.IO packet too large (" + std::to_string(message.size()) + " bytes, limit 200)");
    // The exact match proves two things: nothing was relayed, and bob's session ended, which took
    // him out of the room.
    EXPECT_EQ(Received(owner), Packets{R"(42["user-disconnected","bob"])"});
    EXPECT_EQ(Api.FindRoom("room1")->Users().GetCount(), 1);
}

TEST_F(Signaling, PagesAreFilledAndOtherResourcesServedAsTheyAre)
{
    const auto page = HTTPExchange(Port, "GET", "/RTCMultiConnection-VideoConferencing.html");
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Head.find("text/html"), std::string::npos) << page.Head;
    EXPECT_EQ(page.Body.find("<#"), std::string::npos);
    EXPECT_NE(page.Body.find("https://127.0.0.1:8443/"), std::string::npos);

    // The resource is found whatever the letter case, but the path does not equal a configured
    // document path, which is compared with case, so the page goes out with its placeholders.
    const auto lower = HTTPExchange(Port, "GET", "/rtcmulticonnection-videoconferencing.html");
    EXPECT_EQ(lower.Status, 200);
    EXPECT_NE(lower.Body.find("<#socket_url>"), std::string::npos) << "other letter case: not filled";

    const auto script = HTTPExchange(Port, "GET", "/qelRTCMultiConnection.js");
    EXPECT_EQ(script.Status, 200);
    EXPECT_NE(script.Head.find("application/javascript"), std::string::npos) << script.Head;
    EXPECT_NE(script.Body.find("RTCMultiConnection"), std::string::npos);
    const auto style = HTTPExchange(Port, "GET", "/qelRTCMultiConnection.css");
    EXPECT_NE(style.Head.find("text/css"), std::string::npos) << style.Head;
}

// Parameter names match in any case and order, while values stay percent-encoded: u%2B is not
// turned into a plus sign. A missing parameter and an empty one both give an empty string.
TEST(SignalingRecord, UserAndRoomFromTheQueryNamesWithoutCase)
{
    const struct {
        std::string Query, User, Room;
    } cases[] = {
        {"userid=u1&sessionid=r1&EIO=3", "u1", "r1"},
        {"EIO=3&SessionID=r%202&USERID=u%2B", "u%2B", "r%202"},
        {"transport=polling", "", ""},
        {"userid=&sessionid=r", "", "r"},
    };
    for (const auto& c : cases) {
        const auto record = RTCMultiConnectionRecordFromQuery(c.Query);
        EXPECT_EQ(record.UserId, c.User) << c.Query;
        EXPECT_EQ(record.Room, c.Room) << c.Query;
    }
}

} // namespace
} // namespace qel::test
