/*
 * Starts and stops real servers on loopback ports and checks what activation switches on, what it
 * refuses and what is left after it stops or fails. Most tests build a LoopbackServer, which picks
 * a port and adds one binding, then set options before SetActive(true) and connect TestClient
 * objects over plain TCP or TLS. Connections are accepted and dropped while the test thread runs
 * on, so connection counts are polled with WaitUntil. Tests that need other bindings, or no
 * listener at all, create the server component directly.
 */
#include "qelWebSocket_Server.h"
#include "support/FreePort.h"
#include "support/TestCertificate.h"
#include "support/TestClient.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qel::TqelWebSocketHTTPServer;
using qel::test::FreePort;
using qel::test::TestClient;
using qel::test::WaitUntil;

namespace {

// A server on one loopback binding with a free port.
struct LoopbackServer {
    TqelWebSocketHTTPServer Server;
    // Initialised before the constructor body runs, which uses it for both the port and the
    // binding.
    std::uint16_t ListenPort = FreePort();

    explicit LoopbackServer(bool tls = false)
    {
        // Replaces the default neAsynchronous. Tests that read their event counters straight after
        // SetActive need the handlers to have run by then.
        Server.SetNotifyEvents(qel::neNoSync);
        Server.SetPort(ListenPort);
        Server.Bindings().push_back({"127.0.0.1", ListenPort, qel::ipV4});
        if (tls)
            UseCertificate(qel::test::SharedTestCertificate().CombinedFile);
    }
    // Uses one file for certificate, key and root. A test with a separate key calls this first and
    // then overwrites KeyFile, as the pass phrase tests do.
    void UseCertificate(const std::string& file)
    {
        auto& ssl = Server.SSLOptions();
        ssl.CertFile = ssl.KeyFile = ssl.RootCertFile = file;
        Server.SetSSL(true);
    }
};

} // namespace

TEST(ServerActivation, StartsAndStopsAndFreesThePort)
{
    LoopbackServer s;
    int startups = 0, shutdowns = 0;
    s.Server.SetOnStartup([&](void*) { ++startups; });
    s.Server.SetOnShutdown([&](void*) { ++shutdowns; });
    s.Server.SetActive(true);
    EXPECT_TRUE(s.Server.Active());
    // The secret exists only between activation and deactivation: 32 characters here, empty again
    // below.
    EXPECT_EQ(s.Server.WatchDogMonitorSecret().size(), 32u);
    { TestClient c(s.ListenPort, false); }
    s.Server.SetActive(false);
    EXPECT_FALSE(s.Server.Active());
    EXPECT_TRUE(s.Server.WatchDogMonitorSecret().empty());
    EXPECT_EQ(startups, 1);
    EXPECT_EQ(shutdowns, 1);
    // Listening on the same port again succeeds only if the server has let go of it. The temporary
    // socket is gone at the end of the statement.
    EXPECT_NO_THROW(qel::platform::net::Socket::Listen({"127.0.0.1", s.ListenPort, false}, 1)) << "port freed";
}

TEST(ServerActivation, ActiveTrueTwiceClosesConnectionsAndKeepsListenerAndTimers)
{
    LoopbackServer s;
    // The heartbeat is off by default, so without this there would be no timer to watch. The
    // delayed release is on by default.
    s.Server.HeartBeat().Enabled = true;
    s.Server.SetActive(true);
    TestClient before(s.ListenPort, false);
    // The connection has to be in the server's list before the second activation, or there might
    // be nothing for it to close.
    ASSERT_TRUE(WaitUntil([&] { return s.Server.Count() == 1; }));
    ASSERT_TRUE(s.Server.HeartBeatTimerRunning());
    ASSERT_TRUE(s.Server.ConnectionsFreeTimerRunning());

    s.Server.SetActive(true);
    EXPECT_TRUE(before.ClosedByPeer(2000ms));
    EXPECT_TRUE(s.Server.Active());
    EXPECT_TRUE(s.Server.HeartBeatTimerRunning());
    EXPECT_TRUE(s.Server.ConnectionsFreeTimerRunning());
    TestClient after(s.ListenPort, false);
    // A count of 1 and not 2 shows that the first connection has left the list as well.
    EXPECT_TRUE(WaitUntil([&] { return s.Server.Count() == 1; }));
    s.Server.SetActive(false);
    EXPECT_FALSE(s.Server.HeartBeatTimerRunning());
    EXPECT_FALSE(s.Server.ConnectionsFreeTimerRunning());
}

