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

class Signaling : public ::testing::Test {
protected:
    TqelWebSocketHTTPServer S;
    std::uint16_t Port = ListenOnLoopback(S);
    TqelWSAPIServer_RTCMultiConnection Api;

    Signaling()
    {
        Api.SocketIO().PingInterval = 100; // an idle poll comes back soon
        Api.RTCMultiConnection().Server.Port = 8443;
        Api.BeginLoading();
        Api.SetServer(&S);
        Api.EndLoading();
        S.SetActive(true);
    }
    ~Signaling() override
    {
        S.SetActive(false);
        Api.SetServer(nullptr);
    }

    // A client on the polling transport, as the browser library opens it.
    struct Client {
        std::string Sid;
        std::string UserId;
    };
    Client Open(const std::string& aUserId, const std::string& aRoom = "random")
    {
        const auto answer =
            HTTPExchange(Port, "GET", "/socket.io/?userid=" + aUserId + "&sessionid=" + aRoom +
                                          "&msgEvent=qelRTCMultiConnection&EIO=3&transport=polling&t=1");
        const auto at = answer.Body.find("\"sid\":\"");
        EXPECT_NE(at, std::string::npos) << answer.Body;
        return {at == std::string::npos ? "" : answer.Body.substr(at + 7, 20), aUserId};
    }
    std::string Target(const Client& c) { return "/socket.io/?EIO=3&transport=polling&sid=" + c.Sid; }
    void Emit(const Client& c, const std::string& aPacket)
    {
        EXPECT_EQ(HTTPExchange(Port, "POST", Target(c), EncodeEngineIOPayload({aPacket})).Body, "ok");
    }
    // Everything sent to the client since its last poll (no-ops left out).
    std::vector<std::string> Received(const Client& c)
    {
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
    Emit(owner, R"(420["open-room",{"sessionid":"room1","session":{"audio":true,"video":true}}])");
    EXPECT_EQ(Received(owner), Packets{"430[true]"});

    Emit(guest, R"(421["check-presence","room1"])");
    Emit(stranger, R"(425["check-presence","nowhere"])");
    EXPECT_EQ(Received(guest),
              Packets{R"(431[true,"room1",{"_room":{"isFull":false,"isPasswordProtected":false}}])"});
    EXPECT_EQ(Received(stranger),
              Packets{R"(435[false,"nowhere",{"_room":{"isFull":false,"isPasswordProtected":false}}])"});

    Emit(guest, R"(422["join-room",{"sessionid":"room1"}])");
    EXPECT_EQ(Received(guest), Packets{"432[true]"});
    EXPECT_EQ(Received(owner), Packets{R"(42["user-connected","bob"])"});

    // To one user: marked as coming from a room that is not full, after its own members.
    Emit(guest, R"(42["qelRTCMultiConnection",{"remoteUserId":"alice","sender":"bob","extra":{"name":"B"}}])");
    EXPECT_EQ(Received(owner),
              Packets{R"(42["qelRTCMultiConnection", {"remoteUserId":"alice","sender":"bob",)"
                      R"("extra":{"name":"B","_room":{"isFull":false}}}])"});
    // To the room: every other member, each copy naming its recipient; the sender gets nothing.
    Emit(owner, R"(42["qelRTCMultiConnection",{"remoteUserId":"room1","sender":"alice"}])");
    EXPECT_EQ(Received(guest), Packets{R"(42["qelRTCMultiConnection", {"remoteUserId":"bob","sender":"alice"}])"});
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
    EXPECT_EQ(Api.FindRoom("room1")->Users().GetCount(), 1);
}

TEST_F(Signaling, ARejoiningUserTakesOverItsEntryAndTheOldSessionsEndKeepsIt)
{
    const Client owner = Open("alice"), first = Open("bob");
    Emit(owner, R"(420["open-room",{"sessionid":"room1"}])");
    Emit(first, R"(420["join-room",{"sessionid":"room1"}])");
    const Client again = Open("bob");
    Emit(again, R"(420["join-room",{"sessionid":"room1"}])");
    EXPECT_EQ(Received(again), Packets{"430[true]"});
    EXPECT_EQ(Received(owner), (Packets{"430[true]", R"(42["user-connected","bob"])"}));

    Close(first);
    EXPECT_EQ(Received(owner), Packets{}) << "the returning user is still there";
    const auto room = Api.FindRoom("room1");
    ASSERT_TRUE(room);
    ASSERT_EQ(room->Users().GetCount(), 2);
    EXPECT_EQ(room->Users().GetUser("bob")->Connection()->Sid(), again.Sid);
}

TEST_F(Signaling, TheLastUserLeavingRemovesTheRoom)
{
    const Client owner = Open("alice"), guest = Open("bob");
    Emit(owner, R"(420["open-room",{"sessionid":"room1"}])");
    Emit(guest, R"(420["join-room",{"sessionid":"room1"}])");
    Close(owner);
    ASSERT_TRUE(Api.FindRoom("room1"));
    Close(guest);
    EXPECT_FALSE(Api.FindRoom("room1"));
    const Client late = Open("dave");
    Emit(late, R"(420["join-room",{"sessionid":"room1"}])");
    EXPECT_EQ(Received(late), Packets{R"(430[false,"Room not available"])"});
}

TEST_F(Signaling, AMessageToAUserInTwoRoomsGoesThroughTheFirstRoomOnly)
{
    const Client a = Open("alice"), b = Open("bob"), shared1 = Open("sam"), c = Open("carl");
    Emit(a, R"(420["open-room",{"sessionid":"r1"}])");
    Emit(c, R"(420["open-room",{"sessionid":"r2"}])");
    Emit(shared1, R"(420["join-room",{"sessionid":"r1"}])");
    const Client shared2 = Open("sam");
    Emit(shared2, R"(420["join-room",{"sessionid":"r2"}])");
    Received(shared1);
    Received(shared2);
    Emit(b, R"(42["qelRTCMultiConnection",{"remoteUserId":"sam"}])");
    EXPECT_EQ(Received(shared1).size(), 1u);
    EXPECT_EQ(Received(shared2).size(), 0u);
}

TEST_F(Signaling, AUserLeavesEveryRoomItEnteredWhenItsSessionEnds)
{
    auto opener = std::make_unique<WSClient>(Port, "/socket.io/?userid=owner&sessionid=r0&EIO=3&transport=websocket");
    ASSERT_EQ(opener->Texts(2).size(), 2u) << "open and connect packets";
    for (int i = 0; i < 1000; ++i)
        opener->SendText(R"(42["open-room",{"sessionid":"r)" + std::to_string(i) + R"("}])");
    ASSERT_TRUE(WaitUntil([&] { return Api.RoomCount() == 1000; })) << Api.RoomCount();
    const Client first = Open("g1"), last = Open("g2");
    Emit(first, R"(420["join-room",{"sessionid":"r0"}])");
    Emit(last, R"(420["join-room",{"sessionid":"r999"}])");
    EXPECT_EQ(Received(first), Packets{"430[true]"});
    EXPECT_EQ(Received(last), Packets{"430[true]"});

    opener.reset();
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
    const auto answer = HTTPExchange(Port, "POST", Target(guest), EncodeEngineIOPayload({message}));
    EXPECT_EQ(answer.Status, 413);
    EXPECT_EQ(answer.Body,
              "Socket.IO packet too large (" + std::to_string(message.size()) + " bytes, limit 200)");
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
