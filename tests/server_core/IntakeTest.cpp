/*
 * Checks how the server classifies the first bytes of a connection and what follows from that: a
 * Flash policy answer, an event stream, a WebSocket upgrade, raw TCP messages or a silent close.
 * Tests share the Server fixture, whose default handlers run on connection threads and record
 * messages, errors and counts, while the test thread polls them with WaitUntil. Options and
 * handlers are set before SetActive(true), and clients connect after it. Setting a handler again
 * replaces the fixture's own, so a test that does so can no longer rely on the matching counter.
 */
#include "qelWebSocket_Server.h"
#include "support/FreePort.h"
#include "support/OpenDescriptors.h"
#include "support/LoopbackServer.h"
#include "support/Shell.h"
#include "support/TestCertificate.h"
#include "support/TestClient.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

using namespace std::chrono_literals;
using qel::TqelWebSocketHTTPServer;
using qel::TqelWSConnection;
using qel::test::FreePort;
using qel::test::ShellOutput;
using qel::test::TestClient;
using qel::test::WaitUntil;

namespace {

// A plain server on loopback whose events run on the connection threads.
struct Server {
    TqelWebSocketHTTPServer S;
    // Its initializer uses S, so it must stay declared after S: members are initialized in the
    // order of declaration.
    std::uint16_t Port = qel::test::ListenOnLoopback(S);
    // Guards Binaries and Errors; the counters are atomic and need no lock.
    std::mutex Lock;
    std::vector<std::string> Binaries, Errors;
    std::atomic<int> Connects{0}, Disconnects{0}, UnknownProtocols{0};

    Server()
    {
        S.SetOnConnect([this](TqelWSConnection*) { ++Connects; });
        S.SetOnDisconnect([this](TqelWSConnection*, std::int32_t) { ++Disconnects; });
        S.SetOnBinary([this](TqelWSConnection*, const std::vector<std::uint8_t>& d) {
            std::lock_guard l(Lock);
            // Kept as strings so that tests can compare the bytes with literals, embedded NULs
            // included.
            Binaries.emplace_back(d.begin(), d.end());
        });
        S.SetOnError([this](TqelWSConnection*, const std::string& e) {
            std::lock_guard l(Lock);
            Errors.push_back(e);
        });
    }
    // Stops the server while the lock and the vectors still exist. Members are destroyed in
    // reverse order, so without this the handlers could reach them after they were gone but before
    // S was.
    ~Server() { S.SetActive(false); }

    // Takes over unknown protocols as raw TCP; setup runs on the connection first.
    void AcceptRawTCP(std::function<void(TqelWSConnection*)> setup = {})
    {
        // The handler outlives this call, so it holds its own copy of setup. A test that sets its
        // own unknown-protocol handler afterwards would undo this one.
        S.SetOnUnknownProtocol([this, setup](TqelWSConnection* c, bool& accept) {
            ++UnknownProtocols;
            c->SetTransport(qel::trpTCP);
            if (setup)
                setup(c);
            accept = true;
        });
    }
    // Takes over unknown protocols as raw TCP messages ended by aMarker, found as aMode says.
    void AcceptMarkedTCP(qel::TtcpEOFScanBuffer aMode, const std::string& aMarker,
                         std::int64_t aMaxMessageSize = qel::kWSDefaultMaxMessageSize)
    {
        // Captured by copy, as the marker and the limits are used later, when a connection arrives
        // and the caller's arguments may be gone.
        AcceptRawTCP([=](TqelWSConnection* c) {
            auto* tcp = static_cast<qel::TqelWSConnectionServer*>(c);
            tcp->SetTCPEndOfFrameScanBuffer(aMode);
            // The marker is built up byte by byte and in order: "\r\n" takes two calls, first for
            // '\r', then for '\n'.
            for (char ch : aMarker)
                tcp->AddTCPEndOfFrame(static_cast<std::uint8_t>(ch));
            tcp->SetMaxMessageSize(aMaxMessageSize);
        });
    }
    std::vector<std::string> BinariesNow()
    {
        // The copy is taken under the lock, so the caller can compare it while more messages
        // arrive.
        std::lock_guard l(Lock);
        return Binaries;
    }
    std::vector<std::string> ErrorsNow()
    {
        std::lock_guard l(Lock);
        return Errors;
    }
};


} // namespace