TEST(ServerActivation, TlsOnlyOnSSLOptionsPortWhenSet)
{
    // With 1, SSLOptions().Port names the first binding, so the second one stays plain. With 0, no
    // port is singled out and both bindings speak TLS.
    for (int sslPortChoice : {1, 0}) {
        LoopbackServer s(true);
        const std::uint16_t plainPort = FreePort();
        s.Server.Bindings().push_back({"127.0.0.1", plainPort, qel::ipV4});
        s.Server.SSLOptions().Port = sslPortChoice ? s.ListenPort : 0;
        // The policy request gives a plain-text exchange that needs no WebSocket handshake, so a
        // readable answer proves the port is not using TLS.
        s.Server.FallBack().Flash.Enabled = true;
        s.Server.SetActive(true);
        TestClient secure(s.ListenPort, true);
        EXPECT_NE(secure.PeerCertificateSubject().find("localhost"), std::string::npos);
        if (sslPortChoice != 0) {
            TestClient plain(plainPort, false);
            plain.Send("<policy-file-request/>");
            EXPECT_NE(plain.ReadUntilClosed(300ms).find("<cross-domain-policy>"), std::string::npos)
                << "the plain port answers in the clear";
        } else {
            EXPECT_NO_THROW(TestClient(plainPort, true)) << "SSLOptions.Port 0: every binding uses TLS";
        }
        s.Server.SetActive(false);
    }
}

TEST(ServerActivation, ActivationErrorsLeaveTheServerStopped)
{
    const auto& cert = qel::test::SharedTestCertificate();
    // The setup function breaks one setting of an otherwise working server, and expected is a part
    // of the message that activation has to throw.
    struct Case {
        const char* name;
        std::function<void(LoopbackServer&)> setup;
        const char* expected;
    } cases[] = {
        {"missing certificate", [&](LoopbackServer& s) { s.UseCertificate(cert.Directory + "/none.pem"); },
         "Could not load certificate file"},
        {"bad pass phrase",
         [&](LoopbackServer& s) {
             // The certificate itself is valid, so the failure has to come from the encrypted key
             // and its wrong pass phrase.
             s.UseCertificate(cert.CertFile);
             s.Server.SSLOptions().KeyFile = cert.EncryptedKeyFile;
             s.Server.SSLOptions().Password = "not the pass phrase";
         },
         "Could not load key file"},
        {"event loops out of range",
         [](LoopbackServer& s) {
             s.Server.IOHandlerOptions().IOHandlerType = qel::iohIOCP;
             // One above the upper limit of 64; the next case uses 0, one below the lower limit of
             // 1.
             s.Server.IOHandlerOptions().IOCP.IOCPThreads = 65;
         },
         "must be between 1 and 64"},
        {"work threads out of range",
         [](LoopbackServer& s) {
             s.Server.IOHandlerOptions().IOHandlerType = qel::iohIOCP;
             s.Server.IOHandlerOptions().IOCP.WorkOpThreads = 0;
         },
         "must be between 1 and 64"},
    };
    for (const auto& t : cases) {
        LoopbackServer s;
        int shutdowns = 0;
        s.Server.SetOnShutdown([&](void*) { ++shutdowns; });
        t.setup(s);
        try {
            s.Server.SetActive(true);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // throwing, so the checks after the catch still run.
            ADD_FAILURE() << t.name << ": activation succeeded";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(t.expected), std::string::npos) << t.name << ": " << e.what();
        }
        // A failed activation must not leave a half-started server, so the timers are checked
        // along with the flag.
        EXPECT_FALSE(s.Server.Active()) << t.name;
        EXPECT_FALSE(s.Server.HeartBeatTimerRunning()) << t.name;
        EXPECT_FALSE(s.Server.ConnectionsFreeTimerRunning()) << t.name;
    }
}

TEST(ServerActivation, PassPhraseUnlocksAnEncryptedKey)
{
    const auto& cert = qel::test::SharedTestCertificate();
    LoopbackServer s;
    s.UseCertificate(cert.CertFile);
    s.Server.SSLOptions().KeyFile = cert.EncryptedKeyFile;
    s.Server.SSLOptions().Password = cert.Password;
    s.Server.SetActive(true);
    // Constructing the client performs the TLS handshake, which the server can only complete with
    // the unlocked private key.
    EXPECT_NO_THROW(TestClient(s.ListenPort, true));
    s.Server.SetActive(false);
}

