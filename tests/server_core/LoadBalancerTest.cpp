// Two servers attached to one load-balancer server act as one: announcements, broadcasts and
// messages for connections held by the other server, the hub going away and coming back,
// malformed hub messages, a hub that stops reading, and the link's bounded queue.
#include "LoadBalancerHub.h"
#include "PeerSupport.h"

#include "platform/net/Socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using namespace qel;
using namespace qel::test;

using Strings = std::vector<std::string>;

namespace {

// A server with its link pointed at the hub, and the link's events recorded.
class LinkedServer : public PeerServer {
public:
    LinkedServer(const std::string& aGuid, std::uint16_t aHubPort, std::int32_t aAutoRestart = 1)
    {
        auto& lb = S.LoadBalancer();
        lb.Enabled = true;
        lb.Host = "127.0.0.1";
        lb.Port = aHubPort;
        lb.AutoRestart = aAutoRestart;
        lb.Guid = aGuid;
        S.SetOnLoadBalancerError([this](void*, const std::string& e) {
            std::lock_guard l(FLock);
            FLinkErrors.push_back(e);
        });
        S.SetOnLoadBalancerDisconnect([this](TqelWSLoadBalancerClient*, std::uint16_t) { ++Disconnects; });
        S.SetOnLoadBalancerConnect([this](TqelWSLoadBalancerClient*) { ++Connects; });
    }
    Strings LinkErrors()
    {
        std::lock_guard l(FLock);
        return FLinkErrors;
    }
    bool HasLinkError(std::string_view aPart)
    {
        for (const auto& e : LinkErrors())
            if (e.find(aPart) != std::string::npos)
                return true;
        return false;
    }
    std::atomic<int> Connects{0}, Disconnects{0};

private:
    std::mutex FLock;
    Strings FLinkErrors;
};

// The frames a peer received before a fence broadcast sent now from aOrigin through the hub to
// that peer alone: the hub keeps the order of what one server sends.
std::vector<WireFrame> ReceivedViaHub(LinkedServer& aOrigin, Peer& aPeer)
{
    static std::atomic<int> fences{0};
    const std::string fence = "--fence-" + std::to_string(++fences) + "--";
    aOrigin.S.Broadcast(fence, "", aPeer.Conn->Protocol(), "", aPeer.Guid());
    return ReceivedUntil(aPeer, fence);
}

Strings TextsViaHub(LinkedServer& aOrigin, Peer& aPeer)
{
    Strings texts;
    for (const auto& f : ReceivedViaHub(aOrigin, aPeer))
        if (f.OpCode == 1)
            texts.push_back(ToText(f.Payload));
    return texts;
}

std::vector<Bytes> BinariesViaHub(LinkedServer& aOrigin, Peer& aPeer)
{
    std::vector<Bytes> binaries;
    for (const auto& f : ReceivedViaHub(aOrigin, aPeer))
        if (f.OpCode == 2)
            binaries.push_back(f.Payload);
    return binaries;
}

// Two servers, A and B, attached to a running hub.
struct Cluster {
    LoadBalancerHub Hub;
    LinkedServer A{"SERVER-A", Hub.Port()};
    LinkedServer B{"SERVER-B", Hub.Port()};

    Cluster()
    {
        Hub.Start();
        A.Start();
        B.Start();
        EXPECT_TRUE(WaitUntil([&] { return A.S.LoadBalancerConnected() && B.S.LoadBalancerConnected(); }));
        EXPECT_TRUE(WaitUntil([&] { return Hub.ReadyCount() == 2; }));
    }
    // Waits until the hub knows the peer, so messages for it can be routed.
    void Announced(const std::string& aServer, Peer& aPeer)
    {
        EXPECT_TRUE(WaitUntil([&] { return Hub.Server(aServer).Clients.count(aPeer.Guid()) == 1; }));
    }
};

std::size_t OpenDescriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

} // namespace

