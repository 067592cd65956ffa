// The server session fed with client frames: the SETTINGS exchange, requests and answers, flow
// control both ways, the stream states and their errors, the flood bounds and server push.
#include "SessionPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace qel::test {
namespace {

bool Has(const std::vector<std::string>& aLines, const std::string& aText)
{
    return std::any_of(aLines.begin(), aLines.end(),
                       [&](const std::string& l) { return l.find(aText) != std::string::npos; });
}

// Each line gets a newline, the last one too, so an expected text ends in "\n" and no frames give
// an empty string.
std::string All(const std::vector<std::string>& aLines)
{
    std::string s;
    for (const auto& l : aLines)
        s += l + "\n";
    return s;
}

std::unique_ptr<TqelHTTP2_ResponseBody> Body(std::size_t aSize, std::uint8_t aFill = 'x')
{
    return std::make_unique<TqelHTTP2_ResponseBody>(Bytes(aSize, aFill));
}

// Joins one server session to one client in memory. Both keep state from call to call, so output
// that holds header blocks has to go through peer.Read in the order written, or the client's
// decoder falls out of step.
class ServerSessionTest : public ::testing::Test {
protected:
    explicit ServerSessionTest(TqelHTTP2_SessionOptions aOptions = {}) : session(aOptions) {}
    std::vector<std::string> Feed(const Bytes& aBytes)
    {
        session.Put(aBytes);
        return peer.Read(session.TakeOutput());
    }
    // Brings the connection to where requests may be sent. The server's own SETTINGS are read and
    // dropped, so the lines returned are what it wrote on receiving the client's.
    std::vector<std::string> Open(std::uint32_t aInitialWindowSize = 65535, bool aPush = true)
    {
        session.Start();
        peer.Read(session.TakeOutput());
        return Feed(peer.Settings(aInitialWindowSize, aPush));
    }
    // The default of 1 << 30 octets is more than any body here, so the flow-control windows decide
    // how much goes out. HEADERS left waiting by Respond come back too.
    std::vector<std::string> Pump(std::size_t aMax = 1 << 30)
    {
        session.Pump(aMax);
        return peer.Read(session.TakeOutput());
    }
    // Call it before Open or Start: the new session has seen no frames, while peer keeps its
    // header tables and reader.
    void Reconfigure(TqelHTTP2_SessionOptions aOptions) { session = TqelHTTP2_ServerSession(aOptions); }
    TqelHTTP2_ServerSession session;
    SessionPeer peer;
};

TEST_F(ServerSessionTest, DefaultOptionsSendAnEmptySettingsFrame)
{
    session.Start();
    // A bare frame header: three octets of length 0, type 4 for SETTINGS, no flags, stream 0.
    // Default options add no entries.
    EXPECT_EQ(Hex(session.TakeOutput()), "00 00 00 04 00 00 00 00 00");
}

TEST_F(ServerSessionTest, ClientSettingsAreAcknowledgedAndItsStreamWindowApplies)
{
    const auto lines = Open(1048576);
    // The ACK has no payload, so the settings printed after it were not read off the wire;
    // window=65535 does not contradict the 1048576 just sent.
    EXPECT_EQ(All(lines), "SETTINGS stream=0 length=0 ACK table=4096 push=1 streams=2147483647 window=65535 "
                          "frame=16384 list=2147483647 connect=0\n");
    Feed(peer.Get(1));
    ASSERT_EQ(session.TakeRequests().size(), 1u);
    ASSERT_TRUE(session.Respond(1, {{":status", "200"}}, Body(100000)));
    Pump();
    // The connection window (65535) holds the body back, not the stream's (1 MiB).
    EXPECT_EQ(peer.Received[1].size(), 65535u);
    // 65535 of 100000 octets are out and 34465 remain. The stream's window of 1048576 has room for
    // them, so only stream 0 needs the update.
    Feed(SessionPeer::WindowUpdate(0, 100000));
    const auto rest = Pump();
    EXPECT_EQ(peer.Received[1].size(), 100000u);
    EXPECT_TRUE(Has(rest, "END_STREAM"));
    EXPECT_EQ(session.StreamRecords(), 0u);
}

TEST_F(ServerSessionTest, AFrameBeforeTheClientSettingsEndsTheConnectionWithNoError)
{
    // Start is called directly because Open would send the client's SETTINGS, the very frame held
    // back here.
    session.Start();
    session.TakeOutput();
    const auto lines = Feed(peer.Get(1));
    EXPECT_EQ(All(lines), "GOAWAY stream=0 length=8 last=0 code=0 debug=\n");
    EXPECT_EQ(session.LastError().Message, kH2ErrFirstFrameSettings);
    EXPECT_TRUE(session.Ended());
}

TEST_F(ServerSessionTest, PingIsAnsweredWithItsPayloadAndAnAnswerIsNot)
{
    Open();
    EXPECT_EQ(All(Feed(SessionPeer::Ping(FromHex("0102030405060708")))),
              "PING stream=0 length=8 ACK payload=01 02 03 04 05 06 07 08\n");
    // A ping with the ACK flag is itself an answer; answering it would have both sides replying
    // without end.
    EXPECT_TRUE(Feed(SessionPeer::Ping(FromHex("0102030405060708"), true)).empty());
    session.Ping(); // the heartbeat's ping carries the last payload answered
    EXPECT_EQ(All(peer.Read(session.TakeOutput())), "PING stream=0 length=8 payload=01 02 03 04 05 06 07 08\n");
}

TEST_F(ServerSessionTest, PriorityOnAnIdleStreamIsAccepted)
{
    Open();
    // Type 2 is PRIORITY: four octets of dependency and one of weight. It must leave stream 3
    // idle, or the GET that follows could not open it.
    EXPECT_TRUE(Feed(WireFrame(2, 0, 3, {0, 0, 0, 0, 16})).empty());
    Feed(peer.Get(3));
    const auto requests = session.TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].StreamIdentifier, 3u);
    EXPECT_EQ(HeaderValue(requests[0].Headers, ":path"), "/index.html");
}

