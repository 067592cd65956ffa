// TLS sessions driven with bytes alone: a client and a server session hand each other their
// ciphertext, in pieces as small as one byte, with no socket and no thread.
#include "platform/tls/TlsSession.h"
#include "support/TestCertificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

using qel::platform::net::SocketError;
using qel::platform::tls::TlsClientContext;
using qel::platform::tls::TlsClientSettings;
using qel::platform::tls::TlsError;
using qel::platform::tls::TlsServerContext;
using qel::platform::tls::TlsServerSettings;
using qel::platform::tls::TlsSession;

namespace {

// A view of the string's memory. A literal passed here makes a temporary that lives to the end of
// the full expression, long enough for a call that uses the span at once.
std::span<const std::uint8_t> Bytes(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::unique_ptr<TlsSession> ServerSession()
{
    const auto& c = qel::test::SharedTestCertificate();
    TlsServerSettings settings;
    settings.CertFile = c.CertFile;
    settings.KeyFile = c.KeyFile;
    return std::make_unique<TlsSession>(TlsServerContext::Create(settings));
}

std::unique_ptr<TlsSession> ClientSession()
{
    TlsClientSettings settings;
    // The test certificate is not expected to lead to a root the client knows, so checking it
    // would stop the handshake.
    settings.VerifyPeer = false;
    return std::make_unique<TlsSession>(TlsClientContext::Create(settings), "localhost");
}

// One end: its session, the plaintext it decrypted, and whether the peer said goodbye.
struct End {
    explicit End(std::unique_ptr<TlsSession> session) : Session(std::move(session)) {}
    std::unique_ptr<TlsSession> Session;
    std::string Got;
    bool PeerClosed = false;

    // What the fed bytes allow: handshake turns, then plaintext.
    void Take()
    {
        // Handshake returns false while it needs more from the peer. Once it is done, control goes
        // on to the reads, because the same bytes may already hold application data.
        if (!Session->HandshakeDone() && !Session->Handshake())
            return;
        std::array<std::uint8_t, 4096> buffer{};
        try {
            // Read gives 0 when no further plaintext can be had yet. Reading until then matters:
            // 40000 bytes need at least ten turns of this 4096-byte buffer.
            while (const std::size_t n = Session->Read(buffer))
                Got.append(reinterpret_cast<const char*>(buffer.data()), n);
        } catch (const SocketError& e) {
            // The peer's close_notify surfaces as an exception from Read, not as a 0, which only
            // means "nothing yet".
            EXPECT_TRUE(e.PeerClosedGracefully()) << e.what();
            PeerClosed = true;
        }
    }
    // A record at a time, as far as the session takes it.
    void Send(const std::string& text)
    {
        // Write may take less than it is offered. A TLS record carries at most 16384 bytes of
        // plaintext, so 40000 bytes sent in full records move at through 16384, 32768 and 40000.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t taken = Session->Write(Bytes(text).subspan(at));
            // A session that takes nothing would keep this loop going for ever.
            ASSERT_GT(taken, 0u);
            at += taken;
        }
    }
};

// Hands what `from` has for its peer to `to`, piece bytes at a time, `to` taking each piece.
// Returns how many bytes went.
std::size_t Deliver(End& from, End& to, std::size_t piece)
{
    std::vector<std::uint8_t> bytes;
    from.Session->TakeOutput(bytes);
    // With piece 5, 12 bytes go as 5, 5 and 2. With SIZE_MAX, min cuts the first piece to the
    // whole output, and adding SIZE_MAX to 0 ends the loop without wrapping.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        to.Session->Feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
        // Taken after each piece, so the session is also asked to go on with a record that is only
        // partly there.
        to.Take();
    }
    return bytes.size();
}

struct Connected {
    End Client{ClientSession()};
    End Server{ServerSession()};
    explicit Connected(std::size_t piece = SIZE_MAX)
    {
        // The client speaks first; without this neither end would have anything to deliver and the
        // first round would stop the loop.
        Client.Take(); // the ClientHello
        // Goes on until both ends are silent, so what follows the handshake, such as session
        // tickets, is delivered too and does not mix with a test's own records. The limit of ten
        // keeps a handshake that never settles from hanging the test.
        for (int round = 0; round < 10; ++round)
            if (Deliver(Client, Server, piece) + Deliver(Server, Client, piece) == 0)
                break;
    }
};

} // namespace

// The parameter is the number of ciphertext bytes fed at a time.
class TlsSessionPieces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TlsSessionPieces, HandshakeDataBothWaysAndGoodbyeWithCiphertextInPieces)
{
    const std::size_t piece = GetParam();
    Connected c(piece);
    ASSERT_TRUE(c.Client.Session->HandshakeDone());
    ASSERT_TRUE(c.Server.Session->HandshakeDone());

    c.Client.Send("GET / HTTP/1.1\r\n\r\n");
    Deliver(c.Client, c.Server, piece);
    EXPECT_EQ(c.Server.Got, "GET / HTTP/1.1\r\n\r\n");

