#include "platform/net/TcpServer.h"
#include "platform/tls/TlsServerContext.h"
#include "support/TestCertificate.h"
#include "support/OpenDescriptors.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using qel::platform::net::ConnectionPtr;
using qel::platform::net::ReactorSettings;
using qel::platform::net::TcpServer;
using qel::platform::net::TcpServerHooks;
using qel::test::TestClient;
using qel::test::WaitUntil;

namespace {

// A server on two event loops whose connections echo what they receive; "flood N" makes it
// send N × 64 KiB instead.
struct LoopServer {
    TcpServer Server;
    std::atomic<int> Connects{0}, Disconnects{0}, Exceptions{0};
    std::mutex Lock;
    std::vector<std::string> AbortReasons;
    std::set<std::thread::id> ServingThreads;
    ConnectionPtr Last;
    std::function<void(const ConnectionPtr&)> Extra;

    explicit LoopServer(bool tls = false, std::size_t maxQueued = 0,
                        std::chrono::milliseconds handshakeTimeout = std::chrono::milliseconds(30000),
                        ReactorSettings loops = ReactorSettings{2})
    {
        TcpServerHooks h;
        h.OnConnect = [this, maxQueued](const ConnectionPtr& c) {
            if (maxQueued > 0)
                c->SetMaxQueuedBytes(maxQueued);
            std::lock_guard l(Lock);
            Last = c;
            ++Connects;
        };
        h.OnDisconnect = [this](const ConnectionPtr& c) {
            if (const auto reason = c->AbortReason(); !reason.empty()) {
                std::lock_guard l(Lock);
                AbortReasons.push_back(reason);
            }
            ++Disconnects;
        };
        h.OnException = [this](const ConnectionPtr&, std::exception_ptr) { ++Exceptions; };
        h.OnServe = [this](const ConnectionPtr& c) {
            {
                std::lock_guard l(Lock);
                ServingThreads.insert(std::this_thread::get_id());
            }
            if (Extra)
                Extra(c);
            auto& in = c->InputBuffer();
            if (in.empty())
                return;
            const std::string text(in.begin(), in.end());
            in.clear();
            if (text.starts_with("flood ")) {
                for (int i = 0; i < std::stoi(text.substr(6)); ++i)
                    c->Write(std::vector<std::uint8_t>(64 * 1024, 'f'));
                return;
            }
            c->Write(std::vector<std::uint8_t>(text.begin(), text.end()));
        };
        Server.SetHooks(h);
        Server.SetEventLoops(loops);
        if (tls) {
            auto s = std::make_shared<qel::platform::tls::TlsServerSettings>();
            const auto& cert = qel::test::SharedTestCertificate();
            s->CertFile = s->KeyFile = s->RootCertFile = cert.CombinedFile;
            Server.SetTls(s);
            Server.SetTlsHandshakeTimeout(handshakeTimeout);
        }
        Server.Bindings().push_back({"127.0.0.1", 0, false});
        Server.SetDefaultPort(0);
        Server.SetActive(true);
    }
    ~LoopServer() { Server.SetActive(false); }
    std::uint16_t Port() const { return Server.ListeningEndpoints().at(0).Port; }
    ConnectionPtr LastConnection()
    {
        std::lock_guard l(Lock);
        return Last;
    }
};

std::string ReadFor(TestClient& client, std::size_t size, std::chrono::milliseconds timeout = 5000ms)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (got.size() < size && std::chrono::steady_clock::now() < until)
        got += client.Read(20ms).Data;
    return got;
}

} // namespace

TEST(Reactor, ManyConnectionsAreServedByTheLoopsAlone)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        LoopServer s(tls);
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < 40; ++i)
            clients.push_back(std::make_unique<TestClient>(s.Port(), tls));
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < clients.size(); ++i) {
                const std::string text = "ping " + std::to_string(i) + "/" + std::to_string(round);
                clients[i]->Send(text);
                EXPECT_EQ(ReadFor(*clients[i], text.size()), text);
            }
        EXPECT_EQ(s.Connects, 40);
        clients.clear();
        EXPECT_TRUE(WaitUntil([&] { return s.Disconnects == 40 && s.Server.Count() == 0; }));
        if (!tls) { // the test client ends TLS without close_notify, which is reported as on threads
            EXPECT_EQ(s.Exceptions, 0) << "peers closing gracefully are no errors";
        }
        std::lock_guard l(s.Lock);
        EXPECT_LE(s.ServingThreads.size(), 2u) << "no thread per connection";
    }
}