TEST(LoadBalancerLink, AnnouncesServerBindingsAndConnectionsOnceTheHubIsThere)
{
    LoadBalancerHub hub;
    LinkedServer a("SERVER-A", hub.Port());
    const std::uint16_t second = FreePort();
    a.S.Bindings().push_back({"127.0.0.1", second, ipV4});
    a.S.SSLOptions().Port = second;
    a.S.LoadBalancer().AutoRegisterBindings = true;
    a.S.LoadBalancer().Bindings = {"WSS://lb.example.com:8443", "ws://no-port", "ws:host:http"};
    a.Start();
    // The hub is not there yet: the link reports it and tries again after AutoRestart.
    EXPECT_TRUE(WaitUntil([&] { return a.HasLinkError("cannot connect to 127.0.0.1:" + std::to_string(hub.Port())); }));
    Peer chat = OpenPeer(a, "chat");
    chat.Conn->DoSubscribe("news");
    chat.Conn->DoSubscribe("sport");

    hub.Start();
    ASSERT_TRUE(WaitUntil([&] { return hub.ReadyCount() == 1; }, 5000ms));
    const auto attached = hub.Server("SERVER-A");
    ASSERT_EQ(attached.Bindings.size(), 3u);
    EXPECT_EQ(attached.Bindings[0].Host, "127.0.0.1");
    EXPECT_EQ(attached.Bindings[0].Port, a.Port);
    EXPECT_FALSE(attached.Bindings[0].SSL);
    EXPECT_EQ(attached.Bindings[1].Port, second);
    EXPECT_TRUE(attached.Bindings[1].SSL);
    EXPECT_EQ(attached.Bindings[2].Host, "lb.example.com");
    EXPECT_EQ(attached.Bindings[2].Port, 8443);
    EXPECT_TRUE(attached.Bindings[2].SSL);
    EXPECT_TRUE(a.HasLinkError(std::string(kLoadBalancerBadBindingPort) + ": ws:host:http"));
    ASSERT_EQ(attached.Clients.count(chat.Guid()), 1u);
    const auto& record = attached.Clients.at(chat.Guid());
    EXPECT_EQ(record.IP, "127.0.0.1");
    EXPECT_EQ(record.Channel, "news\r\nsport");
    EXPECT_EQ(record.Protocol, "chat");
    EXPECT_EQ(a.Connects.load(), 1);

    // Connections made and gone while the link is up are announced as they happen.
    Peer later = OpenPeer(a);
    EXPECT_TRUE(WaitUntil([&] { return hub.Server("SERVER-A").Clients.count(later.Guid()) == 1; }));
    const std::string gone = chat.Guid();
    chat.Client.reset();
    EXPECT_TRUE(WaitUntil([&] { return hub.Server("SERVER-A").Clients.count(gone) == 0; }));
    EXPECT_EQ(hub.Server("SERVER-A").Clients.size(), 1u);
}

TEST(LoadBalancerLink, BroadcastsReachClientsOfBothServersThroughTheirFilters)
{
    Cluster c;
    Peer a1 = OpenPeer(c.A), a2 = OpenPeer(c.A, "chat");
    Peer b1 = OpenPeer(c.B), b2 = OpenPeer(c.B, "chat");
    b1.Conn->DoSubscribe("news");
    a2.Conn->DoSubscribe("news");
    for (auto* p : {&a1, &a2})
        c.Announced("SERVER-A", *p);
    for (auto* p : {&b1, &b2})
        c.Announced("SERVER-B", *p);

    c.A.S.Broadcast("to all");
    c.A.S.Broadcast("chat only", "", "chat");
    c.A.S.Broadcast("news", "news");
    c.A.S.Broadcast("all but b1", "", "", b1.Guid());
    EXPECT_EQ(TextsViaHub(c.A, a1), (Strings{"to all", "all but b1"}));
    EXPECT_EQ(TextsViaHub(c.A, a2), (Strings{"chat only"}));
    EXPECT_EQ(TextsViaHub(c.A, b1), (Strings{"to all", "news"}));
    EXPECT_EQ(TextsViaHub(c.A, b2), (Strings{"chat only"}));
    c.B.S.Broadcast("from B");
    EXPECT_EQ(TextsViaHub(c.B, a1), (Strings{"from B"}));
    EXPECT_EQ(TextsViaHub(c.B, b1), (Strings{"from B"}));

    const Bytes blob{0x00, 0x01, 0xFE, 0xFF};
    c.A.S.Broadcast(blob);
    c.A.S.Broadcast(blob, "news");
    c.A.S.Broadcast(blob, "", "chat");
    EXPECT_EQ(BinariesViaHub(c.A, a1), (std::vector<Bytes>{blob}));
    EXPECT_EQ(BinariesViaHub(c.A, b1), (std::vector<Bytes>{blob, blob}));
    EXPECT_EQ(BinariesViaHub(c.A, a2), (std::vector<Bytes>{blob}));
    EXPECT_EQ(BinariesViaHub(c.A, b2), (std::vector<Bytes>{blob}));
}