struct ErrorCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char* Name;
    // Called after Open with the fixture's own peer, because header blocks must come from the
    // encoder whose table the session's decoder has followed.
    std::function<Bytes(SessionPeer&)> Frames;
    const char* Expected; // in the last frame the server wrote
};

class SessionErrorTest : public ServerSessionTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SessionErrorTest, AnswersWithTheRightFrameAndCode)
{
    Open();
    const auto lines = Feed(GetParam().Frames(peer));
    ASSERT_FALSE(lines.empty());
    // Ordinary replies can come ahead of the error, such as PING answers before the GOAWAY, so
    // only the last line is judged.
    EXPECT_NE(lines.back().find(GetParam().Expected), std::string::npos) << All(lines);
}

// Leaves the request open, so the caller has to end it with DATA or trailers. aExtra goes behind
// the pseudo-header fields, which HTTP/2 wants first.
Bytes Post(SessionPeer& p, std::uint32_t aStream, TqelHTTP2HeaderList aExtra = {})
{
    auto fields = SessionPeer::RequestFields("POST", "/upload");
    fields.insert(fields.end(), aExtra.begin(), aExtra.end());
    return p.Headers(aStream, fields, false);
}

Bytes Repeat(const Bytes& aFrame, int aCount)
{
    Bytes out;
    for (int i = 0; i < aCount; ++i)
        out.insert(out.end(), aFrame.begin(), aFrame.end());
    return out;
}