TEST(ServerActivation, CertificateFilesAreReadAgainAtEachActivation)
{
    LoopbackServer s(true);
    s.Server.SetActive(true);
    // One good cycle comes first. If the loaded certificate were kept from it, the bad path set
    // next would go unnoticed and activation would succeed.
    s.Server.SetActive(false);
    s.Server.SSLOptions().CertFile = "/nonexistent/qel.pem";
    EXPECT_THROW(s.Server.SetActive(true), std::exception);
    s.Server.SSLOptions().CertFile = qel::test::SharedTestCertificate().CombinedFile;
    // Restoring the path is enough: the failed attempt needs no reset before the next activation.
    EXPECT_NO_THROW(s.Server.SetActive(true));
    s.Server.SetActive(false);
}

TEST(ServerActivation, PortInUseIsReported)
{
    LoopbackServer first;
    first.Server.SetActive(true);
    // Created directly because LoopbackServer would pick a port of its own, and this test needs
    // the one already taken.
    TqelWebSocketHTTPServer second;
    second.SetNotifyEvents(qel::neNoSync);
    second.Bindings().push_back({"127.0.0.1", first.ListenPort, qel::ipV4});
    EXPECT_THROW(second.SetActive(true), qel::platform::net::SocketError);
    EXPECT_FALSE(second.Active());
    first.Server.SetActive(false);
}

TEST(ServerActivation, ThreadPoolStaysInstalledAcrossActivations)
{
    LoopbackServer s;
    s.Server.SetThreadPool(true);
    // Two rounds, so that a pool lost during the first deactivation would show before or during
    // the second.
    for (int i = 0; i < 2; ++i) {
        s.Server.SetActive(true);
        { TestClient c(s.ListenPort, false); }
        s.Server.SetActive(false);
        EXPECT_TRUE(s.Server.ThreadPool());
    }
    s.Server.SetThreadPool(false);
    EXPECT_FALSE(s.Server.ThreadPool());
}

TEST(ServerActivation, MaxConnectionsLimitsTheListener)
{
    LoopbackServer s;
    s.Server.SetMaxConnections(2);
    s.Server.SetActive(true);
    TestClient a(s.ListenPort, false), b(s.ListenPort, false);
    // Both places have to be taken before the third client connects, otherwise that client could
    // get one of them and a or b would be turned away.
    ASSERT_TRUE(WaitUntil([&] { return s.Server.Count() == 2; }));
    TestClient c(s.ListenPort, false);
    EXPECT_TRUE(c.ClosedByPeer(2000ms));
    // The first client must still be open after 50 ms, so the limit refuses the newcomer and does
    // not drop an older connection.
    EXPECT_FALSE(a.ClosedByPeer(50ms));
    s.Server.SetActive(false);
}

TEST(ServerActivation, BackgroundStartStopAndRestart)
{
    LoopbackServer s;
    // Start, Stop and ReStart do their work in the background, so the handlers count on another
    // thread than the one polling here.
    std::atomic<int> startups{0}, shutdowns{0};
    s.Server.SetOnStartup([&](void*) { ++startups; });
    s.Server.SetOnShutdown([&](void*) { ++shutdowns; });
    s.Server.ReStart(); // on a stopped server: starts it
    EXPECT_TRUE(WaitUntil([&] { return startups == 1 && s.Server.Active(); }));
    s.Server.Stop();
    EXPECT_TRUE(WaitUntil([&] { return shutdowns == 1 && !s.Server.Active(); }));
    s.Server.Start();
    EXPECT_TRUE(WaitUntil([&] { return startups == 2 && s.Server.Active(); }));
    s.Server.ReStart();
    // Restarting a running server adds one shutdown and one startup: the totals go from 2 startups
    // and 1 shutdown to 3 and 2.
    EXPECT_TRUE(WaitUntil([&] { return startups == 3 && shutdowns == 2 && s.Server.Active(); }));
}

