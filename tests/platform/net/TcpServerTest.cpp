/*
 * Drives TcpServer over real loopback sockets and checks both what its hooks counted and what the
 * clients got back. HookCounter supplies hooks that count events and echo input, ListenOnLoopback
 * asks for a free port, and PortOf reads the port that was really bound, so it is used after
 * SetActive(true). Bindings, hooks and limits are set before activation. Hooks can run on other
 * threads than the test's, so a count that is still on its way is polled with WaitUntil.
 */
#include "platform/net/TcpServer.h"
#include "platform/net/TrafficLog.h"
#include "platform/tls/TlsServerContext.h"
#include "support/FreePort.h"
#include "support/TestCertificate.h"
#include "support/TestClient.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

using namespace std::chrono_literals;
using qel::platform::net::ConnectionPtr;
using qel::platform::net::TcpServer;
using qel::platform::net::TcpServerHooks;
using qel::test::TestClient;
using qel::test::WaitUntil;

namespace {

std::shared_ptr<qel::platform::tls::TlsServerSettings> TestTls()
{
    auto s = std::make_shared<qel::platform::tls::TlsServerSettings>();
    const auto& cert = qel::test::SharedTestCertificate();
    // One combined file serves as certificate, key and root, so the server needs no separate
    // chain.
    s->CertFile = s->KeyFile = s->RootCertFile = cert.CombinedFile;
    return s;
}

// Counts hook calls; the execute hook reads (and echoes) whatever arrives.
struct HookCounter {
    // Atomic because the server's threads raise the counts while the test thread reads them.
    std::atomic<int> Connects{0}, Disconnects{0}, Exceptions{0};
    // The hooks capture this, so the counter has to outlive the server that holds them. Tests
    // declare it before the server, which is then destroyed first.
    TcpServerHooks Hooks(bool echo = true)
    {
        TcpServerHooks h;
        h.OnConnect = [this](const ConnectionPtr&) { ++Connects; };
        h.OnDisconnect = [this](const ConnectionPtr&) { ++Disconnects; };
        h.OnException = [this](const ConnectionPtr&, std::exception_ptr) { ++Exceptions; };
        h.OnExecute = [echo](const ConnectionPtr& c) {
            // The wait comes before the echo test, so the hook still waits for input when echo is
            // off; the bytes then stay in the input buffer.
            if (c->CheckForData(50ms) && echo) {
                auto& in = c->InputBuffer();
                c->Write(in);
                // Without this the next call would find the same bytes and echo them again.
                in.clear();
            }
        };
        return h;
    }
};

// One binding on 127.0.0.1 with a port the system picks.
void ListenOnLoopback(TcpServer& s)
{
    // The binding and the default port are both 0, so no fixed port can come in from either and
    // tests running side by side do not collide.
    s.Bindings().push_back({"127.0.0.1", 0, false});
    s.SetDefaultPort(0);
}

// The binding only says 0; the listening endpoint holds the number the system picked. The index
// follows the order of the endpoints, and at() throws for one that does not exist.
std::uint16_t PortOf(const TcpServer& s, std::size_t i)
{
    return s.ListeningEndpoints().at(i).Port;
}

} // namespace

TEST(TcpServer, HooksRunInOrderAndPeerCloseEndsTheConnection)
{
    HookCounter hooks;
    TcpServer server;
    server.SetHooks(hooks.Hooks());
    ListenOnLoopback(server);
    server.SetActive(true);
    {
        TestClient client(PortOf(server, 0), false);
        client.Send("ping");
        // The echo hook does not close the connection, so it is the 300 ms limit that ends this
        // read, not a close by the server.
        EXPECT_EQ(client.ReadUntilClosed(300ms), "ping");
        // Needs no wait: the echo came from OnExecute, which runs after OnConnect.
        EXPECT_EQ(hooks.Connects, 1);
    }
    // The client was closed by the end of its scope. The server notices that on its own time,
    // hence the polling.
    EXPECT_TRUE(WaitUntil([&] { return hooks.Disconnects == 1; }));
    EXPECT_EQ(hooks.Exceptions, 0) << "a peer closing gracefully is not an error";
    EXPECT_EQ(server.Count(), 0u);
    server.SetActive(false);
}

