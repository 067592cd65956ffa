// The library's WebSocket client: the opening handshake and its refusals, echo over plain and
// TLS connections, pings, closes, and descriptors after churn.
#include "qelWebSocket_Client.h"
#include "qelWebSocket_Server.h"
#include "FrameTestSupport.h"
#include "support/FreePort.h"
#include "support/LoopbackServer.h"
#include "support/TestCertificate.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace qel;
using namespace qel::test;

namespace {

struct EchoServer {
    TqelWebSocketHTTPServer S;
    std::uint16_t Port = ListenOnLoopback(S);

    explicit EchoServer(bool aTls = false)
    {
        S.SetOnMessage([](TqelWSConnection* c, const std::string& text) { c->WriteData(text); });
        S.SetOnBinary([](TqelWSConnection* c, const std::vector<std::uint8_t>& data) { c->WriteData(data); });
        if (aTls) {
            auto& ssl = S.SSLOptions();
            ssl.CertFile = ssl.KeyFile = ssl.RootCertFile = SharedTestCertificate().CombinedFile;
            S.SetSSL(true);
        }
        S.SetActive(true);
    }
    ~EchoServer() { S.SetActive(false); }
};

// What a client's events delivered.
struct Received {
    std::mutex Lock;
    std::vector<std::string> Texts;
    std::vector<std::vector<std::uint8_t>> Binaries;
    std::vector<std::string> Errors;
    std::atomic<int> DisconnectCode{-1};
    std::atomic<bool> Connected{false};

    void Attach(TqelWSClient& c)
    {
        c.SetOnConnect([this](TqelWSClient*) { Connected = true; });
        c.SetOnMessage([this](TqelWSClient*, const std::string& t) {
            std::lock_guard l(Lock);
            Texts.push_back(t);
        });
        c.SetOnBinary([this](TqelWSClient*, const std::vector<std::uint8_t>& d) {
            std::lock_guard l(Lock);
            Binaries.push_back(d);
        });
        c.SetOnError([this](TqelWSClient*, const std::string& e) {
            std::lock_guard l(Lock);
            Errors.push_back(e);
        });
        c.SetOnDisconnect([this](TqelWSClient*, std::uint16_t code) { DisconnectCode = code; });
    }
    std::size_t TextCount()
    {
        std::lock_guard l(Lock);
        return Texts.size();
    }
    std::size_t BinaryCount()
    {
        std::lock_guard l(Lock);
        return Binaries.size();
    }
};

TqelWSClientOptions Local(std::uint16_t aPort)
{
    TqelWSClientOptions o;
    o.Port = aPort;
    o.Parameters = "/chat";
    o.ConnectTimeout = 5000ms;
    return o;
}

// A listener that answers the first request on it with a fixed text (or nothing), then waits.
class CannedServer {
public:
    explicit CannedServer(std::function<std::string(const std::string& key)> aAnswer, bool aCloseAtOnce = false)
        : FAnswer(std::move(aAnswer)), FCloseAtOnce(aCloseAtOnce)
    {
        FListener = platform::net::Socket::Listen({"127.0.0.1", 0, false}, 4);
        Port = FListener.LocalEndpoint().Port;
        FThread = std::thread([this] { Serve(); });
    }
    ~CannedServer()
    {
        FStop = true;
        FThread.join();
    }
    std::uint16_t Port = 0;

private:
    void Serve()
    {
        platform::net::Socket peer;
        while (!FStop && !peer.Valid()) {
            if (FListener.WaitReadable(50ms, nullptr) == platform::net::WaitResult::Ready)
                peer = FListener.Accept();
        }
        if (!peer.Valid() || FCloseAtOnce)
            return;
        std::string request;
        std::uint8_t buf[4096];
        while (!FStop && request.find("\r\n\r\n") == std::string::npos) {
            if (peer.WaitReadable(50ms, nullptr) != platform::net::WaitResult::Ready)
                continue;
            request.append(reinterpret_cast<char*>(buf), peer.Receive(buf));
        }
        const auto at = request.find("Sec-WebSocket-Key: ");
        const std::string key = at == std::string::npos ? "" : request.substr(at + 19, 24);
        const std::string answer = FAnswer(key);
        if (!answer.empty())
            peer.Send(AsByteSpan(answer));
        while (!FStop)
            std::this_thread::sleep_for(10ms);
    }