// GOAWAY ends the connection, RST_STREAM only the one stream. The codes are HTTP/2's own: 1
// protocol, 3 flow control, 5 stream closed, 6 frame size, 9 compression, 11 enhance your calm.
// Both window rows add to the starting 65535: 65535 + 2147483647 = 2147549182 is past the limit of
// 2147483647, which is fatal on stream 0 but merely resets stream 1. A braced list is evaluated
// left to right, so the header blocks inside Join are encoded in the order they are sent.
const ErrorCase kErrorCases[] = {
    {"DataOnIdleStream", [](SessionPeer&) { return SessionPeer::Data(1, {1}, false); }, "GOAWAY stream=0 length=8 last=0 code=1"},
    {"DataAfterEndStream", [](SessionPeer& p) { return Join({p.Get(1), SessionPeer::Data(1, {1}, true)}); }, "GOAWAY stream=0 length=8 last=1 code=5"},
    {"HeadersAfterEndStream", [](SessionPeer& p) { return Join({p.Get(1), p.Get(1)}); }, "code=5"},
    {"SecondHeadersWithoutEndStream", [](SessionPeer& p) { return Join({Post(p, 1), Post(p, 1)}); }, "GOAWAY stream=0 length=8 last=1 code=1"},
    {"PseudoHeaderInTrailers", [](SessionPeer& p) { return Join({Post(p, 1), p.Headers(1, {{":path", "/"}}, true)}); }, "RST_STREAM stream=1 length=4 code=1"},
    {"HeadersOnEvenStream", [](SessionPeer& p) { return p.Get(2); }, "code=1"},
    {"HeadersBelowTheLastStream", [](SessionPeer& p) { return Join({p.Get(5), p.Get(3)}); }, "code=1"},
    {"WindowUpdateOnIdleStream", [](SessionPeer&) { return SessionPeer::WindowUpdate(5, 1); }, "code=1"},
    {"ResetOnIdleStream", [](SessionPeer&) { return SessionPeer::Reset(7); }, "code=1"},
    {"ConnectionWindowPast2To31", [](SessionPeer&) { return SessionPeer::WindowUpdate(0, 0x7fffffff); }, "GOAWAY stream=0 length=8 last=0 code=3"},
    {"StreamWindowPast2To31", [](SessionPeer& p) { return Join({Post(p, 1), SessionPeer::WindowUpdate(1, 0x7fffffff)}); }, "RST_STREAM stream=1 length=4 code=3"},
    {"PushPromiseFromClient", [](SessionPeer&) { return WireFrame(5, 4, 1, {0, 0, 0, 2}); }, "code=1"},
    {"ContentLengthDiffersFromBody", [](SessionPeer& p) { return Join({Post(p, 1, {{"content-length", "10"}}), SessionPeer::Data(1, {1, 2, 3}, true)}); }, "code=1"},
    {"DataFrameAbove16384", [](SessionPeer& p) { return Join({Post(p, 1), SessionPeer::Data(1, Bytes(20000), true)}); }, "GOAWAY stream=0 length=8 last=1 code=6"},
    {"UppercaseHeaderName", [](SessionPeer& p) { return p.Headers(1, {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"X-Big", "1"}}, true); }, "code=1"},
    {"ConnectionSpecificHeader", [](SessionPeer& p) { return p.Headers(1, {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"connection", "close"}}, true); }, "code=1"},
    {"MissingPath", [](SessionPeer& p) { return p.Headers(1, {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}, true); }, "code=1"},
    {"UndecodableHeaderBlock", [](SessionPeer&) { return WireFrame(1, 5, 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}); }, "code=9"},
    {"ContinuationFlood", [](SessionPeer& p) { return Join({p.Headers(1, SessionPeer::RequestFields("GET", "/"), true, false), Repeat(WireFrame(9, 0, 1, {}), 2000)}); }, "code=11"},
    {"ContinuationOctetFlood", [](SessionPeer& p) { return Join({p.Headers(1, SessionPeer::RequestFields("GET", "/"), true, false), Repeat(WireFrame(9, 0, 1, Bytes(16384, 0x40)), 40)}); }, "code="},
    {"EmptyDataFlood", [](SessionPeer& p) { return Join({Post(p, 1), Repeat(SessionPeer::Data(1, {}, false), 1100)}); }, "code=11"},
    {"PingFlood", [](SessionPeer&) { return Repeat(SessionPeer::Ping(Bytes(8)), 12000); }, "code=11"},
    {"SettingsFlood", [](SessionPeer& p) { return Repeat(p.Settings(), 12000); }, "code=11"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SessionErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(ServerSessionTest, AnsweredStreamsAreReleased)
{
    Open();
    // One hundred requests, on the odd ids 1 to 199 that belong to a client. Their bodies total
    // 1000 octets, so the connection window of 65535 never holds one back.
    for (std::uint32_t id = 1; id < 200; id += 2) {
        Feed(peer.Get(id, "/n" + std::to_string(id)));
        const auto requests = session.TakeRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(HeaderValue(requests[0].Headers, ":path"), "/n" + std::to_string(id));
        ASSERT_TRUE(session.Respond(id, {{":status", "200"}}, Body(10)));
        Pump();
    }
    EXPECT_EQ(session.StreamRecords(), 0u);
    EXPECT_EQ(peer.Received[199], Bytes(10, 'x'));
}

TEST_F(ServerSessionTest, PostBodyArrivesWholeAndItsWindowsAreOpenedAgain)
{
    Open();
    Feed(Post(peer, 3, {{"content-length", "40000"}}));
    std::vector<std::string> lines;
    // The sizes add up to the announced 40000, and the last one, known by its size, carries
    // END_STREAM.
    for (std::size_t size : {16384u, 16384u, 7232u}) {
        const auto got = Feed(SessionPeer::Data(3, Bytes(size, 'b'), size == 7232u));
        lines.insert(lines.end(), got.begin(), got.end());
    }
    // One update per window gives back the first two chunks together, 2 * 16384 = 32768, rather
    // than one per frame; the last 7232 octets bring none.
    EXPECT_EQ(All(lines), "WINDOW_UPDATE stream=0 length=4 increment=32768\n"
                          "WINDOW_UPDATE stream=3 length=4 increment=32768\n");
    const auto requests = session.TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Body, Bytes(40000, 'b'));
}