TEST(TcpServer, TlsOnlyOnTheQueriedPortAndPlainOnTheOther)
{
    HookCounter hooks;
    TcpServer server;
    // The ports are chosen beforehand because OnQuerySSLPort has to compare against a known
    // number; with port 0 it would be known only after activation.
    const std::uint16_t plain = qel::test::FreePort(), secure = qel::test::FreePort();
    server.Bindings().push_back({"127.0.0.1", plain, false});
    server.Bindings().push_back({"127.0.0.1", secure, false});
    server.SetTls(TestTls());
    auto h = hooks.Hooks();
    // True for the secure port alone. TLS settings are present for the whole server, so this
    // answer is what keeps the other port plain.
    h.OnQuerySSLPort = [&](std::uint16_t port) { return port == secure; };
    server.SetHooks(h);
    server.SetActive(true);

    TestClient tlsClient(secure, true);
    tlsClient.Send("over tls");
    EXPECT_EQ(tlsClient.ReadUntilClosed(300ms), "over tls");
    // A subject can only come from a certificate received in a handshake, which shows that the
    // echo above did not travel in the clear.
    EXPECT_NE(tlsClient.PeerCertificateSubject().find("CN=localhost"), std::string::npos);

    TestClient plainClient(plain, false);
    plainClient.Send("in the clear");
    EXPECT_EQ(plainClient.ReadUntilClosed(300ms), "in the clear");
    server.SetActive(false);
}

TEST(TcpServer, MaxConnectionsClosesTheExtraConnectionWithoutEvents)
{
    HookCounter hooks;
    TcpServer server;
    server.SetHooks(hooks.Hooks());
    ListenOnLoopback(server);
    server.SetMaxConnections(1);
    server.SetActive(true);
    TestClient first(PortOf(server, 0), false);
    // The first connection must hold the single place before the second one arrives, or the wrong
    // one could be refused.
    ASSERT_TRUE(WaitUntil([&] { return hooks.Connects == 1; }));
    TestClient second(PortOf(server, 0), false);
    EXPECT_TRUE(second.ClosedByPeer(2000ms));
    // Still 1: the refused connection was closed without OnConnect.
    EXPECT_EQ(hooks.Connects, 1);
    // Refusing the extra connection must leave the accepted one working.
    first.Send("still served");
    EXPECT_EQ(first.ReadUntilClosed(300ms), "still served");
    server.SetActive(false);
}

TEST(TcpServer, DeactivationClosesIdleConnectionsAndRunsTheirDisconnectHook)
{
    HookCounter hooks;
    std::atomic<int> startups{0}, shutdowns{0};
    TcpServer server;
    auto h = hooks.Hooks();
    h.OnStartup = [&] { ++startups; };
    h.OnShutdown = [&] { ++shutdowns; };
    server.SetHooks(h);
    ListenOnLoopback(server);
    server.SetActive(true);
    TestClient a(PortOf(server, 0), false), b(PortOf(server, 0), false);
    // Both connections have to be counted before the server stops; one not yet taken in would have
    // no disconnect hook to run.
    ASSERT_TRUE(WaitUntil([&] { return hooks.Connects == 2; }));
    server.SetActive(false);
    // Checked without polling on purpose: SetActive(false) may return only after the disconnect
    // hook of each open connection has run.
    EXPECT_EQ(hooks.Disconnects, 2);
    EXPECT_TRUE(a.ClosedByPeer(1000ms));
    EXPECT_EQ(startups, 1);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_FALSE(server.Active());
}

TEST(TcpServer, NoBindingMeansTheDefaultPortOnEveryAddress)
{
    TcpServer server;
    server.SetDefaultPort(0);
    server.SetActive(true);
    // The test added no binding, so what is listed here was filled in by the activation.
    ASSERT_GE(server.Bindings().size(), 1u);
    EXPECT_EQ(server.Bindings()[0].IP, "0.0.0.0");
    if (qel::platform::net::SystemSupportsIPv6()) {
        ASSERT_EQ(server.Bindings().size(), 2u);
        EXPECT_TRUE(server.Bindings()[1].IPv6);
        // Connecting is the whole check. Index 1 belongs to the IPv6 binding, whose port can
        // differ from the IPv4 one because each was asked for as 0.
        TestClient v6(PortOf(server, 1), false, true);
    }
    TestClient v4(PortOf(server, 0), false);
    server.SetActive(false);
}