TEST(Intake, FlashPolicyAnswerEndsWithNulAndCrLfAndLeavesTheSocketOpen)
{
    Server s;
    s.S.FallBack().Flash.Enabled = true;
    s.S.FallBack().Flash.Domain = "example.org";
    s.S.FallBack().Flash.Ports = "8443";
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send("<policy-file-request/>");
    // The NUL is added as a char, because inside a literal it would end the string and cut off the
    // line break after it.
    const std::string expected = std::string("<cross-domain-policy><allow-access-from domain=\"example.org\" "
                                             "to-ports=\"8443\" /></cross-domain-policy>") +
                                 '\0' + "\r\n";
    // The server leaves the socket open, so this read ends by its 300 ms limit and returns what
    // has come by then.
    EXPECT_EQ(c.ReadUntilClosed(300ms), expected);
    EXPECT_FALSE(c.ClosedByPeer(100ms)) << "the peer closes, not the server";
}

TEST(Intake, OnEventLoopsFirstBytesOfAnotherProtocolWaitForQuietWithoutAThread)
{
    Server s;
    s.S.IOHandlerOptions().IOHandlerType = qel::iohIOCP;
    // With one work thread, a server that blocked while waiting for the rest of a request could
    // not attend to the other eleven.
    s.S.IOHandlerOptions().IOCP.WorkOpThreads = 1;
    s.S.Options().SetReadTimeOut(1500);
    s.S.FallBack().Flash.Enabled = true;
    s.S.SetActive(true);
    // Counted after activation, so the server's own threads belong to the baseline. One extra
    // thread per waiting client would add 12, twice the margin of 6 allowed below.
    const std::size_t threads = qel::test::ProcessThreads();
    // Each request comes in two pieces, closer together than the read time-out: it is
    // classified on the whole of it once no more comes.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<TestClient>(s.Port, false));
        clients.back()->Send("<policy-file-");
    }
    // Well under the 1500 ms read time-out, so the two halves belong to one first message.
    std::this_thread::sleep_for(200ms);
    for (auto& c : clients)
        c->Send("request/>");
    // The count is taken while the clients are still inside their quiet time, which is when
    // waiting threads would show.
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(qel::test::ThreadsSettledBelow(threads + 6), threads + 6) << "12 first messages waiting for quiet";
    for (auto& c : clients)
        EXPECT_NE(c->ReadUntilSeen("</cross-domain-policy>", 5000ms).find("<cross-domain-policy>"), std::string::npos);
}

TEST(Intake, FlashPolicyRequestIsReleasedWhenTheFallbackIsOff)
{
    Server s;
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send("<policy-file-request/>");
    // With the fallback off and no unknown-protocol handler set, nothing claims the request, so
    // the server closes the connection.
    EXPECT_TRUE(c.ClosedByPeer(2000ms));
}

TEST(Intake, EventStreamClientReceivesRetryAndItsIdentifierTwice)
{
    Server s;
    s.S.FallBack().ServerSentEvents.Enabled = true;
    // Given in seconds and sent in milliseconds: 3 becomes "retry: 3000".
    s.S.FallBack().ServerSentEvents.Retry = 3;
    std::string guid;
    std::mutex lock;
    // Runs on a connection thread, hence the lock around guid; it takes the place of the fixture's
    // counting handler.
    s.S.SetOnConnect([&](TqelWSConnection* c) {
        std::lock_guard l(lock);
        guid = c->Guid();
    });
    s.S.SetActive(true);
    // The stream has no end of its own, so --max-time stops curl after 2 s; -N keeps it from
    // holding back output.
    const std::string out = ShellOutput("curl -s -N --max-time 2 -H 'Accept: text/event-stream' http://127.0.0.1:" +
                                       std::to_string(s.Port) + "/events");
    std::lock_guard l(lock);
    ASSERT_EQ(guid.size(), 32u) << out;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
    // curl prints the body: the later head blocks are part of it.
    EXPECT_EQ(out.find("retry: 3000\r\n"), 0u) << out;
    const auto first = out.find("data: " + guid + "\r\n");
    ASSERT_NE(first, std::string::npos) << out;
    // The search resumes one past the first hit, so the same occurrence cannot be counted twice.
    EXPECT_NE(out.find("data: " + guid + "\r\n", first + 1), std::string::npos) << out;
    EXPECT_NE(out.find(head), std::string::npos) << "the head block goes out with every write: " << out;
}

