// Reading TLS records from a socket: what is read ahead is offered without the socket, and a
// record's beginning alone is not.
#include "platform/tls/TlsSession.h"
#include "support/TestCertificate.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using qel::platform::net::Socket;
using qel::platform::tls::TlsClientContext;
using qel::platform::tls::TlsClientSettings;
using qel::platform::tls::TlsServerContext;
using qel::platform::tls::TlsServerSettings;
using qel::platform::tls::TlsSession;

namespace {

struct SocketPair {
    Socket Server, Client;
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        Server = Socket(fds[0]);
        Client = Socket(fds[1]);
        Server.SetNonBlocking(true);
        Client.SetNonBlocking(true);
    }
};

// A server and a client session over one socket pair, handshake done.
struct Connected {
    SocketPair Pair;
    std::unique_ptr<TlsSession> Server, Client;
    Connected()
    {
        const auto& c = qel::test::SharedTestCertificate();
        TlsServerSettings server;
        server.CertFile = c.CertFile;
        server.KeyFile = c.KeyFile;
        TlsClientSettings client;
        client.VerifyPeer = false;
        Server = std::make_unique<TlsSession>(TlsServerContext::Create(server), Pair.Server);
        Client = std::make_unique<TlsSession>(TlsClientContext::Create(client), Pair.Client);
        std::thread connecting([this] { Client->Connect("", 5000ms, nullptr); });
        Server->Accept(5000ms, nullptr);
        connecting.join();
    }
    void ClientWrites(const std::string& text)
    {
        std::size_t written = 0;
        ASSERT_EQ(Client->WriteSome({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, written),
                  TlsSession::Want::Nothing);
        ASSERT_EQ(written, text.size());
    }
    std::string ServerReads()
    {
        std::array<std::uint8_t, 4096> buffer{};
        const std::size_t n = Server->Read(buffer);
        return {reinterpret_cast<const char*>(buffer.data()), n};
    }
    std::string ServerReadsOnceReadable()
    {
        EXPECT_EQ(Pair.Server.WaitReadable(5000ms, nullptr), qel::platform::net::WaitResult::Ready);
        return ServerReads();
    }
};

} // namespace

TEST(TlsSession, RecordsThatCameTogetherAreOfferedWithoutTheSocket)
{
    Connected c;
    c.ClientWrites("one");
    c.ClientWrites("two");
    // A local socket holds both records once the client's writes return.
    EXPECT_EQ(c.ServerReadsOnceReadable(), "one");
    // The socket has nothing left: the second record waits in the session, which says so.
    EXPECT_EQ(c.Pair.Server.WaitReadable(0ms, nullptr), qel::platform::net::WaitResult::TimedOut);
    EXPECT_TRUE(c.Server->Pending());
    EXPECT_EQ(c.ServerReads(), "two");
    EXPECT_FALSE(c.Server->Pending());
    EXPECT_EQ(c.ServerReads(), "");
}

TEST(TlsSession, ARecordsBeginningAloneIsNotPending)
{
    Connected c;
    // The client's record is taken off the socket and handed to the server in two pieces, on a
    // second socket pair put in the first one's place under the server's descriptor.
    c.ClientWrites(std::string(1000, 'x'));
    std::string record(2000, '\0');
    const ssize_t got = ::recv(c.Pair.Server.Handle(), record.data(), record.size(), 0);
    ASSERT_GT(got, 1000);
    record.resize(static_cast<std::size_t>(got));
    SocketPair feed;
    ASSERT_GE(::dup2(feed.Server.Handle(), c.Pair.Server.Handle()), 0);

    ASSERT_EQ(::send(feed.Client.Handle(), record.data(), 500, 0), 500);
    EXPECT_EQ(c.ServerReadsOnceReadable(), "");
    EXPECT_FALSE(c.Server->Pending()); // a loop asking again at once would spin until the rest comes
    const auto rest = static_cast<ssize_t>(record.size() - 500);
    ASSERT_EQ(::send(feed.Client.Handle(), record.data() + 500, static_cast<std::size_t>(rest), 0), rest);
    EXPECT_EQ(c.ServerReadsOnceReadable(), std::string(1000, 'x'));
    EXPECT_FALSE(c.Server->Pending());
}