TEST(LoadBalancerLink, BroadcastIsNotDeliveredLocallyUntilTheHubSendsItBack)
{
    Cluster c;
    Peer a1 = OpenPeer(c.A);
    c.Announced("SERVER-A", a1);
    c.Hub.SetRouting(false);
    c.A.S.Broadcast("held by the hub");
    EXPECT_EQ(Texts(a1), Strings{}); // a marker written locally overtakes nothing
    // Routing comes back only once the hub has had the first broadcast (else it would route it).
    ASSERT_TRUE(WaitUntil([&] { return c.Hub.Dropped() >= 1; }));
    c.Hub.SetRouting(true);
    c.A.S.Broadcast("sent back");
    EXPECT_EQ(TextsViaHub(c.A, a1), Strings{"sent back"});
}

TEST(LoadBalancerLink, MessagesForConnectionsOfTheOtherServerArrive)
{
    Cluster c;
    Peer a1 = OpenPeer(c.A), b1 = OpenPeer(c.B);
    c.Announced("SERVER-A", a1);
    c.Announced("SERVER-B", b1);
    EXPECT_TRUE(c.A.S.WriteData(b1.Guid(), std::string("for b1")));
    const Bytes blob{1, 2, 3};
    EXPECT_TRUE(c.A.S.WriteData(b1.Guid(), blob));
    // Not held anywhere: handed to the hub, which cannot route it.
    const std::size_t refusedBefore = c.Hub.Refused();
    EXPECT_TRUE(c.A.S.WriteData("00000000000000000000000000000000", std::string("nobody")));
    EXPECT_TRUE(WaitUntil([&] { return c.Hub.Refused() == refusedBefore + 1; }));

    const auto frames = ReceivedViaHub(c.A, b1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].OpCode, 1);
    EXPECT_EQ(ToText(frames[0].Payload), "for b1");
    EXPECT_EQ(frames[1].OpCode, 2);
    EXPECT_EQ(frames[1].Payload, blob);
    EXPECT_EQ(TextsViaHub(c.A, a1), Strings{});
}

TEST(LoadBalancerLink, MalformedHubMessagesAreRefusedAndReportedAndTheLinkGoesOn)
{
    Cluster c;
    Peer a1 = OpenPeer(c.A);
    c.Announced("SERVER-A", a1);
    struct Case {
        std::string Text;
        std::string_view Error;
    };
    const Case texts[] = {
        {"", kLoadBalancerBadLength},
        {"hello", kLoadBalancerBadLength},
        {"999{}", kLoadBalancerShortMessage},
        {"002[]", kLoadBalancerBadHeader},
        {"010{\"guid\":7}", kLoadBalancerBadHeader},
    };
    for (const auto& t : texts)
        ASSERT_TRUE(c.Hub.Inject("SERVER-A", t.Text));
    ASSERT_TRUE(c.Hub.Inject("SERVER-A", Bytes{'1', '2'}));
    ASSERT_TRUE(c.Hub.Inject("SERVER-A", Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '9', 'x'}));
    // For a connection this server does not hold: dropped, nothing reported.
    ASSERT_TRUE(c.Hub.Inject("SERVER-A", TqelWSLoadBalancerMessage{"NOT-HERE", {}, {}, {}, {}, "lost"}.Write()));
    EXPECT_TRUE(WaitUntil([&] { return c.A.LinkErrors().size() == 7; })) << c.A.LinkErrors().size();
    for (const auto& t : texts)
        EXPECT_TRUE(c.A.HasLinkError(t.Error)) << t.Error;
    EXPECT_EQ(TextsViaHub(c.A, a1), Strings{});
    c.A.S.Broadcast("still working");
    EXPECT_EQ(TextsViaHub(c.A, a1), Strings{"still working"});
    EXPECT_EQ(c.A.Disconnects.load(), 0);
}