TEST_F(ServerSessionTest, ABodyPastItsBoundIsRefusedWith413)
{
    TqelHTTP2_SessionOptions options;
    // The first 16384 octets fit; the second frame makes 32768. No content-length was sent, so
    // only the DATA itself can show the excess.
    options.MaxBodySize = 20000;
    Reconfigure(options);
    Open();
    Feed(Post(peer, 1));
    Feed(SessionPeer::Data(1, Bytes(16384), false));
    const auto lines = Feed(SessionPeer::Data(1, Bytes(16384), false));
    EXPECT_TRUE(Has(lines, "HEADERS stream=1 END_STREAM :status=413")) << All(lines);
    // The 413 is already a complete answer. The reset with code 0 follows it to tell the client
    // that the rest of the body is not wanted.
    EXPECT_TRUE(Has(lines, "RST_STREAM stream=1 length=4 code=0")) << All(lines);
    // What was still on its way is dropped without an error.
    EXPECT_TRUE(Feed(SessionPeer::Data(1, Bytes(100), true)).empty());
    EXPECT_FALSE(session.Ended());
    EXPECT_TRUE(session.TakeRequests().empty());
}

// Bodies held for unanswered streams count together: past the connection's bound the stream
// whose DATA would pass it is refused, and what an answered or reset stream held is free again.
TEST_F(ServerSessionTest, BodiesHeldForTheConnectionHaveABoundTogether)
{
    TqelHTTP2_SessionOptions options;
    options.MaxConnectionBodySize = 40000;
    Reconfigure(options);
    Open();
    Feed(Post(peer, 1));
    Feed(Post(peer, 3));
    Feed(SessionPeer::Data(1, Bytes(16384), false));
    Feed(SessionPeer::Data(3, Bytes(16384), false));
    EXPECT_EQ(session.HeldBodyBytes(), 32768u);
    // 32768 + 16384 = 49152 would pass 40000. Stream 3 sent the DATA that does so and is the one
    // refused, though stream 1 holds just as much.
    EXPECT_TRUE(Has(Feed(SessionPeer::Data(3, Bytes(16384), false)), "RST_STREAM stream=3 length=4 code=7"));
    EXPECT_EQ(session.HeldBodyBytes(), 16384u) << "the refused stream's body is let go";
    EXPECT_FALSE(session.Ended());
    // Stream 1 goes on within the bound, completes, and holds its body until it is answered.
    Feed(SessionPeer::Data(1, Bytes(16384), true));
    ASSERT_EQ(session.TakeRequests().size(), 1u);
    // Taking the request does not lower the count; the two frames of 16384 stay charged until
    // Respond.
    EXPECT_EQ(session.HeldBodyBytes(), 32768u);
    ASSERT_TRUE(session.Respond(1, {{":status", "204"}}, nullptr));
    EXPECT_EQ(session.HeldBodyBytes(), 0u);
    // A peer that resets its own stream frees what it held as well.
    Feed(Post(peer, 5));
    Feed(SessionPeer::Data(5, Bytes(16384), false));
    Feed(SessionPeer::Reset(5));
    EXPECT_EQ(session.HeldBodyBytes(), 0u);
}

