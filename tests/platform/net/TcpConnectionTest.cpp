#include "platform/net/TcpConnection.h"

#include "platform/tls/TlsClientContext.h"
#include "platform/tls/TlsServerContext.h"
#include "support/OpenDescriptors.h"
#include "support/TestCertificate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qel::platform::net::Endpoint;
using qel::platform::net::Socket;
using qel::platform::net::SocketError;
using qel::platform::net::TcpConnection;

namespace {

struct AcceptedPair {
    Socket Client;
    std::shared_ptr<TcpConnection> Server;
};

AcceptedPair Accept()
{
    Socket listener = Socket::Listen({"127.0.0.1", 0, false}, 1);
    AcceptedPair pair;
    pair.Client = Socket::Connect({"127.0.0.1", listener.LocalEndpoint().Port, false});
    Endpoint peer;
    Socket accepted;
    while (!accepted.Valid())
        accepted = listener.AcceptNonBlocking(peer);
    pair.Server = std::make_shared<TcpConnection>(std::move(accepted), std::move(peer), 0, nullptr);
    return pair;
}

// The connection's own thread: sends what is queued and reads until the connection ends,
// then releases it. Ended() tells how it ended.
class ServingThread {
public:
    explicit ServingThread(std::shared_ptr<TcpConnection> conn) : FConn(std::move(conn))
    {
        FThread = std::thread([this] {
            FConn->MarkServingThread();
            try {
                for (;;) {
                    FConn->CheckForData(20ms, 1);
                    FConn->InputBuffer().clear();
                }
            } catch (const SocketError& e) {
                std::lock_guard l(FLock);
                FEnd = e.PeerClosedGracefully() ? "closed" : e.what();
            }
            FConn->Finish();
            FDone = true;
        });
    }
    ~ServingThread()
    {
        FConn->Abort();
        FThread.join();
    }
    bool Done() const { return FDone.load(); }
    std::string End()
    {
        std::lock_guard l(FLock);
        return FEnd;
    }

private:
    std::shared_ptr<TcpConnection> FConn;
    std::thread FThread;
    std::mutex FLock;
    std::string FEnd;
    std::atomic<bool> FDone{false};
};

template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = 5000ms)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<std::uint8_t> ReceiveAll(Socket& s, std::size_t total)
{
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> chunk(65536);
    while (received.size() < total) {
        const std::size_t n = s.Receive(chunk);
        received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return received;
}

} // namespace

TEST(TcpConnection, AcceptedConnectionKnowsBothEnds)
{
    auto pair = Accept();
    EXPECT_EQ(pair.Server->Peer().IP, "127.0.0.1");
    EXPECT_EQ(pair.Server->Peer().Port, pair.Client.LocalEndpoint().Port);
    EXPECT_EQ(pair.Server->Local().IP, "127.0.0.1");
    EXPECT_EQ(pair.Server->Local().Port, pair.Client.PeerEndpoint().Port);
}

// Far more than the socket buffers hold, so the gathered send is cut at arbitrary points,
// inside the head as well as inside the body, while the reader is slow. The writer is not the
// serving thread: it only queues.
TEST(TcpConnection, HeadAndBodyFromAnotherThreadArriveWholeAndInOrder)
{
    auto pair = Accept();
    ServingThread serving(pair.Server);
    std::vector<std::uint8_t> head(10), body(8 * 1024 * 1024);
    std::iota(head.begin(), head.end(), std::uint8_t{200});
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::thread writer([&] {
        pair.Server->Write(head, body);
        pair.Server->Write({}, head); // a head-less write is the body alone
        for (int i = 0; i < 1000; ++i)
            pair.Server->Write(std::span(body).subspan(static_cast<std::size_t>(i), 3));
    });
    const std::size_t total = head.size() + body.size() + head.size() + 3000;
    const auto received = ReceiveAll(pair.Client, total);
    writer.join();
    std::vector<std::uint8_t> expected(head);
    expected.insert(expected.end(), body.begin(), body.end());
    expected.insert(expected.end(), head.begin(), head.end());
    for (int i = 0; i < 1000; ++i)
        expected.insert(expected.end(), body.begin() + i, body.begin() + i + 3);
    EXPECT_TRUE(received == expected);
}

TEST(TcpConnection, WritesToAPeerThatDoesNotReadReturnAtOnce)
{
    auto pair = Accept();
    ServingThread serving(pair.Server);
    std::vector<std::uint8_t> piece(64 * 1024, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) // 6.4 MB: far beyond what the socket buffers take
        pair.Server->Write(piece);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a sender never waits for the peer";
    EXPECT_TRUE(WaitFor([&] { return pair.Server->QueuedBytes() > 0; }));
    EXPECT_TRUE(pair.Server->Connected()) << "below its bound the connection stays";
}