TEST(LoadBalancerLink, BothServersReconnectAfterTheHubRestartsAndNothingLocalStops)
{
    Cluster c;
    Peer a1 = OpenPeer(c.A), b1 = OpenPeer(c.B);
    c.Announced("SERVER-A", a1);
    c.Announced("SERVER-B", b1);
    const std::string b1Guid = b1.Guid();

    c.Hub.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !c.A.S.LoadBalancerConnected() && !c.B.S.LoadBalancerConnected(); }));
    EXPECT_TRUE(WaitUntil([&] { return c.A.Disconnects.load() == 1; }));
    // Alone meanwhile: local broadcasts and sends go on at once; a message for the other
    // server waits for the link.
    c.A.S.Broadcast("while the hub is down");
    EXPECT_EQ(Texts(a1), Strings{"while the hub is down"});
    EXPECT_EQ(Texts(b1), Strings{});
    EXPECT_TRUE(c.A.S.WriteData(a1.Guid(), std::string("local")));
    EXPECT_EQ(Texts(a1), Strings{"local"});
    EXPECT_TRUE(c.A.S.WriteData(b1Guid, std::string("kept for b1")));

    c.Hub.Start();
    // AutoRestart is 1 s: both are back well within a few intervals.
    ASSERT_TRUE(WaitUntil([&] { return c.Hub.ReadyCount() == 2; }, 5000ms));
    EXPECT_EQ(c.A.Connects.load(), 2);
    c.Announced("SERVER-B", b1);
    c.A.S.Broadcast("after the restart");
    EXPECT_EQ(TextsViaHub(c.A, a1), Strings{"after the restart"});
    // The kept message went out after the announcements, before the broadcast.
    EXPECT_EQ(TextsViaHub(c.A, b1), (Strings{"kept for b1", "after the restart"}));
}

TEST(LoadBalancerLink, WithoutAutoRestartALostLinkStaysDownAndSendsAreReported)
{
    LoadBalancerHub hub;
    hub.Start();
    LinkedServer a("SERVER-A", hub.Port(), 0);
    a.Start();
    ASSERT_TRUE(WaitUntil([&] { return hub.ReadyCount() == 1; }));
    hub.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !a.S.LoadBalancerConnected(); }));
    EXPECT_TRUE(a.S.WriteData("ELSEWHERE", std::string("one")));
    EXPECT_TRUE(a.S.WriteData("ELSEWHERE", std::string("two")));
    EXPECT_TRUE(WaitUntil([&] { return a.HasLinkError(kLoadBalancerLinkDown); }));
    std::size_t reports = 0;
    for (const auto& e : a.LinkErrors())
        reports += e == kLoadBalancerLinkDown ? 1 : 0;
    EXPECT_EQ(reports, 1u) << "one report per period without the link";
    hub.Start();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(a.S.LoadBalancerConnected());
}