    platform::net::Socket FListener;
    std::function<std::string(const std::string&)> FAnswer;
    bool FCloseAtOnce;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

std::string GoodAnswer(const std::string& key)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           TqelWSHandShakeServer::AcceptValue(key) + "\r\n\r\n";
}

std::size_t OpenDescriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

} // namespace

TEST(ClientHandshake, RequestCarriesKeyVersionAndHostWithPort)
{
    TqelWSClientRequest r;
    r.Host = "::1";
    r.Port = 8080;
    r.Parameters = "/a?b=1";
    r.Protocol = "chat";
    const std::string head = BuildClientHandshake(r, "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(head.rfind("GET /a?b=1 HTTP/1.1\r\nHost: [::1]:8080\r\n", 0), 0u) << head;
    for (const char* line : {"Upgrade: websocket\r\n", "Connection: Upgrade\r\n",
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "Sec-WebSocket-Version: 13\r\n",
                             "Sec-WebSocket-Protocol: chat\r\n"})
        EXPECT_NE(head.find(line), std::string::npos) << line;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_NE(NewClientKey(), NewClientKey());
    EXPECT_EQ(NewClientKey().size(), 24u);
}

TEST(ClientHandshake, AnswerSplitAtEveryByteIsAcceptedAndLeavesTheFramesBehind)
{
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string head = GoodAnswer(key);
    const std::string wire = head + "\x81\x02hi";
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        TqelWSClientHandshakeReader reader(key);
        const auto bytes = AsByteSpan(wire);
        std::size_t used = reader.Put(bytes.first(cut));
        if (reader.State() == TqelWSClientHandshakeReader::hsReading)
            used += reader.Put(bytes.subspan(cut));
        EXPECT_EQ(reader.State(), TqelWSClientHandshakeReader::hsAccepted) << cut;
        EXPECT_EQ(used, head.size()) << cut;
    }
}

TEST(ClientHandshake, AnswersThatAreRefused)
{
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string accept = TqelWSHandShakeServer::AcceptValue(key);
    struct Case {
        const char* name;
        std::string answer;
        std::string error;
    } cases[] = {
        {"not 101", "HTTP/1.1 403 Forbidden\r\n\r\n", std::string(kClientHandshakeRefused) + "HTTP/1.1 403 Forbidden"},
        {"1010 is not 101", "HTTP/1.1 1010 X\r\n\r\n", std::string(kClientHandshakeRefused) + "HTTP/1.1 1010 X"},
        {"wrong accept",
         "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n",
         std::string(kClientHandshakeBadAccept)},
        {"no upgrade header", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
         std::string(kClientHandshakeNotUpgrade)},
        {"too long", "HTTP/1.1 101 OK\r\nX: " + std::string(kMaxClientHandshakeHead, 'a'),
         std::string(kClientHandshakeTooLong)},
    };
    for (const auto& t : cases) {
        TqelWSClientHandshakeReader reader(key);
        reader.Put(AsByteSpan(t.answer));
        EXPECT_EQ(reader.State(), TqelWSClientHandshakeReader::hsRefused) << t.name;
        EXPECT_EQ(reader.Error(), t.error) << t.name;
    }
}

TEST(Client, EchoesTextAndBinaryOverPlainAndTls)
{
    for (bool tls : {false, true}) {
        EchoServer server(tls);
        auto options = Local(server.Port);
        options.TLS = tls;
        options.Host = tls ? "localhost" : "127.0.0.1";
        options.RootCertFile = SharedTestCertificate().CertFile;
        Received got;
        {
            TqelWSClient client(options);
            got.Attach(client);
            client.Connect();
            EXPECT_TRUE(client.Connected());
            const std::string big(200000, 'x');
            client.WriteData("hello");
            client.WriteData(big);
            const std::vector<std::uint8_t> bin{0, 1, 2, 255};
            client.WriteData(bin);
            ASSERT_TRUE(WaitUntil([&] { return got.TextCount() == 2 && got.BinaryCount() == 1; })) << tls;
            std::lock_guard l(got.Lock);
            EXPECT_EQ(got.Texts[0], "hello");
            EXPECT_EQ(got.Texts[1], big);
            EXPECT_EQ(got.Binaries[0], bin);
            EXPECT_TRUE(got.Connected);
        }
        EXPECT_EQ(got.DisconnectCode, 1000) << "the server answered our close";
        EXPECT_TRUE(WaitUntil([&] { return server.S.Count() == 0; }));
    }
}