TEST_F(ServerSessionTest, ABoundFromTheHeadRefusesAnAnnouncedBodyBeforeItComes)
{
    TqelHTTP2_SessionOptions options;
    // Asked with the request's header fields, so the bound can depend on the path; nullopt keeps
    // the session's usual one.
    options.BodyLimitFor = [](const TqelHTTP2HeaderList& aHeaders) -> std::optional<std::uint64_t> {
        if (HeaderValue(aHeaders, ":path") == "/small")
            return 100;
        return std::nullopt;
    };
    Reconfigure(options);
    Open();
    auto fields = SessionPeer::RequestFields("POST", "/small");
    fields.push_back({"content-length", "16000000"});
    // No DATA has been sent: the announced 16000000 against a bound of 100 is enough to refuse.
    const auto lines = Feed(peer.Headers(1, fields, false));
    EXPECT_TRUE(Has(lines, "HEADERS stream=1 END_STREAM :status=413")) << All(lines);
    EXPECT_TRUE(Has(lines, "RST_STREAM stream=1 length=4 code=0")) << All(lines);
    // Without a length the body is cut off at the bound; another path keeps the usual one.
    Feed(peer.Headers(3, SessionPeer::RequestFields("POST", "/small"), false));
    // 101 octets are one past the bound. Stream 5 then sends the same amount to another path and
    // is served.
    EXPECT_TRUE(Has(Feed(SessionPeer::Data(3, Bytes(101), false)), "HEADERS stream=3 END_STREAM :status=413"));
    Feed(peer.Headers(5, SessionPeer::RequestFields("POST", "/big"), false));
    EXPECT_TRUE(Feed(SessionPeer::Data(5, Bytes(101), true)).empty());
    EXPECT_EQ(session.TakeRequests().size(), 1u);
}

TEST_F(ServerSessionTest, StreamsBeyondTheBoundAreRefusedAndServedOnesStopCounting)
{
    TqelHTTP2_SessionOptions options;
    options.MaxActiveStreams = 2;
    Reconfigure(options);
    Open();
    Feed(peer.Get(1));
    Feed(Post(peer, 3));
    // Streams 1 and 3 fill both places, so only stream 5 is refused and the connection lives on.
    // Its header block still has to be decoded, since later blocks may refer to entries it added.
    EXPECT_EQ(All(Feed(Post(peer, 5))), "RST_STREAM stream=5 length=4 code=7\n");
    EXPECT_TRUE(Feed(SessionPeer::Data(5, {1}, true)).empty()); // late DATA of the refused stream
    ASSERT_EQ(session.TakeRequests().size(), 1u);
    ASSERT_TRUE(session.Respond(1, {{":status", "204"}}, nullptr));
    peer.Read(session.TakeOutput());
    Feed(peer.Get(7));
    const auto requests = session.TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].StreamIdentifier, 7u);
}

TEST_F(ServerSessionTest, AnAdvertisedStreamLimitEndsTheConnectionWhenPassed)
{
    TqelHTTP2_SessionOptions options;
    // Unlike MaxActiveStreams, this limit is told to the client in SETTINGS. Passing it breaks the
    // protocol, so the answer is GOAWAY with code 1 and not a refused stream.
    options.Settings.MaxConcurrentStreams = 1;
    Reconfigure(options);
    // Open would throw away the server's SETTINGS, and the next line needs to see the limit in
    // them.
    session.Start();
    EXPECT_TRUE(Has(peer.Read(session.TakeOutput()), "streams=1 "));
    Feed(peer.Settings());
    Feed(peer.Get(1));
    EXPECT_EQ(All(Feed(peer.Get(3))), "GOAWAY stream=0 length=8 last=3 code=1 debug=\n");
    EXPECT_EQ(session.LastError().Message, kH2ErrConcurrentStreams);
}

TEST_F(ServerSessionTest, RapidResetEndsTheConnectionOnceTheBudgetIsSpent)
{
    TqelHTTP2_SessionOptions options;
    options.ResetBurst = 10;
    options.ResetRate = 1;
    Reconfigure(options);
    const auto start = std::chrono::steady_clock::now();
    // Time stands still, so no part of the budget can come back and the burst of 10 decides. The
    // clock is set after Reconfigure, which replaces the session.
    session.SetClock([&] { return start; });
    Open();
    int served = 0;
    for (std::uint32_t id = 1; id < 100 && !session.Ended(); id += 2) {
        // Request and reset go in with one Put, so the test has no chance to take the request in
        // between.
        Feed(Join({peer.Get(id), SessionPeer::Reset(id)}));
        served += static_cast<int>(session.TakeRequests().size());
    }
    EXPECT_TRUE(session.Ended());
    EXPECT_EQ(session.LastError().Message, kH2ErrRapidReset);
    EXPECT_EQ(served, 0); // a request reset before it was taken is not served
}