TEST(TcpConnection, AWritePastTheBoundAbortsWithTheReasonAndLaterWritesFail)
{
    auto pair = Accept();
    pair.Server->SetMaxQueuedBytes(1024 * 1024);
    ServingThread serving(pair.Server);
    std::vector<std::uint8_t> piece(256 * 1024, 'x');
    for (int i = 0; i < 40 && pair.Server->Connected(); ++i)
        pair.Server->Write(piece);
    ASSERT_TRUE(WaitFor([&] { return serving.Done(); }));
    EXPECT_NE(serving.End().find("more than 1048576 bytes would wait to be sent"), std::string::npos)
        << serving.End();
    EXPECT_THROW(pair.Server->Write(piece), SocketError);
    EXPECT_EQ(pair.Server->QueuedBytes(), 0u) << "what waited is dropped";
}

TEST(TcpConnection, ASocketThatTakesNothingForTheWriteTimeOutEndsTheConnection)
{
    auto pair = Accept();
    pair.Server->SetWriteTimeout(300ms);
    ServingThread serving(pair.Server);
    std::vector<std::uint8_t> piece(1024 * 1024, 'x');
    for (int i = 0; i < 8; ++i)
        pair.Server->Write(piece);
    ASSERT_TRUE(WaitFor([&] { return serving.Done(); }, 10s));
    EXPECT_NE(serving.End().find("write time-out"), std::string::npos) << serving.End();
}

TEST(TcpConnection, DisconnectSendsWhatWaitsThenCloses)
{
    auto pair = Accept();
    ServingThread serving(pair.Server);
    std::vector<std::uint8_t> data(3 * 1024 * 1024);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    pair.Server->Write(data);
    pair.Server->Disconnect();
    EXPECT_TRUE(ReceiveAll(pair.Client, data.size()) == data);
    std::vector<std::uint8_t> more(16);
    EXPECT_THROW(pair.Client.Receive(more), SocketError) << "then the end of the stream";
    EXPECT_TRUE(WaitFor([&] { return serving.Done(); }));
    EXPECT_EQ(serving.End(), "closed");
}

TEST(TcpConnection, FinishReleasesTheDescriptorsWhileTheObjectLivesOn)
{
    const std::size_t before = qel::test::OpenDescriptors();
    std::vector<std::shared_ptr<TcpConnection>> kept;
    {
        std::vector<Socket> clients;
        for (int i = 0; i < 50; ++i) {
            auto pair = Accept();
            clients.push_back(std::move(pair.Client));
            pair.Server->MarkServingThread();
            pair.Server->Write(std::vector<std::uint8_t>(10, 'a'));
            pair.Server->Finish();
            kept.push_back(pair.Server);
        }
    }
    EXPECT_EQ(qel::test::OpenDescriptors(), before);
    EXPECT_TRUE(kept.front()->Released());
    EXPECT_THROW(kept.front()->Write(std::vector<std::uint8_t>(1, 'b')), SocketError);
    EXPECT_NO_THROW(kept.front()->Wake());
}

TEST(TcpConnection, TlsBytesReadTogetherWithThePeersGoodbyeArriveBeforeTheEnd)
{
    auto pair = Accept();
    const auto& certificate = qel::test::SharedTestCertificate();
    qel::platform::tls::TlsServerSettings serverSettings;
    serverSettings.CertFile = certificate.CertFile;
    serverSettings.KeyFile = certificate.KeyFile;
    std::thread accepting([&] {
        pair.Server->StartTls(qel::platform::tls::TlsServerContext::Create(serverSettings), 5000ms);
    });
    qel::platform::tls::TlsClientSettings clientSettings;
    clientSettings.VerifyPeer = false;
    {
        TcpConnection client(std::move(pair.Client), 0, nullptr);
        client.MarkServingThread();
        client.StartTlsClient(qel::platform::tls::TlsClientContext::Create(clientSettings), "", 5000ms);
        accepting.join();
        // The server's session tickets are read: a socket closed with unread input is reset,
        // and what it still had to send is lost.
        client.CheckForData(100ms);
        const std::string words = "last words";
        client.Write({reinterpret_cast<const std::uint8_t*>(words.data()), words.size()});
        client.Finish(); // the record, close_notify, then the socket closes
    }
    std::this_thread::sleep_for(100ms); // the record, close_notify and the end all wait on the socket

    pair.Server->MarkServingThread();
    ASSERT_TRUE(pair.Server->CheckForData(2000ms, 1 << 20));
    const auto& input = pair.Server->InputBuffer();
    EXPECT_EQ(std::string(input.begin(), input.end()), "last words");
    try {
        pair.Server->CheckForData(2000ms, 1 << 20);
        ADD_FAILURE() << "the end was not reported";
    } catch (const SocketError& e) {
        EXPECT_TRUE(e.PeerClosedGracefully()) << e.what();
    }
}