TEST(Client, TlsRefusesAServerItCannotVerify)
{
    EchoServer server(true);
    auto options = Local(server.Port);
    options.TLS = true;
    options.Host = "localhost";
    options.RootCertFile = ""; // the system's store does not know the test certificate
    TqelWSClient client(options);
    try {
        client.Connect();
        FAIL() << "connected";
    } catch (const TqelWSException& e) {
        EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client.Connected());
}

TEST(Client, AnswersServerPingsAndReportsTheServersClose)
{
    EchoServer server;
    std::shared_ptr<TqelWSConnectionServer> conn;
    std::mutex lock;
    server.S.SetOnConnect([&](TqelWSConnection* c) {
        std::lock_guard l(lock);
        conn = std::static_pointer_cast<TqelWSConnectionServer>(c->shared_from_this());
    });
    Received got;
    TqelWSClient client(Local(server.Port));
    got.Attach(client);
    client.Connect();
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard l(lock);
        return conn != nullptr;
    }));
    EXPECT_TRUE(conn->Ping("are you there", 3000)) << "the pong came back";
    conn->Close(4001);
    EXPECT_TRUE(client.WaitForEnd(3000ms));
    EXPECT_EQ(got.DisconnectCode, 4001);
    EXPECT_FALSE(client.Connected());
    EXPECT_THROW(client.WriteData("late"), TqelWSException);
}

TEST(Client, ConnectFailuresSayWhy)
{
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        bool closeAtOnce;
        std::string error;
    } cases[] = {
        {"silent server", [](const std::string&) { return std::string(); }, false,
         std::string(kClientHandshakeTimedOut)},
        {"closes at once", nullptr, true, std::string(kClientServerClosed)},
        {"refuses", [](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\n\r\n"); }, false,
         std::string(kClientHandshakeRefused) + "HTTP/1.1 404 Not Found"},
    };
    for (const auto& t : cases) {
        CannedServer canned(t.answer ? t.answer : [](const std::string&) { return std::string(); }, t.closeAtOnce);
        auto options = Local(canned.Port);
        options.ConnectTimeout = 300ms;
        TqelWSClient client(options);
        try {
            client.Connect();
            ADD_FAILURE() << t.name << ": connected";
        } catch (const TqelWSException& e) {
            EXPECT_EQ(std::string(e.what()), t.error) << t.name;
        }
    }
    auto options = Local(FreePort());
    TqelWSClient nobody(options);
    try {
        nobody.Connect();
        ADD_FAILURE() << "connected to a closed port";
    } catch (const TqelWSException& e) {
        EXPECT_NE(std::string(e.what()).find("Could not connect to 127.0.0.1"), std::string::npos) << e.what();
    }
}

TEST(Client, TakesFramesThatCameWithTheHandshakeAnswer)
{
    CannedServer canned([](const std::string& key) { return GoodAnswer(key) + "\x81\x05" "early"; });
    Received got;
    TqelWSClient client(Local(canned.Port));
    got.Attach(client);
    client.Connect();
    ASSERT_TRUE(WaitUntil([&] { return got.TextCount() == 1; }));
    std::lock_guard l(got.Lock);
    EXPECT_EQ(got.Texts[0], "early");
}

TEST(Client, DescriptorsComeBackAfterChurn)
{
    EchoServer server;
    { TqelWSClient warm(Local(server.Port)); warm.Connect(); }
    ASSERT_TRUE(WaitUntil([&] { return server.S.Count() == 0; }));
    const std::size_t before = OpenDescriptors();
    for (int i = 0; i < 100; ++i) {
        TqelWSClient client(Local(server.Port));
        client.Connect();
        client.WriteData("x");
    }
    for (int i = 0; i < 20; ++i) {
        TqelWSClient refused(Local(FreePort()));
        EXPECT_THROW(refused.Connect(), TqelWSException);
    }
    EXPECT_TRUE(WaitUntil([&] { return server.S.Count() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; })) << OpenDescriptors() << " > " << before;
}