TEST_F(ServerSessionTest, ResetsAtAModestPaceAreFine)
{
    Open();
    // 200 resets, ids 1 to 399, without any wait between them: the default budget has to hold
    // them.
    for (std::uint32_t id = 1; id < 400; id += 2)
        Feed(Join({peer.Get(id), SessionPeer::Reset(id)}));
    EXPECT_FALSE(session.Ended());
}

TEST_F(ServerSessionTest, AHeaderListPastItsBoundGets431AndTheConnectionGoesOn)
{
    TqelHTTP2_SessionOptions options;
    options.MaxHeaderListSize = 1000;
    Reconfigure(options);
    Open();
    auto fields = SessionPeer::RequestFields("GET", "/");
    // Ten values of 200 octets make 2000, twice the bound before any name is counted.
    for (int i = 0; i < 10; ++i)
        fields.push_back({"x-big" + std::to_string(i), std::string(200, 'a')});
    // No RST_STREAM follows here, unlike the 413 cases: the request had already ended, so there is
    // nothing left to stop.
    EXPECT_EQ(All(Feed(peer.Headers(1, fields, true))), "HEADERS stream=1 END_STREAM :status=431\n");
    // This works only if the oversized block was decoded to its end; otherwise the two header
    // tables would no longer agree.
    Feed(peer.Get(3));
    ASSERT_EQ(session.TakeRequests().size(), 1u);
}

TEST_F(ServerSessionTest, LongResponseHeadersContinueInContinuationFrames)
{
    Open();
    Feed(peer.Get(1));
    std::string big;
    // HPACK's shortest Huffman code has 5 bits, so 40000 characters need at least 25000 octets,
    // more than one frame of 16384 can hold.
    for (int i = 0; i < 40000; ++i)
        big += static_cast<char>('a' + (i * 7919) % 26);
    ASSERT_TRUE(session.Respond(1, {{":status", "200"}, {"x-long", big}}, nullptr));
    const auto lines = peer.Read(session.TakeOutput());
    ASSERT_EQ(lines.size(), 1u);
    // Searching back from position 0 can match only at the start, which makes this a prefix test.
    // END_STREAM sits on the HEADERS frame although its block goes on.
    EXPECT_EQ(lines[0].rfind("HEADERS stream=1 END_STREAM +CONTINUATION", 0), 0u) << lines[0].substr(0, 80);
    EXPECT_TRUE(lines[0].ends_with(" :status=200 x-long=" + big)) << lines[0].substr(0, 80);
}

TEST_F(ServerSessionTest, PushPromisesGoOnTheRequestStreamAndQueueTheirRequests)
{
    Open();
    Feed(peer.Get(1));
    session.TakeRequests();
    ASSERT_TRUE(session.Respond(1, {{":status", "200"}}, Body(5)));
    // Respond has queued the body but Pump has not sent it, so stream 1 is still open and may
    // carry promises. Pushed streams take the server's even ids, 2 and then 4.
    EXPECT_EQ(session.Promise(1, "https", "localhost", "/app.js"), 2u);
    EXPECT_EQ(session.Promise(1, "https", "localhost", "/style.css"), 4u);
    const auto lines = Pump();
    EXPECT_EQ(All(lines), "HEADERS stream=1 :status=200\n"
                          "PUSH_PROMISE stream=1 promised=2 :method=GET :scheme=https :authority=localhost :path=/app.js\n"
                          "PUSH_PROMISE stream=1 promised=4 :method=GET :scheme=https :authority=localhost :path=/style.css\n"
                          "DATA stream=1 length=5 END_STREAM\n");
    // Promised requests come out of the same queue as the client's own and are answered by Respond
    // in the same way, under the pushed id.
    const auto pushed = session.TakeRequests();
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0].StreamIdentifierPush, 2u);
    EXPECT_EQ(HeaderValue(pushed[1].Headers, ":path"), "/style.css");
    ASSERT_TRUE(session.Respond(2, {{":status", "200"}}, Body(3)));
    EXPECT_EQ(All(Pump()), "HEADERS stream=2 :status=200\nDATA stream=2 length=3 END_STREAM\n");
    EXPECT_EQ(session.StreamRecords(), 1u); // stream 4 waits for its answer
}