TEST(LoadBalancerLink, QueueWhileDownIsBoundedAndSentInOrderOnConnect)
{
    LoadBalancerHub hub;
    TqelWSLoadBalancerClient link;
    std::mutex lock;
    Strings errors;
    link.SetOnError([&](TqelWSLoadBalancerClient*, const std::string& e) {
        std::lock_guard l(lock);
        errors.push_back(e);
    });
    link.SetOnConnect([](TqelWSLoadBalancerClient* l) {
        l->WriteNow(TqelWSLoadBalancerServerData{"LINK"}.Write());
        l->WriteNow(TqelWSLoadBalancerClientConnection{true, "C1", "127.0.0.1", "", ""}.Write());
        l->WriteNow(std::string(kLoadBalancerReady));
    });
    TqelWSLoadBalancerLinkOptions options{"127.0.0.1", hub.Port(), 1};
    options.MaxPendingMessages = 3;
    link.Activate(options);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(link.Send(TqelWSLoadBalancerMessage{"C1", {}, {}, {}, {}, std::to_string(i)}.Write()), i < 3)
            << i;
    EXPECT_FALSE(link.SendIfConnected(std::string("broadcasts are not kept")));
    EXPECT_EQ(link.PendingCount(), 3u);
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard l(lock);
        return std::count(errors.begin(), errors.end(), std::string(kLoadBalancerQueueFull)) == 1;
    }));

    // The hub routes what was kept to the link itself, the owner of C1.
    std::mutex receivedLock;
    Strings received;
    link.SetOnMessage([&](TqelWSLoadBalancerClient*, const std::string& t) {
        std::lock_guard l(receivedLock);
        received.push_back(t);
    });
    hub.Start();
    ASSERT_TRUE(WaitUntil([&] { return link.Connected(); }, 5000ms));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard l(receivedLock);
        return received.size() == 3;
    }));
    for (int i = 0; i < 3; ++i) {
        TqelWSLoadBalancerMessage m;
        std::string error;
        ASSERT_TRUE(TqelWSLoadBalancerMessage::Read(received[static_cast<std::size_t>(i)], m, error));
        EXPECT_EQ(m.Text, std::to_string(i));
    }
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard l(lock);
        return !errors.empty() && errors.back().find("2 message(s)") != std::string::npos;
    })) << "the drops are told once the link is back";
    link.Deactivate();
}

TEST(LoadBalancerLink, AHubThatStopsReadingCostsTheLinkNotTheServer)
{
    // Accepts the link's handshake and then never reads again.
    auto listener = platform::net::Socket::Listen({"127.0.0.1", 0, false}, 4);
    const std::uint16_t port = listener.LocalEndpoint().Port;
    std::atomic<bool> done{false};
    std::thread silentHub([&] {
        platform::net::Socket peer;
        while (!peer.Valid() && !done) {
            peer = listener.Accept();
            std::this_thread::sleep_for(5ms);
        }
        if (!peer.Valid())
            return;
        peer.SetNonBlocking(false);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(peer.Handle(), buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto at = request.find("Sec-WebSocket-Key: ") + 19;
        const std::string key = request.substr(at, request.find("\r\n", at) - at);
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " +
                                   TqelWSHandShakeServer::AcceptValue(key) + "\r\n\r\n";
        ::send(peer.Handle(), answer.data(), answer.size(), MSG_NOSIGNAL);
        while (!done)
            std::this_thread::sleep_for(10ms);
    });
    // The hub ends with the test, also when an assertion ends it early.
    struct HubEnd {
        std::atomic<bool>& Done;
        std::thread& Thread;
        ~HubEnd()
        {
            Done = true;
            Thread.join();
        }
    } hubEnd{done, silentHub};
    LinkedServer a("SERVER-A", port, 60);
    a.Start();
    ASSERT_TRUE(WaitUntil([&] { return a.S.LoadBalancerConnected(); }));
    Peer a1 = OpenPeer(a);
    const std::string big(1 << 20, 'x');
    // Queued for the hub; never waits for it. Broadcasts made while the link's end is still
    // being noticed go to this server's own clients, so a1 is left out of them: its queue
    // would otherwise reach its own bound.
    for (int i = 0; i < 48 && a.S.LoadBalancerConnected(); ++i)
        a.S.Broadcast(big, "", "", a1.Guid());
    // Past the link's outgoing bound the link is cut off; the server and its clients go on.
    EXPECT_TRUE(WaitUntil([&] { return !a.S.LoadBalancerConnected(); }, 10000ms));
    EXPECT_TRUE(WaitUntil([&] { return a.Disconnects.load() >= 1; }));
    EXPECT_TRUE(a.S.WriteData(a1.Guid(), std::string("still served")));
    const auto texts = Texts(a1);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "still served");
    a.S.SetActive(false);
}

TEST(LoadBalancerLink, DescriptorsComeBackAfterLinkChurn)
{
    LoadBalancerHub hub;
    hub.Start();
    const std::size_t before = OpenDescriptors();
    for (int i = 0; i < 15; ++i) {
        LinkedServer a("CHURN", hub.Port());
        a.Start();
        ASSERT_TRUE(WaitUntil([&] { return a.S.LoadBalancerConnected(); }));
        Peer p = OpenPeer(a);
        a.S.SetActive(false);
    }
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; })) << OpenDescriptors() << " > " << before;
}
