// The Socket.IO API over real loopback connections: the polling handshake, unknown sessions,
// other Engine.IO revisions, packets over polling handled where WebSocket events run, the
// upgrade of a polling session to WebSocket, acknowledgements and the end of sessions.
#include "qelEngineIO_Payload.h"
#include "qelWebSocket_Server.h"
#include "qelWebSocket_Server_API_SocketIO.h"
#include "apis/HTTPExchange.h"
#include "platform/gui/RunLoopDispatcher.h"
#include "support/LoopbackServer.h"
#include "apis/WebSocketClient.h"

#include "support/OpenDescriptors.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace qel::test {
namespace {

struct Event {
    std::string Sid, Header, JSON, Raw;
    std::thread::id Thread;
};

// Records events and session ends; acknowledges events that ask for it.
class RecordingAPI : public TqelWSServer_API_SocketIO {
public:
    // Shuts down while Lock and the lists are still there, since the overrides below write to
    // them.
    ~RecordingAPI() override { Shutdown(); }
    std::mutex Lock;
    std::vector<Event> Events;
    std::vector<std::string> Ended;
    std::vector<std::string> Errors; // "sid: text", in the order DoSessionError saw them

    std::size_t EventCount()
    {
        std::lock_guard l(Lock);
        return Events.size();
    }
    std::size_t EndedCount()
    {
        std::lock_guard l(Lock);
        return Ended.size();
    }

    // Sessions by the first event's name: ["name"].
    std::map<std::string, TqelSocketIOSessionPtr> Named;

protected:
    // The acknowledgement and the relay go out before the event is recorded, so a test that sees
    // the event counted knows both calls have returned.
    void DoSocketIOJSONMessage(const TqelSocketIOSessionPtr& aConnection, const std::string& aHeader,
                               const std::string& aJSON, const std::string& aRawMessage) override
    {
        // An event without an id, such as header "42", asks for no acknowledgement; header "420"
        // has id "0" and is answered with 430["got"].
        if (const auto id = AckId(aHeader); !id.empty())
            SendAck(aConnection, id, "[\"got\"]");
        RelayToNamed(aConnection, aJSON);
        {
            // The lock covers just the push and is released before the base handler runs, because
            // std::mutex cannot be taken twice by the same thread.
            std::lock_guard l(Lock);
            Events.push_back({aConnection->Sid(), aHeader, aJSON, aRawMessage, std::this_thread::get_id()});
        }
        TqelWSServer_API_SocketIO::DoSocketIOJSONMessage(aConnection, aHeader, aJSON, aRawMessage);
    }
    void DoSessionEnded(const TqelSocketIOSessionPtr& aSession) override
    {
        std::lock_guard l(Lock);
        Ended.push_back(aSession->Sid());
    }
    // ["name:X"] names the session; ["to:X"] sends a packet to the session named X.
    void RelayToNamed(const TqelSocketIOSessionPtr& aSession, const std::string& aJSON)
    {
        if (aJSON.rfind("[\"name:", 0) == 0) {
            std::lock_guard l(Lock);
            // The text before the name is 7 characters and the closing quote and bracket are 2, so
            // ["name:b"], 10 characters long, gives substr(7, 1), which is "b".
            Named[aJSON.substr(7, aJSON.size() - 9)] = aSession;
        } else if (aJSON.rfind("[\"to:", 0) == 0) {
            // The target is copied out under the lock and used after it is released: a Send that
            // overflows a queue ends in DoSessionError, which takes Lock itself.
            TqelSocketIOSessionPtr target;
            {
                std::lock_guard l(Lock);
                // Here 5 characters come before the name and 2 after it, so ["to:b"] gives "b".
                // The map's operator[] adds a null entry for a name it does not hold, so a session
                // has to be named before another relays to it.
                target = Named[aJSON.substr(5, aJSON.size() - 7)];
            }
            Send(target, "42[\"relayed\"]");
        }
    }
    void DoSessionError(const TqelSocketIOSessionPtr& aSession, const std::string& aText) override
    {
        {
            std::lock_guard l(Lock);
            // Checks the order of the two callbacks: a session's error has to be reported before
            // its end, so its id may not be in Ended yet.
            EXPECT_TRUE(std::find(Ended.begin(), Ended.end(), aSession->Sid()) == Ended.end()) << "error before end";
            Errors.push_back(aSession->Sid() + ": " + aText);
        }
        TqelWSServer_API_SocketIO::DoSessionError(aSession, aText);
    }
};

// Searches for the key instead of parsing, so it works on a polling body with length prefixes and
// on a bare WebSocket packet alike. Returns an empty string when there is no id.
std::string SidOf(const std::string& aHandshake)
{
    const auto at = aHandshake.find("\"sid\":\"");
    return at == std::string::npos ? std::string() : aHandshake.substr(at + 7, 20);
}

class SocketIO : public ::testing::Test {
protected:
    // Declared first and therefore destroyed last, so the dispatcher outlives the server and the
    // API that may post work to it.
    platform::gui::RunLoopDispatcher Loop;
    TqelWebSocketHTTPServer S;
    std::uint16_t Port = ListenOnLoopback(S);
    RecordingAPI Api;

