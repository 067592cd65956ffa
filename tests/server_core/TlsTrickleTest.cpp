// TLS clients that trickle: a ClientHello and a request a byte at a time are served on the event
// loops without a thread, and clients that vanish mid-handshake leave no descriptor behind.
#include "qelWebSocket_Server.h"
#include "platform/tls/TlsSession.h"
#include "support/LoopbackServer.h"
#include "support/OpenDescriptors.h"
#include "support/TestCertificate.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

using namespace std::chrono_literals;
using qel::TqelWebSocketHTTPServer;
using qel::TqelWSConnection;
using qel::platform::net::Socket;
using qel::platform::tls::TlsClientContext;
using qel::platform::tls::TlsSession;
using qel::test::WaitUntil;

namespace {

// A running TLS server that sends each text message back. The constructor sets all options and the
// handler before it activates the server, and onLoops selects the loop handler with one thread of
// each kind instead of the default.
struct TlsServer {
    TqelWebSocketHTTPServer S;
    // Must stay below S: members are initialised in order of declaration, and this one uses the
    // server.
    std::uint16_t Port = qel::test::ListenOnLoopback(S);
    explicit TlsServer(bool onLoops)
    {
        const auto& cert = qel::test::SharedTestCertificate();
        auto& ssl = S.SSLOptions();
        ssl.CertFile = ssl.KeyFile = cert.CombinedFile;
        S.SetSSL(true);
        if (onLoops) {
            S.IOHandlerOptions().IOHandlerType = qel::iohIOCP;
            S.IOHandlerOptions().IOCP.IOCPThreads = 1;
            S.IOHandlerOptions().IOCP.WorkOpThreads = 1;
        }
        S.SetOnMessage([](TqelWSConnection* c, const std::string& text) { c->WriteData(text); });
        S.SetActive(true);
    }
    ~TlsServer() { S.SetActive(false); }
};

std::shared_ptr<TlsClientContext> ClientContext()
{
    qel::platform::tls::TlsClientSettings settings;
    // The test certificate need not chain to a root that this machine knows.
    settings.VerifyPeer = false;
    return TlsClientContext::Create(settings);
}

// A TLS client that sends its ciphertext a byte at a time (handshake) or a record a time,
// with a pause after each send so that the server reads them apart.
class TrickleClient {
public:
    explicit TrickleClient(std::uint16_t port)
        : FSocket(Socket::Connect({"127.0.0.1", port, false})), FTls(ClientContext(), "localhost")
    {
        // Otherwise the kernel could join the small sends into larger segments, and the server
        // would not read them apart.
        FSocket.SetNoDelay(true);
    }

    // Alternates between the session and the socket: what the session wants sent goes out a byte
    // at a time, then what the server answered is fed back, until the session reports the end or
    // five seconds pass.
    void Handshake()
    {
        const auto until = std::chrono::steady_clock::now() + 5000ms;
        while (!FTls.Handshake()) {
            SendOutput(1);
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the handshake did not end";
            Receive(until);
        }
        // The step that completes the handshake can leave the client's last message in the
        // session, and the server cannot finish without it.
        SendOutput(1);
    }
    // Each byte of text in a record of its own.
    void SendByRecords(const std::string& text)
    {
        for (const char c : text) {
            // One byte per Write makes one record per character. A failed ASSERT leaves this
            // method but not the test that called it.
            ASSERT_EQ(FTls.Write(std::span(reinterpret_cast<const std::uint8_t*>(&c), 1)), 1u);
            SendOutput(SIZE_MAX);
        }
    }
    void SendRecord(const std::string& bytes)
    {
        FTls.Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        SendOutput(SIZE_MAX);
    }
    // Plaintext until it holds text or the time-out passes.
    std::string ReadUntilSeen(const std::string& text, std::chrono::milliseconds timeout)
    {
        // Text found by an earlier call is still in FGot and returns at once. On a time-out the
        // caller gets what has come so far and has to check it.
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::array<std::uint8_t, 4096> buffer{};
        while (FGot.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
            // Decrypted data is taken before waiting, because one Receive can bring several
            // records; waiting first could sit out the time-out with the answer already here.
            if (const std::size_t n = FTls.Read(buffer))
                FGot.append(reinterpret_cast<const char*>(buffer.data()), n);
            else
                Receive(until);
        }
        return FGot;
    }

private:
    // Sends the waiting ciphertext in pieces of the given size, which must not be 0 or the loop
    // would not advance. SIZE_MAX sends it whole: min cuts the piece to what is left, and the next
    // position lies past the end.
    void SendOutput(std::size_t piece)
    {
        std::vector<std::uint8_t> out;
        FTls.TakeOutput(out);
        for (std::size_t at = 0; at < out.size(); at += piece) {
            const auto part = std::span(out).subspan(at, std::min(piece, out.size() - at));
            ASSERT_EQ(FSocket.Send(part), part.size());
            std::this_thread::sleep_for(1ms);
        }
    }
    void Receive(std::chrono::steady_clock::time_point until)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Returning without data is no failure here, since the callers loop against their own
        // deadline.
        if (left.count() <= 0 || FSocket.WaitReadable(left, nullptr) != qel::platform::net::WaitResult::Ready)
            return;
        std::array<std::uint8_t, 16384> buffer{};
        FTls.Feed(std::span(buffer.data(), FSocket.Receive(buffer)));
    }