TEST(Intake, RawTcpWithCrLfMarkerSplitsOneWriteIntoTwoMessages)
{
    Server s;
    s.AcceptRawTCP([](TqelWSConnection* c) {
        auto* tcp = static_cast<qel::TqelTCPConnection_Base*>(c);
        // The whole input is searched for markers. One write of "a\r\nb\r\n" therefore yields two
        // messages, each with its marker still attached.
        tcp->SetTCPEndOfFrameScanBuffer(qel::eofScanAllBytes);
        tcp->AddTCPEndOfFrame('\r');
        tcp->AddTCPEndOfFrame('\n');
    });
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send("a\r\nb\r\n");
    ASSERT_TRUE(WaitUntil([&] { return s.BinariesNow().size() == 2; }));
    EXPECT_EQ(s.BinariesNow(), (std::vector<std::string>{"a\r\n", "b\r\n"}));
    EXPECT_EQ(s.Connects, 1);
    // The marker now falls across two writes. It must still be recognised, and the "d" after it
    // stays undelivered because no marker follows.
    c.Send("c\r");
    c.Send("\nd");
    EXPECT_TRUE(WaitUntil([&] { return s.BinariesNow().size() == 3; }));
    EXPECT_EQ(s.BinariesNow().back(), "c\r\n");
}

TEST(Intake, RawTcpWithoutMarkerDeliversEachRead)
{
    Server s;
    // No marker and no scan mode are set, so what one read brings is delivered as a message
    // straight away.
    s.AcceptRawTCP();
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send("hello");
    ASSERT_TRUE(WaitUntil([&] { return s.BinariesNow().size() == 1; }));
    EXPECT_EQ(s.BinariesNow()[0], "hello");
}

TEST(Intake, UnknownProtocolRefusedOrUnhandledIsClosedSilently)
{
    // Having no handler and having one that refuses must look alike from outside: closed, no error
    // reported, no connect event.
    for (bool handler : {false, true}) {
        Server s;
        if (handler)
            s.S.SetOnUnknownProtocol([&](TqelWSConnection*, bool& accept) { accept = false; });
        s.S.SetActive(true);
        TestClient c(s.Port, false);
        c.Send("HELLO THERE\r\n");
        EXPECT_TRUE(c.ClosedByPeer(2000ms)) << handler;
        EXPECT_TRUE(s.ErrorsNow().empty()) << handler;
        EXPECT_EQ(s.Connects, 0) << handler;
    }
}

TEST(Intake, Http2PrefaceIsPlainBytesWhileHttp2IsOff)
{
    Server s;
    s.AcceptRawTCP();
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    // The preface looks like a request line, but with HTTP/2 off it must reach the
    // unknown-protocol handler like any other bytes.
    c.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(WaitUntil([&] { return s.UnknownProtocols == 1; }));
}

TEST(Intake, ReadEmptySourceDropsASilentConnectionAndZeroNeverDoes)
{
    // Five empty passes of 20 ms are over after about 100 ms, far inside the 2 s allowed. With 0
    // the client is watched for 1.5 s, some 75 passes, without being dropped.
    for (int passes : {0, 5}) {
        Server s;
        s.S.SetReadEmptySource(passes);
        s.S.Options().SetReadTimeOut(20);
        s.S.SetActive(true);
        TestClient c(s.Port, false);
        if (passes == 0)
            EXPECT_FALSE(c.ClosedByPeer(1500ms)) << "0 means no limit";
        else
            EXPECT_TRUE(c.ClosedByPeer(2000ms)) << "dropped after 5 empty passes of 20 ms";
        EXPECT_TRUE(s.ErrorsNow().empty());
    }
}