TEST(Reactor, InputLeftInsideTlsPastTheBufferBoundIsReadWithoutNewBytes)
{
    // One record of 1000 bytes, read 100 at a time: the rest waits inside TLS, not in the
    // socket, so no readable event comes for it.
    ReactorSettings loops{1};
    loops.MaxBuffered = 100;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        LoopServer s(tls, 0, 30000ms, loops);
        TestClient client(s.Port(), tls);
        const std::string text(1000, 'x');
        client.Send(text);
        EXPECT_EQ(ReadFor(client, text.size(), 3000ms).size(), text.size());
    }
}

TEST(Reactor, APeerThatStopsReadingIsCutOffAndHoldsUpNobody)
{
    LoopServer s(false, 256 * 1024);
    TestClient stuck(s.Port(), false);
    TestClient other(s.Port(), false);
    stuck.Send("flood 64"); // 4 MiB for a peer that reads nothing
    for (int i = 0; i < 20; ++i) {
        const std::string text = "still here " + std::to_string(i);
        other.Send(text);
        ASSERT_EQ(ReadFor(other, text.size()), text);
    }
    EXPECT_TRUE(WaitUntil([&] { return s.Disconnects == 1; }));
    EXPECT_EQ(s.Server.Count(), 1u);
    std::lock_guard l(s.Lock);
    ASSERT_EQ(s.AbortReasons.size(), 1u);
    EXPECT_NE(s.AbortReasons[0].find("the peer is not reading"), std::string::npos) << s.AbortReasons[0];
}

TEST(Reactor, OtherThreadsWriteAndDisconnect)
{
    LoopServer s;
    TestClient client(s.Port(), false);
    ASSERT_TRUE(WaitUntil([&] { return s.LastConnection() != nullptr; }));
    const auto connection = s.LastConnection();
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i)
            connection->Write(std::vector<std::uint8_t>{'a', 'b'});
    });
    writer.join();
    EXPECT_EQ(ReadFor(client, 200).size(), 200u);
    std::thread([&] { connection->Disconnect(); }).join();
    EXPECT_TRUE(client.ClosedByPeer(5000ms));
    EXPECT_TRUE(WaitUntil([&] { return s.Disconnects == 1 && s.Server.Count() == 0; }));
}

TEST(Reactor, APassComesAtTheTimeAskedForWithoutInput)
{
    LoopServer s;
    std::atomic<int> passes{0};
    s.Extra = [&](const ConnectionPtr& c) {
        if (++passes == 1)
            c->ServeAgainAt(std::chrono::steady_clock::now() + 50ms);
        else if (passes == 2)
            c->Write(std::vector<std::uint8_t>{'t', 'i', 'c', 'k'});
    };
    TestClient client(s.Port(), false);
    EXPECT_EQ(ReadFor(client, 4), "tick");
}

TEST(Reactor, DescriptorsComeBackAfterChurnAndStopEndsHalfRequests)
{
    auto s = std::make_unique<LoopServer>();
    const std::size_t before = qel::test::OpenDescriptors();
    for (int i = 0; i < 200; ++i) {
        TestClient client(s->Port(), false);
        if (i % 2 == 0) {
            client.Send("x");
            ASSERT_EQ(ReadFor(client, 1), "x");
        }
    }
    // The last peers may still wait to be accepted once the clients have gone.
    ASSERT_TRUE(WaitUntil([&] { return s->Disconnects == 200 && s->Server.Count() == 0; }));
    EXPECT_EQ(qel::test::OpenDescriptors(), before);
    // Peers that sent half of something and went silent do not hold up the stop.
    std::vector<std::unique_ptr<TestClient>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(std::make_unique<TestClient>(s->Port(), false));
        silent.back()->Send("half");
    }
    ASSERT_TRUE(WaitUntil([&] { return s->Connects == 205; }));
    s.reset();
    for (auto& c : silent)
        EXPECT_TRUE(c->ClosedByPeer(5000ms));
}