TEST(ServerActivation, AlpnPrefersH2WhenEnabledElseAsksTheApplication)
{
    // The offer is what the client sends, handlerChoice is what the application handler answers,
    // and expected is what the client ends up with. In the first case the handler answers nothing
    // and h2 is still chosen.
    struct Case {
        bool http2;
        std::string offer, handlerChoice, expected;
    } cases[] = {
        {true, "h2", "", "h2"},
        {false, "h2", "", ""},
        {false, "http/1.1", "http/1.1", "http/1.1"},
    };
    for (const auto& t : cases) {
        LoopbackServer s(true);
        s.Server.HTTP2Options().Enabled = t.http2;
        std::vector<std::string> offered;
        s.Server.SetOnSSLALPNSelect([&](void*, const std::vector<std::string>& list, std::string& chosen) {
            offered = list;
            chosen = t.handlerChoice;
        });
        s.Server.SetActive(true);
        TestClient c(s.ListenPort, true, false, t.offer);
        EXPECT_EQ(c.NegotiatedProtocol(), t.expected) << t.offer;
        // The offered list is compared only with HTTP/2 off, where the choice is left to the
        // handler.
        if (!t.http2) {
            EXPECT_EQ(offered, std::vector<std::string>{t.offer});
        }
        s.Server.SetActive(false);
    }
}

TEST(ServerActivation, SSLHandlerEventsAndLoadingOrder)
{
    TqelWebSocketHTTPServer server;
    int got = 0, after = 0;
    server.SetOnSSLGetHandler([&](void*, qel::TwsSSLHandler type, auto&) { got += type == qel::sslServer; });
    server.SetOnSSLAfterCreateHandler([&](void*, qel::TwsSSLHandler, const auto& h) { after += h != nullptr; });
    // Between BeginLoading and EndLoading the setters store their values without acting on them,
    // so the handler events fire once, in EndLoading, and not in SetSSL.
    server.BeginLoading();
    server.SetSSL(true);
    server.SetThreadPool(true);
    EXPECT_EQ(got, 0) << "while loading the value is only recorded";
    EXPECT_TRUE(server.SSL());
    server.EndLoading();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(server.SSL());
    EXPECT_TRUE(server.ThreadPool());
    EXPECT_FALSE(server.Active());
    server.SetSSL(false);
    EXPECT_FALSE(server.SSL());
}

TEST(ServerComponent, DefaultsAndSimpleProperties)
{
    TqelWebSocketHTTPServer server;
    EXPECT_EQ(server.Port(), 80);
    // 65536 + 443 is 65979; only the low 16 bits are kept, which leaves 443.
    server.SetPort(65536 + 443);
    EXPECT_EQ(server.Port(), 443);
    EXPECT_EQ(server.NotifyEvents(), qel::neAsynchronous);
    EXPECT_EQ(server.Version(), "4.5.3");
    EXPECT_EQ(server.EmbeddedServer().ServerSoftware(), "qelWebSockets 4.5.3");
    EXPECT_EQ(server.MaxReadBufferSize(), 1024000);
    EXPECT_EQ(server.ReadStartSSL(), 10);
    EXPECT_EQ(server.Extensions().Mode(), qel::appServer);
    EXPECT_TRUE(server.ParseParams());
    // One trailing separator is dropped, for a slash and for a backslash alike.
    server.SetDocumentRoot("/srv/www/");
    EXPECT_EQ(server.DocumentRoot(), "/srv/www");
    server.SetDocumentRoot("C:\\www\\");
    EXPECT_EQ(server.DocumentRoot(), "C:\\www");
}

TEST(ServerActivation, LogFileRecordsTrafficOfEveryConnection)
{
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // creates.
    char dir[] = "/tmp/qel-serverlog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    LoopbackServer s;
    s.Server.LogFile().Enabled = true;
    s.Server.LogFile().FileName = std::string(dir) + "/server.log";
    s.Server.SetActive(true);
    {
        TestClient c(s.ListenPort, false);
        c.Send("logged bytes");
        ASSERT_TRUE(WaitUntil([&] { return s.Server.Count() == 1; }));
        // There is no event to wait for once the bytes are sent, so this pause gives the server
        // time to read and log them before the client closes.
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(WaitUntil([&] { return s.Server.Count() == 0; }));
    s.Server.SetActive(false);
    // Read only after the connection is gone and the server is stopped, so no more traffic is
    // being logged.
    std::ifstream in(s.Server.LogFile().FileName);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find(" Recv "), std::string::npos) << log;
    EXPECT_NE(log.find(": logged bytes\n"), std::string::npos) << log;
    std::filesystem::remove_all(dir);
}