TEST(Intake, OnTCPConnectRefusalClosesBeforeClassification)
{
    Server s;
    s.AcceptRawTCP();
    // The refusal comes before the first bytes are looked at, so the raw TCP handler set above
    // must not run although the client does send something.
    s.S.SetOnTCPConnect([](TqelWSConnection*, bool& accept) { accept = false; });
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send("anything");
    EXPECT_TRUE(c.ClosedByPeer(2000ms));
    EXPECT_EQ(s.UnknownProtocols, 0);
    EXPECT_EQ(s.ErrorsNow(), std::vector<std::string>{"Connection rejected by server."});
}

TEST(Intake, QueuedItemsLeaveByLevelAndOnlyOnceEstablished)
{
    Server s;
    // Level 0 leaves before level 2, and items of one level keep their order. "early-" and "text"
    // share a level, so the ping overtakes both although it was queued last: "ping-early-text".
    s.S.QueueOptions().Text.Level = qel::qmLevel2;
    s.S.QueueOptions().Ping.Level = qel::qmLevel0;
    // Queued while the connection is still being set up, before it is established.
    s.S.SetOnTCPConnect([](TqelWSConnection* c, bool&) {
        c->WriteData(std::string("early-"));
    });
    s.AcceptRawTCP([](TqelWSConnection* c) {
        c->WriteData(std::string("text"));
        c->Ping("ping-");
    });
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send("go");
    EXPECT_EQ(c.ReadUntilClosed(500ms), "ping-early-text");
}

TEST(Intake, QueuedTextFromAnotherThreadLeavesPromptly)
{
    Server s;
    s.S.QueueOptions().Text.Level = qel::qmLevel1;
    std::atomic<TqelWSConnection*> conn{nullptr};
    // Publishes the connection to the test thread through an atomic, so that the write below comes
    // from a thread other than the connection's own.
    s.S.SetOnConnect([&](TqelWSConnection* c) { conn = c; });
    s.AcceptRawTCP();
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    c.Send("x");
    ASSERT_TRUE(WaitUntil([&] { return conn.load() != nullptr; }));
    // The idle reader sleeps long; a queued item must wake it.
    const auto start = std::chrono::steady_clock::now();
    conn.load()->WriteData(std::string("woken"));
    // This read itself uses up its 300 ms, as the server keeps the socket open; the 900 ms bound
    // below includes that wait.
    EXPECT_EQ(c.ReadUntilClosed(300ms), "woken");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "not left to the idle time-out";
}

// A proxy in front sees what the head says: upgrade fields sent as a GET's body make no upgrade.
TEST(Intake, UpgradeFieldsInTheBodyOfAGetAreNotAnUpgrade)
{
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // Both requests carry the same upgrade fields, in the head or in the body. The second
    // announces upgrade.size() + 2 bytes, the 2 being the closing line break, so the body is
    // complete and is not taken for another request.
    const struct {
        const char* Name;
        std::string Request;
        const char* Answer;
    } cases[] = {
        {"fields in the head", "GET /chat HTTP/1.1\r\nHost: x\r\n" + upgrade + "\r\n", "HTTP/1.1 101 "},
        {"fields in the body", "GET /chat HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                   std::to_string(upgrade.size() + 2) + "\r\n\r\n" + upgrade + "\r\n",
         "HTTP/1.1 404 "},
    };
    Server s;
    s.S.SetActive(true);
    for (const auto& c : cases) {
        TestClient client(s.Port, false);
        client.Send(c.Request);
        const std::string answer = client.ReadUntilSeen("\r\n\r\n", 5000ms);
        EXPECT_TRUE(answer.starts_with(c.Answer)) << c.Name << ": " << answer;
    }
    // Waits for the first connect event; the comparison after it would also show a second one that
    // had come by then.
    EXPECT_TRUE(WaitUntil([&] { return s.Connects.load() == 1; }));
    EXPECT_EQ(s.Connects.load(), 1) << "only the upgrade whose head asks for it";
}