TEST(Reactor, AConnectionAskingForAThreadGetsOneAndComesBackWhenReady)
{
    TcpServer server;
    std::atomic<int> connects{0}, disconnects{0}, executes{0};
    std::mutex lock;
    std::thread::id connectThread, executeThread, serveThread;
    TcpServerHooks h;
    h.OnConnect = [&](const ConnectionPtr&) {
        std::lock_guard l(lock);
        connectThread = std::this_thread::get_id();
        ++connects;
    };
    h.OnDisconnect = [&](const ConnectionPtr&) { ++disconnects; };
    std::atomic<int> executeThreads{0};
    h.OnExecute = [&](const ConnectionPtr& c) {
        ++executes;
        thread_local bool seen = false;
        if (!std::exchange(seen, true))
            ++executeThreads;
        auto& in = c->InputBuffer();
        if (in.empty() && !c->CheckForData(50ms))
            return;
        {
            std::lock_guard l(lock);
            executeThread = std::this_thread::get_id();
        }
        c->Write(std::vector<std::uint8_t>{'t'}); // "upgraded": the rest goes back to a loop
        in.clear();
        c->SetData(std::make_shared<int>(1));
    };
    h.ReadyForLoop = [](const ConnectionPtr& c) { return c->Data() != nullptr; };
    h.OnServe = [&](const ConnectionPtr& c) {
        auto& in = c->InputBuffer();
        if (in.empty())
            return;
        if (!c->Data()) {
            c->AskForThread(); // the first request needs work that waits
            return;
        }
        {
            std::lock_guard l(lock);
            serveThread = std::this_thread::get_id();
        }
        c->Write(std::vector<std::uint8_t>{'l'});
        in.clear();
    };
    server.SetHooks(h);
    server.SetEventLoops(ReactorSettings{1});
    server.Bindings().push_back({"127.0.0.1", 0, false});
    server.SetDefaultPort(0);
    server.SetActive(true);
    const std::size_t before = qel::test::OpenDescriptors();
    for (int i = 0; i < 20; ++i) {
        TestClient client(server.ListeningEndpoints().at(0).Port, false);
        client.Send("hello");
        ASSERT_EQ(ReadFor(client, 1), "t");
        client.Send("again");
        ASSERT_EQ(ReadFor(client, 1), "l");
        client.Send("more");
        ASSERT_EQ(ReadFor(client, 1), "l");
    }
    EXPECT_TRUE(WaitUntil([&] { return disconnects == 20 && server.Count() == 0; }));
    EXPECT_EQ(qel::test::OpenDescriptors(), before);
    EXPECT_EQ(connects, 20) << "connected once each, on the loop";
    EXPECT_GE(executes, 20);
    EXPECT_LE(executeThreads, 3) << "a thread is kept for the next hand-over, not made anew";
    std::lock_guard l(lock);
    EXPECT_EQ(connectThread, serveThread);
    EXPECT_NE(executeThread, serveThread);
    server.SetActive(false);
}

TEST(Reactor, AConnectionServedOnlyByALoopHoldsNoWakeDescriptor)
{
    for (const bool tls : {false, true}) { // a TLS handshake runs on a thread first
        SCOPED_TRACE(tls ? "tls" : "plain");
        LoopServer s(tls);
        const std::size_t before = qel::test::OpenDescriptors();
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < 20; ++i) {
            clients.push_back(std::make_unique<TestClient>(s.Port(), tls));
            clients.back()->Send("x");
            ASSERT_EQ(ReadFor(*clients.back(), 1), "x");
        }
        // Each connection: the client's socket and the server's, nothing more.
        EXPECT_EQ(qel::test::OpenDescriptors(), before + 2 * clients.size());
        clients.clear();
        EXPECT_TRUE(WaitUntil([&] { return s.Server.Count() == 0; }));
        EXPECT_EQ(qel::test::OpenDescriptors(), before);
    }
}

TEST(Reactor, PeersThatNeverFinishTheirTlsHandshakeHoldNoThreadAndAreClosedInTime)
{
    LoopServer s(true, 0, 500ms);
    const std::size_t descriptors = qel::test::OpenDescriptors();
    const std::size_t threads = qel::test::ProcessThreads();
    // Silent peers, and peers that send the first bytes of a TLS record and stop.
    std::vector<std::unique_ptr<TestClient>> stalled;
    for (int i = 0; i < 60; ++i) {
        stalled.push_back(std::make_unique<TestClient>(s.Port(), false));
        if (i % 2 == 0)
            stalled.back()->Send(std::string("\x16\x03\x01\x02", 4));
    }
    ASSERT_TRUE(WaitUntil([&] { return s.Server.Count() == stalled.size(); }));
    EXPECT_LT(qel::test::ProcessThreads(), threads + 10) << "no thread per handshake";
    {
        TestClient real(s.Port(), true); // served meanwhile
        real.Send("hello");
        EXPECT_EQ(ReadFor(real, 5), "hello");
    }
    for (auto& c : stalled)
        EXPECT_TRUE(c->ClosedByPeer(5000ms));
    EXPECT_TRUE(WaitUntil([&] { return s.Server.Count() == 0; }));
    stalled.clear();
    EXPECT_EQ(qel::test::OpenDescriptors(), descriptors);
    EXPECT_EQ(s.Connects, 1) << "a failed handshake is no connection";
    EXPECT_TRUE(WaitUntil([&] { return s.Disconnects == 1; }));
}