TEST_F(ServerSessionTest, NoPushWhenTheClientTurnedItOff)
{
    Open(65535, false);
    Feed(peer.Get(1));
    ASSERT_TRUE(session.Respond(1, {{":status", "200"}}, Body(5)));
    // 0 is never a pushed stream's id, so it can mean that nothing was promised.
    EXPECT_EQ(session.Promise(1, "https", "localhost", "/app.js"), 0u);
}

TEST_F(ServerSessionTest, StreamsTakeTurnsForTheWindow)
{
    Open(1048576);
    // Pump is later allowed 4 * 16384 = 65536 octets, one more than the starting connection window
    // of 65535. Without this update the fourth frame would come out one octet short.
    Feed(SessionPeer::WindowUpdate(0, 1000000));
    Feed(peer.Get(1));
    Feed(peer.Get(3));
    ASSERT_TRUE(session.Respond(1, {{":status", "200"}}, Body(100000)));
    ASSERT_TRUE(session.Respond(3, {{":status", "200"}}, Body(100000)));
    peer.Read(session.TakeOutput());
    const auto lines = Pump(4 * 16384);
    EXPECT_EQ(All(lines), "DATA stream=1 length=16384\nDATA stream=3 length=16384\n"
                          "DATA stream=1 length=16384\nDATA stream=3 length=16384\n");
    EXPECT_TRUE(session.HasSendableData());
}

TEST_F(ServerSessionTest, AnswerToAStreamThePeerResetIsDropped)
{
    Open();
    Feed(peer.Get(1));
    Feed(SessionPeer::Reset(1));
    // false tells the caller that the stream is gone; neither HEADERS nor a further reset is
    // written for it.
    EXPECT_FALSE(session.Respond(1, {{":status", "200"}}, Body(5)));
    EXPECT_TRUE(session.TakeOutput().empty());
}

TEST_F(ServerSessionTest, ANegativeWindowAfterSettingsWaitsForUpdates)
{
    Open();
    Feed(peer.Get(1));
    ASSERT_TRUE(session.Respond(1, {{":status", "200"}}, Body(30000)));
    Pump();
    EXPECT_EQ(peer.Received[1].size(), 30000u);
    Feed(peer.Get(3));
    ASSERT_TRUE(session.Respond(3, {{":status", "200"}}, Body(50000)));
    Pump();
    EXPECT_EQ(peer.Received[3].size(), 35535u); // what the connection window had left
    // The client shrinks the initial window below what stream 3 already used (RFC 7540 section 6.9.2).
    Feed(peer.Settings(10000));
    // Stream 3 had 65535 - 35535 = 30000 left, and the new setting moves it by 10000 - 65535 =
    // -55535, to -25535. Opening the connection window alone therefore sends nothing.
    Feed(SessionPeer::WindowUpdate(0, 100000));
    EXPECT_TRUE(Pump().empty());
    // -25535 + 25635 leaves 100, so exactly 100 more octets go out.
    Feed(SessionPeer::WindowUpdate(3, 25535 + 100));
    Pump();
    EXPECT_EQ(peer.Received[3].size(), 35635u);
}

TEST_F(ServerSessionTest, AConversationSplitAtEveryOctetGivesTheSameResult)
{
    SessionPeer client;
    // Encoded once and fed to both sessions, because a second encoding could differ: the encoder's
    // table has moved on by then.
    const Bytes wire = Join({client.Settings(), SessionPeer::Ping(FromHex("0001020304050607")), client.Get(1),
                             Post(client, 3, {{"content-length", "5"}}), SessionPeer::Data(3, ToBytes("hello"), true),
                             WireFrame(2, 0, 9, {0, 0, 0, 1, 10})});
    TqelHTTP2_ServerSession whole;
    whole.Put(wire);
    TqelHTTP2_ServerSession split;
    // Cuts fall inside frame headers, payloads and header blocks alike, so the session must keep
    // every partial piece between calls.
    for (std::uint8_t octet : wire)
        split.Put(Bytes{octet});
    // Compared only after the last octet, as the split session may write its answers during
    // different calls.
    EXPECT_EQ(Hex(split.TakeOutput()), Hex(whole.TakeOutput()));
    const auto a = whole.TakeRequests();
    const auto b = split.TakeRequests();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].Body, ToBytes("hello"));
    EXPECT_EQ(a[1].Headers, b[1].Headers);
}

} // namespace
} // namespace qel::test