TEST(Intake, EndlessHeaderBlockIsClassifiedOnWhatFitsTheCap)
{
    Server s;
    s.S.SetMaxReadBufferSize(64 * 1024);
    std::atomic<std::size_t> seen{0};
    // Refuses the protocol, but first measures how much of the header block the server kept.
    s.S.SetOnUnknownProtocol([&](TqelWSConnection* c, bool& accept) {
        std::size_t total = 0;
        for (const auto& line : static_cast<qel::TqelWSConnectionServer*>(c)->HeadersRequest())
            total += line.size() + 2;
        seen = total;
        accept = false;
    });
    s.S.SetActive(true);
    TestClient c(s.Port, false);
    std::string block = "HELLO\r\n";
    // About 1 MiB, sixteen times the cap, with no empty line that would end the header block.
    while (block.size() < 1024 * 1024)
        block += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    // The server stops reading long before the block is through, so Send may block or fail. A
    // thread of its own keeps the test going, and the catch is needed because an exception leaving
    // a thread ends the process.
    std::thread writer([&] {
        try {
            c.Send(block);
        } catch (...) {
        }
    });
    // Must not become an ASSERT: returning before the join would destroy a running thread and
    // terminate the process.
    EXPECT_TRUE(WaitUntil([&] { return seen.load() > 0; }));
    EXPECT_LE(seen.load(), 64u * 1024u + 2) << "never buffered beyond the cap";
    EXPECT_GT(seen.load(), 32u * 1024u);
    writer.join();
}

TEST(Intake, DisconnectIsReportedOnceForEstablishedConnections)
{
    Server s;
    s.AcceptRawTCP();
    s.S.SetActive(true);
    {
        // The client lives in this inner block, so leaving it ends the connection from the peer's
        // side while the server is still running.
        TestClient c(s.Port, false);
        c.Send("x");
        ASSERT_TRUE(WaitUntil([&] { return s.Connects == 1; }));
    }
    EXPECT_TRUE(WaitUntil([&] { return s.Disconnects == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return s.S.Count() == 0; }));
}

TEST(Intake, TrafficLogRecordsCompletedIncomingMessages)
{
    // An array rather than a literal, because mkdtemp overwrites the X's in place.
    char dir[] = "/tmp/qel-framelog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/frames.log";
    {
        // The server goes out of scope before the log is read, so its writing has ended by then.
        Server s;
        s.S.LogFile().Enabled = true;
        s.S.LogFile().FileName = path;
        s.AcceptRawTCP();
        s.S.SetActive(true);
        TestClient c(s.Port, false);
        c.Send("payload");
        ASSERT_TRUE(WaitUntil([&] { return s.BinariesNow().size() == 1; }));
    }
    std::ifstream in(path);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find(" <<-- "), std::string::npos) << log;
    EXPECT_NE(log.find(": [binary] payload\n"), std::string::npos) << log;
    std::filesystem::remove_all(dir);
}

TEST(Intake, TlsConnectionStallingOnOneByteFailsAfterReadStartSSLPasses)
{
    const auto& cert = qel::test::SharedTestCertificate();
    // The same start, two endings: in one pass the rest of the request follows after 20 ms and is
    // answered, in the other nothing more comes and the connection must fail with an error.
    for (bool rest : {true, false}) {
        Server s;
        auto& ssl = s.S.SSLOptions();
        ssl.CertFile = ssl.KeyFile = cert.CombinedFile;
        s.S.SetSSL(true);
        s.S.FallBack().Flash.Enabled = true;
        s.S.SetActive(true);
        TestClient c(s.Port, true);
        // Sent over TLS as a write of its own, so the server first sees a single byte of the
        // request.
        c.Send("<");
        if (rest) {
            std::this_thread::sleep_for(20ms);
            c.Send("policy-file-request/>");
            EXPECT_NE(c.ReadUntilClosed(500ms).find("cross-domain-policy"), std::string::npos)
                << "a request split after its first byte is still served";
        } else {
            EXPECT_TRUE(c.ClosedByPeer(3000ms));
            EXPECT_EQ(s.ErrorsNow(), std::vector<std::string>{"Error starting SSL connection."});
        }
    }
}