    // More than one record's worth.
    std::string answer(40000, '\0');
    // The letters repeat every 26 bytes, which does not divide a 16384-byte record, so records
    // lost or swapped would change the text.
    for (std::size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<char>('a' + i % 26);
    c.Server.Send(answer);
    Deliver(c.Server, c.Client, piece);
    EXPECT_EQ(c.Client.Got.size(), answer.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 40000 characters twice.
    EXPECT_TRUE(c.Client.Got == answer);

    c.Client.Session->Shutdown();
    Deliver(c.Client, c.Server, piece);
    EXPECT_TRUE(c.Server.PeerClosed);
    // Each direction is closed on its own: having received the client's goodbye, the server can
    // still send one.
    c.Server.Session->Shutdown();
    Deliver(c.Server, c.Client, piece);
    EXPECT_TRUE(c.Client.PeerClosed);
}

// SIZE_MAX hands over all waiting ciphertext in one piece.
INSTANTIATE_TEST_SUITE_P(Pieces, TlsSessionPieces, ::testing::Values(1, 2, 5, 100, SIZE_MAX));

TEST(TlsSession, RecordsFedTogetherAreOfferedOneReadAtATime)
{
    Connected c;
    c.Client.Send("one");
    // Two writes make two records, which are then fed in a single call.
    c.Client.Send("two");
    std::vector<std::uint8_t> records;
    c.Client.Session->TakeOutput(records);
    c.Server.Session->Feed(records);

    // As long as each message, so one read can empty the first record but not reach into the
    // second.
    std::array<std::uint8_t, 3> buffer{};
    ASSERT_EQ(c.Server.Session->Read(buffer), 3u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "one");
    EXPECT_TRUE(c.Server.Session->Pending()); // the second record waits in the session
    ASSERT_EQ(c.Server.Session->Read(buffer), 3u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "two");
    EXPECT_FALSE(c.Server.Session->Pending());
    // An open connection with nothing to read gives 0, not an exception.
    EXPECT_EQ(c.Server.Session->Read(buffer), 0u);
}

TEST(TlsSession, ARecordsBeginningAloneIsNotPending)
{
    Connected c;
    c.Client.Send(std::string(1000, 'x'));
    std::vector<std::uint8_t> record;
    c.Client.Session->TakeOutput(record);
    // Encryption adds to the 1000 bytes, so the first 500 are surely an incomplete record.
    ASSERT_GT(record.size(), 1000u);

    c.Server.Session->Feed(std::span(record).first(500));
    std::array<std::uint8_t, 2000> buffer{};
    EXPECT_EQ(c.Server.Session->Read(buffer), 0u);
    EXPECT_FALSE(c.Server.Session->Pending()); // a loop asking again at once would spin until the rest comes
    c.Server.Session->Feed(std::span(record).subspan(500));
    EXPECT_TRUE(c.Server.Session->Pending());
    // A record is released only as a whole: none of it at 500 bytes, all 1000 once the rest is in.
    EXPECT_EQ(c.Server.Session->Read(buffer), 1000u);
    EXPECT_FALSE(c.Server.Session->Pending());
}

TEST(TlsSession, NoWritingDuringTheHandshake)
{
    End client{ClientSession()};
    // 0 means that nothing was taken, so the caller keeps the text and offers it again after the
    // handshake.
    EXPECT_EQ(client.Session->Write(Bytes("early")), 0u);
}

TEST(TlsSession, WhatIsNotTlsFailsTheHandshakeWithOpenSslsReason)
{
    End server{ServerSession()};
    server.Session->Feed(Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    try {
        server.Session->Handshake();
        FAIL() << "plain HTTP passed as a handshake";
    } catch (const TlsError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("TLS handshake failed", 0), 0u) << text;
        // The message must be longer than its fixed beginning, which shows that a reason was
        // appended.
        EXPECT_GT(text.size(), std::string("TLS handshake failed").size()) << text;
    }
}

TEST(TlsSession, AnEndOfInputMidHandshakeFailsItWithOpenSslsReason)
{
    End client{ClientSession()};
    End server{ServerSession()};
    client.Take();
    std::vector<std::uint8_t> hello;
    client.Session->TakeOutput(hello);
    server.Session->Feed(std::span(hello).first(hello.size() / 2));
    // Half a ClientHello is no error, just not enough to go on with.
    EXPECT_FALSE(server.Session->Handshake());
    // From here no more bytes can come, so the next Handshake has to throw where it returned false
    // before.
    server.Session->EndInput();
    try {
        server.Session->Handshake();
        FAIL() << "the end went unnoticed";
    } catch (const TlsError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("TLS handshake failed: ", 0), 0u) << e.what();
    }
}

TEST(TlsSession, AnEndOfInputIsAGoodbyeOnlyAfterCloseNotify)
{
    for (const bool closeNotify : {true, false}) {
        SCOPED_TRACE(closeNotify ? "after close_notify" : "without close_notify");
        Connected c;
        if (closeNotify) {
            c.Client.Session->Shutdown();
            std::vector<std::uint8_t> goodbye;
            c.Client.Session->TakeOutput(goodbye);
            // Fed directly and not through Deliver, whose Take would already read the goodbye
            // before the end of input is set.
            c.Server.Session->Feed(goodbye);
        }
        c.Server.Session->EndInput();
        std::array<std::uint8_t, 100> buffer{};
        try {
            c.Server.Session->Read(buffer);
            ADD_FAILURE() << "the end went unnoticed";
        } catch (const TlsError& e) {
            EXPECT_FALSE(closeNotify) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("TLS read failed: ", 0), 0u) << e.what();
        } catch (const SocketError& e) {
            EXPECT_TRUE(closeNotify) << e.what();
            EXPECT_TRUE(e.PeerClosedGracefully());
        }
    }
}