TEST(TcpServer, FailedActivationReleasesEverythingAndRunsShutdown)
{
    TcpServer first;
    first.Bindings().push_back({"127.0.0.1", 0, false});
    first.SetDefaultPort(0);
    first.SetActive(true);
    // The first server keeps this port for the whole test, so the second server's activation is
    // sure to fail at its second binding, after the first one has succeeded.
    const auto busy = PortOf(first, 0);

    std::atomic<int> shutdowns{0};
    TcpServer second;
    TcpServerHooks h;
    h.OnShutdown = [&] { ++shutdowns; };
    second.SetHooks(h);
    second.Bindings().push_back({"127.0.0.1", 0, false}); // binds fine
    second.Bindings().push_back({"127.0.0.1", busy, false});
    try {
        second.SetActive(true);
        FAIL() << "activation on a busy port must fail";
    } catch (const qel::platform::net::SocketError& e) {
        EXPECT_NE(std::string(e.what()).find("already in use"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(second.Active());
    // OnShutdown runs exactly once although the activation never completed.
    EXPECT_EQ(shutdowns, 1);
    // With the busy binding gone the same object must start, so a failed activation may not leave
    // it half active.
    second.Bindings().pop_back();
    EXPECT_NO_THROW(second.SetActive(true)) << "the first binding was released";
    second.SetActive(false);
    first.SetActive(false);
}

TEST(TcpServer, ThreadPoolReusesItsThreads)
{
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::atomic<int> disconnects{0};
    TcpServer server;
    TcpServerHooks h;
    h.OnConnect = [&](const ConnectionPtr&) {
        std::lock_guard l(lock);
        // Connect hooks may run on several workers, and std::set allows no concurrent inserts.
        threads.insert(std::this_thread::get_id());
    };
    h.OnDisconnect = [&](const ConnectionPtr&) { ++disconnects; };
    // Echoes nothing; the short wait lets a worker notice the closed peer soon.
    h.OnExecute = [](const ConnectionPtr& c) { c->CheckForData(20ms); };
    server.SetHooks(h);
    server.SetThreadPool(true, {0, 4});
    ListenOnLoopback(server);
    server.SetActive(true);
    for (int i = 0; i < 6; ++i) {
        { TestClient c(PortOf(server, 0), false); }
        // Keeps connections from overlapping: round 0 waits for one disconnect, round 5 for six.
        // Overlapping ones would need several workers at once and prove nothing about reuse.
        ASSERT_TRUE(WaitUntil([&] { return disconnects == i + 1; }));
        std::this_thread::sleep_for(5ms); // let the worker return to the pool
    }
    // Six connections with at most five thread ids mean that some thread served two. No lock is
    // needed, as the sixth disconnect came after the last insert.
    EXPECT_LT(threads.size(), 6u);
    EXPECT_TRUE(server.IsThreadPool());
    server.SetActive(false);
}

TEST(TcpServer, ThreadPoolMaxThreadsRefusesBeyondTheLimit)
{
    HookCounter hooks;
    TcpServer server;
    server.SetHooks(hooks.Hooks());
    server.SetThreadPool(true, {1, 1});
    ListenOnLoopback(server);
    server.SetActive(true);
    TestClient first(PortOf(server, 0), false);
    // The first connection must occupy the only worker before the second arrives. The second is
    // then closed, not queued until the worker is free.
    ASSERT_TRUE(WaitUntil([&] { return hooks.Connects == 1; }));
    TestClient second(PortOf(server, 0), false);
    EXPECT_TRUE(second.ClosedByPeer(2000ms));
    server.SetActive(false);
}

TEST(TcpServer, TrafficLogRecordsReceivedAndSentData)
{
    // A writable array, because mkdtemp puts the chosen name over the X characters in place.
    char dir[] = "/tmp/qel-trafficlog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/traffic.log";
    HookCounter hooks;
    TcpServer server;
    server.SetHooks(hooks.Hooks());
    server.SetIntercept(std::make_shared<qel::platform::net::TrafficLog>(path));
    ListenOnLoopback(server);
    server.SetActive(true);
    {
        TestClient c(PortOf(server, 0), false);
        c.Send("hello log");
        EXPECT_EQ(c.ReadUntilClosed(300ms), "hello log");
    }
    // The log's disconnect entry is among the things checked, so the file is read only after the
    // connection has ended and the server has stopped.
    ASSERT_TRUE(WaitUntil([&] { return hooks.Disconnects == 1; }));
    server.SetActive(false);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find(" Recv "), std::string::npos) << log;
    // The client sent no line end, so the one found here was added by the log.
    EXPECT_NE(log.find(": hello log\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Sent "), std::string::npos) << log;
    // rfind with position 0 matches at the very start or not at all, so this looks at the first
    // line of the log.
    EXPECT_EQ(log.rfind("127.0.0.1:", 0), 0u) << "each line starts with the peer's address: " << log;
    EXPECT_NE(log.find("Stat Disconnected."), std::string::npos) << log;
}