    Socket FSocket;
    TlsSession FTls;
    std::string FGot;
};

// A client frame with a zero mask: the payload goes as it is.
std::string MaskedText(const std::string& text)
{
    // The header is 0x81 (final text frame), the mask bit with the length, and four mask bytes:
    // "trickled" has 8 characters, so the second byte is 0x88. This form holds for at most 125
    // bytes, as larger lengths need an extended field.
    return std::string{'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0} + text;
}

// Counts the eventfds of the whole process, the server's included, as it runs in the same process.
std::size_t EventDescriptors()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between the listing and this read; the error then gives an
        // empty path, which is not counted.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:[eventfd]")
            ++count;
    }
    return count;
}

bool OnLoops()
{
    const char* chosen = std::getenv("QEL_IO_HANDLER");
    return chosen && std::string_view(chosen) == "epoll";
}

} // namespace

TEST(TlsTrickle, HandshakeAndUpgradeByteByByteAreServedOnTheLoopWithoutAThread)
{
    TlsServer s(true);
    // Taken with the server already running, so its own threads belong to the baseline.
    const std::size_t threads = qel::test::ProcessThreads();
    TrickleClient client(s.Port);
    client.Handshake();
    client.SendByRecords("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const std::string head = client.ReadUntilSeen("\r\n\r\n", 5000ms);
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    client.SendRecord(MaskedText("trickled"));
    // The server's frame is unmasked: 0x81, then the length 8.
    EXPECT_NE(client.ReadUntilSeen("trickled", 5000ms).find(std::string("\x81\x08trickled")), std::string::npos);
    EXPECT_LE(qel::test::ProcessThreads(), threads) << "a thread was made for the connection";
}

TEST(TlsTrickle, ClientsVanishingMidHandshakeLeaveNoDescriptorAndLoopsMakeNoWakeEvent)
{
    TlsServer s(OnLoops());
    const std::size_t before = qel::test::OpenDescriptors();
    const std::size_t events = EventDescriptors();
    // The first bytes of a real ClientHello.
    TlsSession hello(ClientContext(), "localhost");
    // This session is never connected; its first step just leaves a ClientHello in the output.
    ASSERT_FALSE(hello.Handshake());
    std::vector<std::uint8_t> start;
    hello.TakeOutput(start);
    // The longest prefix sent below is 40 bytes.
    ASSERT_GT(start.size(), 40u);
    {
        std::vector<Socket> clients;
        for (int i = 0; i < 50; ++i) {
            clients.push_back(Socket::Connect({"127.0.0.1", s.Port, false}));
            // The prefixes run from 1 to 40 bytes and start again: i = 39 sends 40, i = 40 sends
            // 1.
            clients.back().Send(std::span(start).first(static_cast<std::size_t>(1 + i % 40)));
        }
        // The server must have taken all 50 before they vanish, or the descriptor check would
        // prove nothing. The sockets close at the end of this block.
        ASSERT_TRUE(WaitUntil([&] { return s.S.Count() == 50; })) << s.S.Count();
        if (OnLoops()) {
            EXPECT_EQ(EventDescriptors(), events) << "a handshake on a loop made a wake event";
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return qel::test::OpenDescriptors() <= before; }))
        << qel::test::OpenDescriptors() << " descriptors, " << before << " before";
    // The server still serves a whole client.
    qel::test::TestClient whole(s.Port, true);
    whole.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(whole.ReadUntilSeen("\r\n", 5000ms).rfind("HTTP/1.1 ", 0), 0u);
}