    SocketIO() { platform::gui::SetMainDispatcher(&Loop); }
    ~SocketIO() override
    {
        // Stops the server while the API and the dispatcher are still in place, then takes them
        // away in turn. The main dispatcher is a global pointer to Loop and must not be left set
        // once the fixture is gone.
        S.SetActive(false);
        Api.SetServer(nullptr);
        platform::gui::SetMainDispatcher(nullptr);
    }
    // Settings are applied before the server goes active, and tests that change the ping timeout,
    // the packet size or the I/O handler do so before calling this. With neNoSync events are
    // handled without Loop being run; the interval of 25 seconds keeps pings out of tests that are
    // not about them.
    void Start(TwsNotifyEvent aNotify = neNoSync, std::int32_t aPingInterval = 25000)
    {
        S.SetNotifyEvents(aNotify);
        Api.SocketIO().PingInterval = aPingInterval;
        Api.SetServer(&S);
        S.SetActive(true);
    }
    // Opens a polling session and returns its id. The handshake answer has already carried the
    // open and connect packets, so the next poll finds an empty queue and is held.
    std::string Open()
    {
        const auto answer = HTTPExchange(Port, "GET", "/socket.io/?EIO=3&transport=polling&t=1");
        EXPECT_EQ(answer.Status, 200) << answer.Head;
        return SidOf(answer.Body);
    }
    std::string Target(const std::string& aSid) { return "/socket.io/?EIO=3&transport=polling&sid=" + aSid; }
    // Runs main-thread work until cond() holds or five seconds pass.
    template <class Cond>
    bool RunUntil(Cond cond)
    {
        // The calling thread plays the main thread: unless it runs Loop, events sent there
        // asynchronously are not handled. 1000 rounds of 5 ms make the five seconds, and the
        // condition is read once more at the end.
        for (int i = 0; i < 1000 && !cond(); ++i)
            Loop.RunFor(5ms);
        return cond();
    }
};

TEST(SocketIOHandshake, DefaultBodyIsOpenPacketOf96ThenConnectPacket)
{
    const std::string sid = "0123456789ABCDEF0123";
    const std::string json = R"({"sid":"0123456789ABCDEF0123","upgrades":["websocket"],"pingInterval":25000,)"
                             R"("pingTimeout":5000})";
    // Guards the literal above: 95 characters of JSON and the leading packet type 0 make the 96 of
    // the first record. The second record, "2:40", is the two characters of the connect packet.
    ASSERT_EQ(json.size(), 95u);
    TqelWSSocketIO_Options defaults;
    EXPECT_EQ(TqelWSServer_API_SocketIO::HandshakeBody(sid, defaults.PingInterval, defaults.PingTimeout),
              "96:0" + json + "2:40");
}

struct AckCase {
    const char* Header;
    const char* Id;
};

class SocketIOAckId : public ::testing::TestWithParam<AckCase> {};

TEST_P(SocketIOAckId, ReadFromTheEventHeader)
{
    EXPECT_EQ(TqelWSServer_API_SocketIO::AckId(GetParam().Header), GetParam().Id);
}

// Covers ids of one and two digits, a namespace with and without an id after its comma, and "4",
// which is too short to hold an event type and gives no id.
INSTANTIATE_TEST_SUITE_P(Headers, SocketIOAckId,
                         ::testing::Values(AckCase{"42", ""}, AckCase{"420", "0"}, AckCase{"4217", "17"},
                                           AckCase{"42/chat,", ""}, AckCase{"42/chat,5", "5"}, AckCase{"4", ""}),
                         [](const auto& info) {
                             std::string name = "Header";
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must differ. "42/chat,5" becomes "Header42_chat_5",
                             // distinct from "Header42_chat_" for the case without an id.
                             for (const char c : std::string(info.param.Header))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST_F(SocketIO, FirstPollOpensASessionWithTwentyHexDigits)
{
    Start();
    const auto answer = HTTPExchange(Port, "GET", "/socket.io/?EIO=3&transport=polling&t=Nx1");
    ASSERT_EQ(answer.Status, 200);
    EXPECT_NE(answer.Head.find("text/plain; charset=UTF-8"), std::string::npos) << answer.Head;
    const std::string sid = SidOf(answer.Body);
    ASSERT_EQ(sid.size(), 20u);
    EXPECT_EQ(sid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sid;
    // Rebuilding the body from the id that was read pins down the whole answer, length prefixes
    // included.
    EXPECT_EQ(answer.Body, TqelWSServer_API_SocketIO::HandshakeBody(sid, 25000, 5000));
    EXPECT_NE(Api.FindSession(sid), nullptr);
    // A second handshake has to hand out a different id.
    EXPECT_NE(SidOf(HTTPExchange(Port, "GET", "/socket.io/?EIO=3&transport=polling").Body), sid);
}

TEST_F(SocketIO, AnEmptySessionIdNamesNoSession)
{
    Start();
    // An empty value and a bare "sid" without an equals sign both count as no id, so a new session
    // is opened instead of the 500 that an unknown id gets.
    for (const char* query : {"EIO=3&transport=polling&sid=", "sid&EIO=3&transport=polling"}) {
        const auto answer = HTTPExchange(Port, "GET", std::string("/socket.io/?") + query);
        EXPECT_EQ(answer.Status, 200) << query;
        EXPECT_EQ(SidOf(answer.Body).size(), 20u) << answer.Body;
    }
}

// An id that is given but not known is an error that repeats the id, unlike an empty one, which
// opens a session.
TEST_F(SocketIO, PollOfUnknownSessionIs500WithTheId)
{
    Start();
    const auto answer = HTTPExchange(Port, "GET", Target("NOSUCHSESSION"));
    EXPECT_EQ(answer.Status, 500);
    EXPECT_EQ(answer.Body, "SID not found: NOSUCHSESSION");
}

TEST_F(SocketIO, OtherEngineIORevisionIs400NamingRevision3)
{
    Start();
    // One revision above 3 and one below it, so the check has to be for equality and not for a
    // minimum.
    for (const char* revision : {"4", "2"}) {
        const auto answer = HTTPExchange(Port, "GET", std::string("/socket.io/?EIO=") + revision + "&transport=polling");
        EXPECT_EQ(answer.Status, 400) << revision;
        EXPECT_EQ(answer.Body, kUnsupportedEngineIO);
        EXPECT_NE(answer.Head.find("application/json"), std::string::npos);
    }
    EXPECT_EQ(Api.SessionCount(), 0u);
}

TEST_F(SocketIO, PathDifferingInCaseIsNotAnswered)
{
    Start();
    EXPECT_EQ(HTTPExchange(Port, "GET", "/Socket.IO/?EIO=3&transport=polling").Status, 404);
    // The slash before the query belongs to the path: without it the request is not taken for
    // Socket.IO, even when the case is right.
    EXPECT_EQ(HTTPExchange(Port, "GET", "/socket.io?EIO=3&transport=polling").Status, 404);
    EXPECT_EQ(Api.SessionCount(), 0u);
}

TEST_F(SocketIO, PingOverPollingIsAnsweredInTheNextPollAndIdInOtherCaseIsAccepted)
{
    Start();
    const std::string sid = Open();
    std::string lower = sid;
    // The cast to unsigned char is needed because tolower is undefined for negative values. Ids
    // are handed out in upper case, so this changes their letters.
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "1:2" is one record holding a ping. The post itself is answered "ok"; the pong, "1:3", is
    // queued and leaves with the next poll.
    const auto post = HTTPExchange(Port, "POST", Target(lower), "1:2");
    EXPECT_EQ(post.Status, 200);
    EXPECT_EQ(post.Body, "ok");
    EXPECT_EQ(HTTPExchange(Port, "GET", Target(lower)).Body, "1:3");
}

TEST_F(SocketIO, IdlePollIsAnsweredWithANoop)
{
    // A poll with nothing to carry is held for the ping interval and then answered with a noop, so
    // 100 ms keeps this test short.
    Start(neNoSync, 100);
    const std::string sid = Open();
    EXPECT_EQ(HTTPExchange(Port, "GET", Target(sid)).Body, "1:6");
}

TEST_F(SocketIO, HeldPollLeavesWithThePacketQueuedWhileItWaits)
{
    Start();
    const std::string sid = Open();
    auto poll = std::async(std::launch::async, [&] { return HTTPExchange(Port, "GET", Target(sid)).Body; });
    const auto session = Api.FindSession(sid);
    // Waits until the poll is really held. A packet sent earlier would be queued and picked up at
    // once, and the waking of a held poll would go untested.
    ASSERT_TRUE(WaitUntil([&] { return session->PollsWaiting() == 1; }));
    session->Send("42[\"late\"]");
    // The prefix counts the packet's characters: two for "42" and eight for ["late"].
    EXPECT_EQ(poll.get(), "10:42[\"late\"]");
}

TEST_F(SocketIO, OnEventLoopsHeldPollsHoldNoThreadAndLeaveWhenTheirSessionSends)
{
    // The handler type is chosen before Start activates the server.
    S.IOHandlerOptions().IOHandlerType = iohIOCP;
    S.SetKeepAlive(true);
    Start();
    std::vector<TqelSocketIOSessionPtr> sessions;
    for (int i = 0; i < 30; ++i)
        sessions.push_back(Api.FindSession(Open()));
    // Counted once the server runs and the sessions are open, so what is measured afterwards is
    // the cost of holding the polls.
    const std::size_t threads = ProcessThreads();
    // Sends no Connection: close, because the same clients poll again further down.
    const auto poll = [&](TestClient& c, std::size_t i) {
        c.Send("GET " + Target(sessions[i]->Sid()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    };
    const auto readUntil = [](TestClient& c, const std::string& end) { return c.ReadUntilSeen(end, 5s); };
    std::vector<std::unique_ptr<TestClient>> clients;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        clients.push_back(std::make_unique<TestClient>(Port, false));
        poll(*clients.back(), i);
        // One at a time: a thread that parked a poll is free for the next.
        ASSERT_TRUE(WaitUntil([&] { return sessions[i]->PollsWaiting() == 1; }));
    }
    // With one thread per held poll the count would rise by 30; the margin of 10 leaves room for
    // threads that come and go for other reasons.
    EXPECT_LT(ThreadsSettledBelow(threads + 10), threads + 10) << "30 held polls";
    // A client gone while its poll is held leaves no poll behind.
    clients[0].reset();
    EXPECT_TRUE(WaitUntil([&] { return sessions[0]->PollsWaiting() == 0; }));
    for (std::size_t i = 1; i < sessions.size(); ++i) {
        sessions[i]->Send("42[\"late\"]");
        EXPECT_NE(readUntil(*clients[i], "42[\"late\"]").find("200 OK"), std::string::npos);
    }
    // Kept alive: the next poll on the same connection is held again and answered.
    poll(*clients[1], 1);
    ASSERT_TRUE(WaitUntil([&] { return sessions[1]->PollsWaiting() == 1; }));
    sessions[1]->Send("42[\"again\"]");
    EXPECT_NE(readUntil(*clients[1], "42[\"again\"]").find("42[\"again\"]"), std::string::npos);
    // A server that stops lets a parked poll go at once, not after the ping interval.
    poll(*clients[2], 2);
    ASSERT_TRUE(WaitUntil([&] { return sessions[2]->PollsWaiting() == 1; }));
    S.SetActive(false);
    // The ping interval is 25 seconds here, so a close within five shows that stopping the server
    // released the poll.
    EXPECT_TRUE(clients[2]->ClosedByPeer(5000ms));
    EXPECT_EQ(sessions[2]->PollsWaiting(), 0);
}

TEST_F(SocketIO, EventsOverPollingRunOnTheMainThreadWithHeaderJSONAndAcks)
{
    Start(neAsynchronous);
    const std::string sid = Open();
    // The text holds characters of two and four bytes in UTF-8, and the packet must come back byte
    // for byte in Raw.
    const std::string event = "42[\"chat\",\"grüße 🙂\"]";
    const std::string acked = "420[\"ask\",{\"n\":1}]";
    // The post runs on a thread of its own, since this one has to run Loop for the events to be
    // handled.
    auto post = std::async(std::launch::async, [&] {
        return HTTPExchange(Port, "POST", Target(sid), EncodeEngineIOPayload({event, acked})).Body;
    });
    ASSERT_TRUE(RunUntil([&] { return Api.EventCount() == 2; }));
    EXPECT_EQ(post.get(), "ok");
    std::lock_guard l(Api.Lock);
    EXPECT_EQ(Api.Events[0].Header, "42");
    EXPECT_EQ(Api.Events[0].JSON, "[\"chat\",\"grüße 🙂\"]");
    EXPECT_EQ(Api.Events[0].Raw, event);
    EXPECT_EQ(Api.Events[1].Header, "420");
    EXPECT_EQ(Api.Events[1].JSON, "[\"ask\",{\"n\":1}]");
    for (const auto& e : Api.Events) {
        EXPECT_EQ(e.Sid, sid);
        // The test thread is the one running Loop, so equal ids mean that the events ran on the
        // main thread.
        EXPECT_EQ(e.Thread, std::this_thread::get_id());
    }
    // Only the second event had an id, 0, so one acknowledgement is waiting: "430" and the seven
    // characters of ["got"] make 10. Lock is still held, so this poll must not lead to an event or
    // a session end.
    EXPECT_EQ(HTTPExchange(Port, "GET", Target(sid)).Body, "10:430[\"got\"]");
}

TEST_F(SocketIO, MalformedPostIs400AfterHandlingTheWholeRecordsBeforeIt)
{
    Start();
    const std::string sid = Open();
    // The first record is whole: 5 characters, 42[1]. The second announces 9 but just 7 follow, so
    // the answer is 400 although the event before it has been handled.
    const auto answer = HTTPExchange(Port, "POST", Target(sid), "5:42[1]9:garbage");
    EXPECT_EQ(answer.Status, 400);
    EXPECT_EQ(Api.EventCount(), 1u);
}

TEST_F(SocketIO, ClosePacketEndsTheSessionAndLaterPollsAre500)
{
    Start();
    const std::string sid = Open();
    // "1:1" is one record holding the close packet. The end is expected to have been reported by
    // the time the post is answered, so there is no wait.
    EXPECT_EQ(HTTPExchange(Port, "POST", Target(sid), "1:1").Body, "ok");
    ASSERT_EQ(Api.EndedCount(), 1u);
    EXPECT_EQ(Api.Ended[0], sid);
    EXPECT_EQ(Api.SessionCount(), 0u);
    // An ended session is treated like one that never existed.
    EXPECT_EQ(HTTPExchange(Port, "GET", Target(sid)).Status, 500);
}

TEST_F(SocketIO, SessionWithoutPollsEndsAfterIntervalAndTimeout)
{
    // An interval and a timeout of 50 ms each end a session that is not polled again after about
    // 100 ms.
    Api.SocketIO().PingTimeout = 50;
    Start(neNoSync, 50);
    const std::string sid = Open();
    ASSERT_TRUE(WaitUntil([&] { return Api.EndedCount() == 1; }));
    EXPECT_EQ(Api.Ended[0], sid);
    EXPECT_EQ(Api.SessionCount(), 0u);
}

// ---- Bounds ---------------------------------------------------------------------------------

// One event record of exactly aBytes bytes, length prefix included.
std::string RecordOfSize(std::size_t aBytes)
{
    std::size_t packet = aBytes - 2;
    // The prefix's own length depends on the packet's, so the packet shrinks until both fit. For
    // 20 bytes it starts at 18, where 2 + 1 + 18 is 21, and stops at 17, which makes 20.
    while (std::to_string(packet).size() + 1 + packet > aBytes)
        --packet;
    const std::string head = "42[\"big\",\"";
    // The head is 10 characters and the closing quote and bracket are 2, so a packet of 17 gets 5
    // letters of filling. The packet must be at least 12 long, or the subtraction wraps around.
    return std::to_string(packet) + ":" + head + std::string(packet - head.size() - 2, 'a') + "\"]";
}

TEST(SocketIORecordOfSize, IsExactlyThatLong)
{
    // Sizes must be ones a record can have: a packet of 99 makes 102 bytes and one of 100 makes
    // 104, so 103 is out of reach. The two large sizes lie on either side of the post limit.
    for (const std::size_t n : {20u, 1000000u, 1000001u}) {
        const std::string record = RecordOfSize(n);
        EXPECT_EQ(record.size(), n);
        std::vector<std::string> packets;
        EXPECT_TRUE(DecodeEngineIOPayload(record, packets));
        EXPECT_EQ(packets.size(), 1u);
    }
}

TEST_F(SocketIO, PostBodyOverAMillionBytesIs413AndEndsTheSessionWithNoneOfItsPacketsHandled)
{
    Start();
    std::string twoMegabytes;
    // Adds 1000 records of 2000 bytes. Each is far below the limit by itself, so the refusal has
    // to come from the size of the whole body.
    while (twoMegabytes.size() < 2000000)
        twoMegabytes += RecordOfSize(2000);
    const struct {
        std::string Body;
        int Status;
        std::size_t Events;
    } cases[] = {
        {RecordOfSize(1000000), 200, 1},
        {RecordOfSize(1000001), 413, 0},
        {twoMegabytes, 413, 0},
    };
    for (const auto& c : cases) {
        const std::string sid = Open();
        // Events add up over the cases, so the difference is what counts. Zero for a refused body
        // shows that its size is judged before any record is handled.
        const std::size_t before = Api.EventCount();
        const auto answer = HTTPExchange(Port, "POST", Target(sid), c.Body);
        EXPECT_EQ(answer.Status, c.Status) << c.Body.size();
        EXPECT_EQ(Api.EventCount() - before, c.Events) << c.Body.size();
        if (c.Status != 413)
            continue;
        const std::string error =
            "Engine.IO payload too large (" + std::to_string(c.Body.size()) + " bytes, limit 1000000)";
        EXPECT_EQ(answer.Body, error);
        // The end may be reported after the answer has arrived, hence the wait. Comparing with the
        // last id keeps the ends of earlier cases from satisfying it.
        ASSERT_TRUE(WaitUntil([&] { return Api.EndedCount() > 0 && Api.Ended.back() == sid; }));
        std::lock_guard l(Api.Lock);
        EXPECT_EQ(Api.Errors.back(), sid + ": " + error);
        EXPECT_EQ(Api.FindSession(sid), nullptr);
    }
}

// The head alone refuses a POST announcing more than it may hold: nothing of its body is read,
// a client waiting for "100 Continue" is not told to send it, and the session ends.
TEST_F(SocketIO, PostAnnouncingMoreThanItMayHoldIsRefusedAtItsHead)
{
    Start();
    const std::string error = "Engine.IO payload too large (16000000 bytes, limit 1000000)";
    // The same head is sent with and without an Expect header, and both must get the same answer.
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
        const std::string sid = Open();
        TestClient client(Port, false);
        // No body follows this head, so a server that waited for the announced bytes would not
        // answer within the five seconds.
        client.Send("POST " + Target(sid) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + expect +
                    "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: 16000000\r\n\r\n");
        const auto got = client.Read(5000ms);
        EXPECT_TRUE(got.Closed) << expect;
        // The reply has to begin with the 413, which rules out an interim "100 Continue" before
        // it.
        EXPECT_TRUE(got.Data.starts_with("HTTP/1.1 413 ")) << got.Data;
        EXPECT_TRUE(got.Data.ends_with("\r\n\r\n" + error)) << got.Data;
        ASSERT_TRUE(WaitUntil([&] { return Api.EndedCount() > 0 && Api.Ended.back() == sid; }));
        std::lock_guard l(Api.Lock);
        EXPECT_EQ(Api.Errors.back(), sid + ": " + error);
    }
}

TEST_F(SocketIO, SessionWhoseQueueOutgrowsEitherBoundEndsWithAnError)
{
    Start();
    const std::string error = "Socket.IO client not polling: more than 1000 packets or 16000000 bytes waiting";
    // Each case fills the queue exactly to one bound while staying clear of the other: 1000
    // packets of 2 bytes are 2000 bytes, and 16 packets of 1000000 bytes are 16000000.
    const struct {
        std::size_t Packets, Size;
    } cases[] = {
        {kSocketIOMaxQueuedPackets, 2},               // the count bound
        {kSocketIOMaxQueuedBytes / 1000000, 1000000}, // the byte bound
    };
    for (const auto& c : cases) {
        const std::string sid = Open();
        const auto session = Api.FindSession(sid);
        // The leading 4 counts towards the size, so one character fewer is added: a size of 2
        // gives "42".
        const std::string packet = "4" + std::string(c.Size - 1, '2');
        for (std::size_t i = 0; i < c.Packets; ++i)
            Api.Send(session, packet);
        // Both bounds are inclusive: a queue exactly at its limit keeps the session alive.
        EXPECT_EQ(session->Queued(), c.Packets);
        EXPECT_FALSE(session->Ended());
        // One more packet of a single byte passes whichever bound was reached. The session ends
        // within this call and its queue is emptied.
        Api.Send(session, "3");
        EXPECT_TRUE(session->Ended()) << c.Size;
        EXPECT_EQ(session->Queued(), 0u);
        EXPECT_EQ(Api.FindSession(sid), nullptr);
        std::lock_guard l(Api.Lock);
        ASSERT_FALSE(Api.Ended.empty());
        EXPECT_EQ(Api.Ended.back(), sid);
        EXPECT_EQ(Api.Errors.back(), sid + ": " + error);
    }
}

TEST_F(SocketIO, HeldPollOfASessionThatOverflowsGetsAClosePacket)
{
    Start();
    const std::string sid = Open();
    const auto session = Api.FindSession(sid);
    auto poll = std::async(std::launch::async, [&] { return HTTPExchange(Port, "GET", Target(sid)).Body; });
    ASSERT_TRUE(WaitUntil([&] { return session->PollsWaiting() == 1; }));
    // The packet is 16000001 bytes, one more than the queue may hold, so it overflows alone even
    // though a poll is waiting to carry something away.
    Api.Send(session, "4" + std::string(kSocketIOMaxQueuedBytes, '2'));
    // The held poll is let go with the close packet instead of staying until the ping interval,
    // and none of the oversized packet reaches it.
    EXPECT_EQ(poll.get(), "1:1");
    EXPECT_EQ(Api.EndedCount(), 1u);
}

TEST_F(SocketIO, PacketsUpToMaxPacketSizeAreHandledAndALargerOneOverPollingIs413)
{
    EXPECT_EQ(Api.MaxPacketSize(), 1000000u);
    Api.SetMaxPacketSize(100);
    Start();
    // The text around the filling is 10 bytes, 8 before it and 2 after, so 90 letters make exactly
    // the limit of 100. The packet named over has one letter more and is 101 bytes.
    const std::string fits = "42[\"x\",\"" + std::string(100 - 10, 'a') + "\"]";
    ASSERT_EQ(fits.size(), 100u);
    const std::string over = "42[\"x\",\"" + std::string(100 - 9, 'a') + "\"]";
    const std::string sid = Open();
    EXPECT_EQ(HTTPExchange(Port, "POST", Target(sid), EncodeEngineIOPayload({fits})).Body, "ok");
    EXPECT_EQ(Api.EventCount(), 1u);
    // One oversized packet refuses the whole body, the small event before it included.
    const auto answer = HTTPExchange(Port, "POST", Target(sid), EncodeEngineIOPayload({"42[\"small\"]", over}));
    EXPECT_EQ(answer.Status, 413);
    const std::string error = "Socket.IO packet too large (101 bytes, limit 100)";
    EXPECT_EQ(answer.Body, error);
    // The count is still the one from the first post: packet sizes are checked for the whole body
    // before any event is handled.
    EXPECT_EQ(Api.EventCount(), 1u);
    ASSERT_EQ(Api.EndedCount(), 1u);
    std::lock_guard l(Api.Lock);
    EXPECT_EQ(Api.Errors, std::vector<std::string>{sid + ": " + error});
}

// ---- WebSocket ------------------------------------------------------------------------------

TEST_F(SocketIO, UpgradeAnswersProbeReleasesHeldPollAndFlushesQueueOverWebSocket)
{
    Start();
    const std::string sid = Open();
    const auto session = Api.FindSession(sid);
    auto poll = std::async(std::launch::async, [&] { return HTTPExchange(Port, "GET", Target(sid)).Body; });
    // The poll has to be held before the probe arrives, or its release by the probe would not be
    // tested.
    ASSERT_TRUE(WaitUntil([&] { return session->PollsWaiting() == 1; }));
    // Naming the session's id joins this WebSocket to the polling session instead of opening a new
    // one.
    auto ws = std::make_unique<WSClient>(Port, "/socket.io/?EIO=3&transport=websocket&sid=" + sid);
    ws->SendText("2probe");
    EXPECT_EQ(ws->Texts(1), std::vector<std::string>{"3probe"});
    // Answering the probe releases the poll with a noop, so the client can finish polling before
    // it switches over.
    EXPECT_EQ(poll.get(), "1:6"); // long before the ping interval
    // Still polling: what is sent now waits for the upgrade.
    session->Send("42[\"queued\"]");
    EXPECT_FALSE(session->Upgraded());
    // Packet 5 completes the upgrade. What was queued must leave first, ahead of the replies to
    // the ping and the event sent after it, so the order of the three texts matters.
    ws->SendText("5");
    ws->SendText("2");
    ws->SendText("421[\"ws\"]");
    EXPECT_EQ(ws->Texts(3), (std::vector<std::string>{"42[\"queued\"]", "3", "431[\"got\"]"}));
    EXPECT_TRUE(session->Upgraded());
    EXPECT_EQ(Api.SessionOf(session->Connection().get()), session);
    // A poll that arrives after the upgrade gets a noop; packets now travel over the WebSocket.
    EXPECT_EQ(HTTPExchange(Port, "GET", Target(sid)).Body, "1:6");
    // Once upgraded, the session lives and dies with its socket, unlike one that has merely been
    // probed.
    ws.reset();
    ASSERT_TRUE(WaitUntil([&] { return Api.EndedCount() == 1; }));
    EXPECT_EQ(Api.Ended[0], sid);
    EXPECT_EQ(Api.SessionCount(), 0u);
}

TEST_F(SocketIO, ClosedProbeLeavesTheSessionOnPolling)
{
    Start();
    const std::string sid = Open();
    {
        // The inner scope closes this WebSocket after the probe but before packet 5, so the
        // upgrade is never completed.
        WSClient ws(Port, "/socket.io/?EIO=3&transport=websocket&sid=" + sid);
        ws.SendText("2probe");
        EXPECT_EQ(ws.Texts(1), std::vector<std::string>{"3probe"});
    }
    const auto session = Api.FindSession(sid);
    // Waits for the server to notice the close and let go of the socket. The ping and pong over
    // polling then show that the session carries on.
    ASSERT_TRUE(WaitUntil([&] { return session->Connection() == nullptr; }));
    EXPECT_EQ(Api.EndedCount(), 0u);
    EXPECT_EQ(HTTPExchange(Port, "POST", Target(sid), "1:2").Body, "ok");
    EXPECT_EQ(HTTPExchange(Port, "GET", Target(sid)).Body, "1:3");
}

TEST_F(SocketIO, WebSocketWithoutSessionIdGetsOpenPacketWithoutUpgradesThenConnect)
{
    Api.SocketIO().PingTimeout = 700;
    Start(neNoSync, 300);
    auto ws = std::make_unique<WSClient>(Port, "/socket.io/?EIO=3&transport=websocket");
    // Over WebSocket the open and connect packets arrive as two messages without length prefixes,
    // since the frames mark their bounds.
    const auto first = ws->Texts(2);
    ASSERT_EQ(first.size(), 2u);
    const std::string sid = SidOf(first[0]);
    ASSERT_EQ(sid.size(), 20u) << first[0];
    EXPECT_EQ(sid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sid;
    // No upgrades are offered because the session is already on WebSocket. The interval and
    // timeout differ from the defaults to show that the settings are what is sent.
    EXPECT_EQ(first[0], R"(0{"sid":")" + sid + R"(","upgrades":[],"pingInterval":300,"pingTimeout":700})");
    EXPECT_EQ(first[1], "40");
    ws->SendText("2");
    ws->SendText("42[\"direct\"]");
    ws->SendText("427[\"direct\"]");
    // Two replies to three packets: the event without an id gets none, and the one with id 7 gets
    // 437.
    EXPECT_EQ(ws->Texts(2), (std::vector<std::string>{"3", "437[\"got\"]"}));
    ASSERT_EQ(Api.EventCount(), 2u);
    EXPECT_EQ(Api.Events[0].Sid, sid);
    // SessionCount covers sessions that began by polling, so this one is not counted although its
    // events and its end are reported.
    EXPECT_EQ(Api.SessionCount(), 0u); // not a polling session
    ws.reset();
    ASSERT_TRUE(WaitUntil([&] { return Api.EndedCount() == 1; }));
    EXPECT_EQ(Api.Ended[0], sid);
}

TEST_F(SocketIO, WebSocketClientThatStopsPingingIsEndedWhileOnesThatPingStay)
{
    // An interval and a timeout of 200 ms each allow about 400 ms of silence before a session is
    // ended.
    Api.SocketIO().PingTimeout = 200;
    Start(neNoSync, 200);
    WSClient quiet(Port, "/socket.io/?EIO=3&transport=websocket");
    WSClient pinging(Port, "/socket.io/?EIO=3&transport=websocket");
    const std::string quietSid = SidOf(quiet.Texts(2).at(0));
    const std::string pingingSid = SidOf(pinging.Texts(2).at(0));
    // An upgraded session: polling first, then the WebSocket takes over, then silence.
    const std::string upgradedSid = Open();
    WSClient upgraded(Port, "/socket.io/?EIO=3&transport=websocket&sid=" + upgradedSid);
    upgraded.SendText("2probe");
    EXPECT_EQ(upgraded.Texts(1), std::vector<std::string>{"3probe"});
    upgraded.SendText("5");
    // One frozen in mid-probe: its WebSocket answered the probe, its polls stopped.
    const std::string probingSid = Open();
    WSClient probing(Port, "/socket.io/?EIO=3&transport=websocket&sid=" + probingSid);
    probing.SendText("2probe");
    EXPECT_EQ(probing.Texts(1), std::vector<std::string>{"3probe"});

    // 1.5 seconds is more than three times the allowed silence, while the pinging client sends
    // about every 100 ms and so stays well inside it.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        pinging.SendText("2");
        EXPECT_EQ(pinging.Texts(1), std::vector<std::string>{"3"});
        std::this_thread::sleep_for(100ms);
    }
    // Three of the four sessions must end: the quiet one, the upgraded one and the one left in
    // mid-probe.
    ASSERT_TRUE(WaitUntil([&] { return Api.EndedCount() == 3; }));
    {
        std::lock_guard l(Api.Lock);
        // Compared as sets, because the order in which the three run out is not fixed.
        EXPECT_EQ(std::set<std::string>(Api.Ended.begin(), Api.Ended.end()),
                  (std::set<std::string>{quietSid, upgradedSid, probingSid}));
        EXPECT_EQ(std::set<std::string>(Api.Errors.begin(), Api.Errors.end()),
                  (std::set<std::string>{quietSid + ": ping timeout", upgradedSid + ": ping timeout",
                                         probingSid + ": ping timeout"}));
    }
    // The server has to close the sockets itself, since these clients are still there and have
    // just fallen silent.
    EXPECT_TRUE(quiet.ClosedByServer());
    EXPECT_TRUE(upgraded.ClosedByServer());
    EXPECT_TRUE(probing.ClosedByServer());
    pinging.SendText("2");
    EXPECT_EQ(pinging.Texts(1), std::vector<std::string>{"3"}) << "the pinging session " << pingingSid << " stays";
}

TEST_F(SocketIO, UpgradeOfAnUnknownOrEndedSessionIsClosedWithoutAPacket)
{
    Start();
    const std::string ended = Open();
    EXPECT_EQ(HTTPExchange(Port, "POST", Target(ended), "1:1").Body, "ok");
    // Two ways for an id to name no live session: it was never handed out, or its session has
    // ended. In both the connection is made first and then closed, with no 3probe in between.
    for (const std::string& sid : {std::string("NOSUCHSESSION"), ended}) {
        WSClient ws(Port, "/socket.io/?EIO=3&transport=websocket&sid=" + sid);
        ws.SendText("2probe");
        // At most a close frame (it may be dropped with the connection's unsent output).
        for (const auto& frame : ws.Frames(1))
            EXPECT_EQ(frame.OpCode, 0x8) << "no packet: " << ToText(frame.Payload);
        EXPECT_TRUE(ws.ClosedByServer()) << sid;
    }
    EXPECT_EQ(Api.EventCount(), 0u);
}

TEST_F(SocketIO, WebSocketMessageOverMaxPacketSizeEndsTheSessionWithAnErrorEvent)
{
    Api.SetMaxPacketSize(100);
    std::mutex errorsLock;
    std::vector<std::string> errors;
    // This handler records what an application would see, next to what DoSessionError records. The
    // prefix shows whether a connection came with the text.
    Api.SetOnError([&](TqelWSConnection* aConnection, const std::string& aText) {
        std::lock_guard l(errorsLock);
        errors.push_back((aConnection ? "socket: " : "none: ") + aText);
    });
    Start();
    WSClient ws(Port, "/socket.io/?EIO=3&transport=websocket");
    const std::string sid = SidOf(ws.Texts(2).at(0));
    // Sends exactly 100 bytes, which fits, then 101, which does not, then a small event that must
    // no longer be handled.
    ws.SendText("42[\"x\",\"" + std::string(100 - 10, 'a') + "\"]");
    ws.SendText("42[\"x\",\"" + std::string(100 - 9, 'a') + "\"]");
    ws.SendText("42[\"after\"]");
    // A close frame, when it gets out before the connection goes, says 1009.
    for (const auto& frame : ws.Frames(1)) {
        EXPECT_EQ(frame.OpCode, 0x8) << ToText(frame.Payload);
        // A close code is two bytes with the high one first: 03 f1 is 3 * 256 + 241, or 1009, the
        // WebSocket code for a message that is too big.
        EXPECT_EQ(Hex(frame.Payload), "03 f1");
    }
    EXPECT_TRUE(ws.ClosedByServer());
    ASSERT_TRUE(WaitUntil([&] { return Api.EndedCount() == 1; }));
    EXPECT_EQ(Api.EventCount(), 1u) << "the packet that fits, and nothing after the one that does not";
    const std::string error = "Socket.IO packet too large (101 bytes, limit 100)";
    std::lock_guard l(errorsLock);
    EXPECT_EQ(errors, std::vector<std::string>{"socket: " + error});
    // The session reports the same text once, under its id; the small event sent afterwards adds
    // no second error.
    EXPECT_EQ(Api.Errors, std::vector<std::string>{sid + ": " + error});
}

// Sessions opened by polling and carried on by a WebSocket, and sessions that came straight
// over WebSocket, 2,000 connections in all: once they have ended, every descriptor is back.
TEST_F(SocketIO, DescriptorsComeBackAfterSessionChurn)
{
    // Short times let a polling session whose socket has gone run out by itself after about 400
    // ms.
    Api.SocketIO().PingTimeout = 200;
    Start(neNoSync, 200);
    const auto before = qel::test::OpenDescriptors();
    // Upgrades and leaves as soon as the 101 is there.
    const auto upgradeAndDrop = [this](const std::string& aTarget) {
        // A plain TCP client that leaves when this scope ends without sending a close frame, so
        // the server must clean up after a bare disconnect.
        TestClient c(Port, false);
        c.Send("GET " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        // Reads in steps of 2 ms until the head is complete, giving up after 2000 of them, about
        // four seconds.
        for (int i = 0; i < 2000 && head.find("\r\n\r\n") == std::string::npos; ++i)
            head += c.Read(2ms).Data;
        EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    };
    for (int i = 0; i < 1000; ++i) {
        // Alternates between a session opened by polling and then joined by a WebSocket, and one
        // that begins on WebSocket, so both ways of ending are repeated 500 times.
        if (i % 2 == 0)
            upgradeAndDrop("/socket.io/?EIO=3&transport=websocket&sid=" + Open());
        else
            upgradeAndDrop("/socket.io/?EIO=3&transport=websocket");
    }
    EXPECT_TRUE(WaitUntil([&] { return Api.SessionCount() == 0 && S.Count() == 0; }, 20s))
        << Api.SessionCount() << " sessions, " << S.Count() << " connections";
    // Closing may lag behind the counts reaching zero, hence the second wait. Fewer descriptors
    // than at the start is fine too.
    EXPECT_TRUE(WaitUntil([&] { return qel::test::OpenDescriptors() <= before; }, 10s)) << qel::test::OpenDescriptors() << " > " << before;
}

// A relay to a client whose socket has gone, run before that socket's disconnect: the packet is
// dropped, and the events behind it (the disconnect among them) still run.
TEST_F(SocketIO, ARelayToAGoneSocketDoesNotHoldUpTheEventsBehindIt)
{
    Start(neAsynchronous);
    WSClient a(Port, "/socket.io/?EIO=3&transport=websocket");
    auto b = std::make_unique<WSClient>(Port, "/socket.io/?EIO=3&transport=websocket");
    a.SendText("42[\"name:a\"]");
    b->SendText("42[\"name:b\"]");
    ASSERT_TRUE(RunUntil([&] { return Api.EventCount() == 2; }));
    // Holds the session by shared pointer, so it can still be reached after its socket has gone.
    const auto bSession = Api.Named["b"];
    ASSERT_TRUE(bSession);
    auto bSocket = std::static_pointer_cast<TqelWSConnectionServer>(bSession->Connection());
    a.SendText("42[\"to:b\"]");
    // Loop is not running during this sleep, so the relay stays queued and cannot run before the
    // abort below.
    std::this_thread::sleep_for(200ms); // the relay waits for the main thread
    // Drops b's connection without a WebSocket close, so the relay ahead in the queue meets a dead
    // socket before the disconnect is handled.
    bSocket->TCPConnection()->Abort();
    a.SendText("42[\"after\"]");
    // The four events are the two names, the relay and "after"; the one end is b's. The relay is
    // recorded after its Send has returned, so a Send that got stuck would keep the count below
    // four.
    EXPECT_TRUE(RunUntil([&] { return Api.EndedCount() == 1 && Api.EventCount() == 4; }))
        << Api.EndedCount() << " ended, " << Api.EventCount() << " events";
}

} // namespace
} // namespace qel::test