TEST(Intake, RawTcpEndOfFrameScanModes)
{
    // Scanning the latest bytes looks for the marker at the end of the input so far: "a|b" then
    // "c|" gives one message, "a|bc|". Scanning all bytes also finds the inner marker and gives
    // "a|" and "bc|". The "z" in the last case has no marker and is not delivered.
    struct Case {
        qel::TtcpEOFScanBuffer mode;
        std::vector<std::string> writes;
        std::vector<std::string> messages;
    } cases[] = {
        {qel::eofScanLatestBytes, {"ab", "c|"}, {"abc|"}},
        {qel::eofScanLatestBytes, {"a|b", "c|"}, {"a|bc|"}},
        {qel::eofScanAllBytes, {"a|b", "c|"}, {"a|", "bc|"}},
        {qel::eofScanAllBytes, {"x|y|z"}, {"x|", "y|"}},
    };
    for (const auto& t : cases) {
        Server s;
        s.AcceptMarkedTCP(t.mode, "|");
        s.S.SetActive(true);
        TestClient c(s.Port, false);
        for (const auto& w : t.writes) {
            c.Send(w);
            // Keeps the writes apart, so that they reach the server as separate reads; joined
            // together, they would no longer test the modes.
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(WaitUntil([&] { return s.BinariesNow().size() >= t.messages.size(); }));
        // Leaves time for a surplus message to arrive, which the exact comparison would then
        // catch.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(s.BinariesNow(), t.messages) << t.writes.front() << " mode " << int(t.mode);
    }
}

// A raw TCP message is held to MaxMessageSize whichever way its end is found: a peer past it
// is cut off with an error that names the bound.
TEST(Intake, RawTcpPeerPastMaxMessageSizeIsCutOffWithTheBound)
{
    // The first three overrun the bound of 100 with no marker in sight, so the server cannot wait
    // for an end before it checks. In the last, the marker is there but its message is 151 bytes
    // long.
    const struct {
        qel::TtcpEOFScanBuffer Mode;
        std::string Write;
    } cases[] = {
        {qel::eofScanNone, std::string(150, 'a')},
        {qel::eofScanLatestBytes, std::string(150, 'a')},
        {qel::eofScanAllBytes, std::string(150, 'a')},
        {qel::eofScanAllBytes, "ok|" + std::string(150, 'a') + "|"}, // a whole message too long
    };
    for (const auto& t : cases) {
        Server s;
        s.AcceptMarkedTCP(t.Mode, "|", 100);
        s.S.SetActive(true);
        TestClient c(s.Port, false);
        c.Send(t.Write);
        EXPECT_TRUE(c.ClosedByPeer(5000ms)) << int(t.Mode);
        EXPECT_TRUE(WaitUntil([&] { return !s.ErrorsNow().empty(); })) << int(t.Mode);
        EXPECT_EQ(s.ErrorsNow(), std::vector<std::string>{"Message too big (over MaxMessageSize, 100 bytes)"})
            << int(t.Mode);
        // A message completed before the overrun, such as "ok|", may have been delivered; the
        // oversized one must not be.
        for (const auto& m : s.BinariesNow())
            EXPECT_LE(m.size(), 100u) << int(t.Mode);
    }
}

// Whole messages however the input is cut: one byte at a time, a marker split across reads.
TEST(Intake, RawTcpMessageSentOneByteAtATimeArrivesWhole)
{
    for (const auto mode : {qel::eofScanLatestBytes, qel::eofScanAllBytes}) {
        Server s;
        // The message is 27 bytes long, so it fits the bound of 32 provided that bytes already
        // held are not counted again with each read.
        s.AcceptMarkedTCP(mode, "\r\n", 32);
        s.S.SetActive(true);
        TestClient c(s.Port, false);
        const std::string message = "hello, one byte at a time\r\n";
        for (char ch : message) {
            // The line break is sent in two pieces as well, so the marker must be found although
            // its halves arrive in different reads.
            c.Send(std::string(1, ch));
            std::this_thread::sleep_for(3ms);
        }
        EXPECT_TRUE(WaitUntil([&] { return !s.BinariesNow().empty(); })) << int(mode);
        EXPECT_EQ(s.BinariesNow(), std::vector<std::string>{message}) << int(mode);
        EXPECT_TRUE(s.ErrorsNow().empty()) << int(mode);
    }
}
