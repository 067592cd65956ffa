#pragma once
// A load-balancer server for tests: servers attach with their link, announce themselves and
// their connections; a broadcast goes to every attached server, a message for a connection to
// the server that announced it. A message for a connection nobody announced waits a few seconds
// for it (servers come back one by one after the hub restarts), then it is dropped.
#include "qelWebSocket_LoadBalancer_Message.h"
#include "qelWebSocket_Server.h"
#include "support/LoopbackServer.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <variant>
#include <set>
#include <string>
#include <vector>

namespace qel::test {

class LoadBalancerHub {
public:
    // What one attached server told the hub.
    struct Attached {
        std::string ServerGuid;
        std::vector<TqelWSLoadBalancerServerBinding> Bindings;
        std::map<std::string, TqelWSLoadBalancerClientConnection> Clients; // active ones
        std::vector<std::string> Announcements; // every announcement text, in order
        bool Ready = false;
    };

    explicit LoadBalancerHub(std::uint16_t aPort = 0)
    {
        FPort = aPort != 0 ? aPort : FreePort();
        S.SetNotifyEvents(neNoSync);
        S.SetPort(FPort);
        S.Bindings().push_back({"127.0.0.1", FPort, ipV4});
        S.SetOnConnect([this](TqelWSConnection* c) {
            std::lock_guard l(FLock);
            FAttached[c->Guid()];
        });
        S.SetOnDisconnect([this](TqelWSConnection* c, std::uint16_t) {
            std::lock_guard l(FLock);
            FAttached.erase(c->Guid());
        });
        S.SetOnMessage([this](TqelWSConnection* c, const std::string& t) { OnText(c->Guid(), t); });
        S.SetOnBinary([this](TqelWSConnection* c, const std::vector<std::uint8_t>& d) { OnBinary(c->Guid(), d); });
    }
    ~LoadBalancerHub() { S.SetActive(false); }

    void Start() { S.SetActive(true); }
    // Closes every link at once, as a hub that died would.
    void Stop() { S.SetActive(false); }
    std::uint16_t Port() const { return FPort; }

    // The attached server that announced this server identifier; empty when none did.
    Attached Server(const std::string& aServerGuid)
    {
        std::lock_guard l(FLock);
        for (const auto& [link, attached] : FAttached)
            if (attached.ServerGuid == aServerGuid)
                return attached;
        return {};
    }
    std::size_t ReadyCount()
    {
        std::lock_guard l(FLock);
        std::size_t ready = 0;
        for (const auto& [link, attached] : FAttached)
            ready += attached.Ready ? 1 : 0;
        return ready;
    }
    // Messages that came while routing was off (not routed, not counted as refused).
    std::size_t Dropped()
    {
        std::lock_guard l(FLock);
        return FDropped;
    }
    // Messages that could not be read, or were for a connection nobody had announced.
    std::size_t Refused()
    {
        std::lock_guard l(FLock);
        return FRefused;
    }
    // Drops what servers send instead of routing it.
    void SetRouting(bool aValue)
    {
        std::lock_guard l(FLock);
        FRouting = aValue;
    }

    // Sends a message of the hub's own making to the server that announced aServerGuid.
    template <typename Message>
    bool Inject(const std::string& aServerGuid, const Message& aMessage)
    {
        return S.WriteData(LinkOf(aServerGuid), aMessage);
    }

    TqelWebSocketHTTPServer S;

private:
    std::string LinkOf(const std::string& aServerGuid)
    {
        std::lock_guard l(FLock);
        for (const auto& [link, attached] : FAttached)
            if (attached.ServerGuid == aServerGuid)
                return link;
        return {};
    }

    void OnText(const std::string& aLink, const std::string& aText)
    {
        if (!aText.empty() && aText.front() >= '0' && aText.front() <= '9') {
            TqelWSLoadBalancerMessage message;
            std::string error;
            const bool read = TqelWSLoadBalancerMessage::Read(aText, message, error);
            for (const auto& target : Targets(read, message.Guid, aText))
                S.WriteData(target, aText);
            return;
        }
        std::lock_guard l(FLock);
        auto& attached = FAttached[aLink];
        if (aText == kLoadBalancerReady) {
            attached.Ready = true;
            return;
        }
        TqelWSLoadBalancerAnnouncement a;
        if (!TqelWSLoadBalancerAnnouncement::Read(aText, a)) {
            ++FRefused;
            return;
        }
        attached.Announcements.push_back(aText);
        if (a.Method == kLoadBalancerMethodServerData)
            attached.ServerGuid = a.Server.Guid;
        else if (a.Method == kLoadBalancerMethodServerBinding)
            attached.Bindings.push_back(a.Binding);
        else if (a.Connection.Active)
            attached.Clients[a.Connection.Guid] = a.Connection;
        else
            attached.Clients.erase(a.Connection.Guid);
        if (a.Connection.Active)
            DeliverParked(aLink, a.Connection.Guid);
    }

    // Under FLock: what waited for this connection goes to its server (writes only queue).
    void DeliverParked(const std::string& aLink, const std::string& aClientGuid)
    {
        for (auto it = FParked.begin(); it != FParked.end();) {
            if (it->ClientGuid != aClientGuid) {
                ++it;
                continue;
            }
            if (const auto* text = std::get_if<std::string>(&it->Message))
                S.WriteData(aLink, *text);
            else
                S.WriteData(aLink, std::get<std::vector<std::uint8_t>>(it->Message));
            it = FParked.erase(it);
        }
    }

    void OnBinary(const std::string&, const std::vector<std::uint8_t>& aData)
    {
        TqelWSLoadBalancerBinary message;
        std::string error;
        const bool read = TqelWSLoadBalancerBinary::Read(aData, message, error);
        for (const auto& target : Targets(read, message.Guid, aData))
            S.WriteData(target, aData);
    }

    // The links a message goes to: all for a broadcast, the owner's for a connection.
    template <typename Message>
    std::vector<std::string> Targets(bool aRead, const std::string& aClientGuid, const Message& aMessage)
    {
        std::lock_guard l(FLock);
        std::vector<std::string> targets;
        if (!aRead) {
            ++FRefused;
            return targets;
        }
        if (!FRouting) {
            ++FDropped;
            return targets;
        }
        for (const auto& [link, attached] : FAttached)
            if (aClientGuid.empty() || attached.Clients.count(aClientGuid) > 0)
                targets.push_back(link);
        if (targets.empty() && !aClientGuid.empty()) {
            ++FRefused;
            Park(aClientGuid, aMessage);
        }
        return targets;
    }

    template <typename Message>
    void Park(const std::string& aClientGuid, const Message& aMessage)
    {
        const auto now = std::chrono::steady_clock::now();
        while (!FParked.empty() && (FParked.size() >= kMaxParked || now - FParked.front().Since > kParkedFor))
            FParked.pop_front();
        FParked.push_back({aClientGuid, aMessage, now});
    }

    struct Parked {
        std::string ClientGuid;
        std::variant<std::string, std::vector<std::uint8_t>> Message;
        std::chrono::steady_clock::time_point Since;
    };
    static constexpr std::size_t kMaxParked = 256;
    static constexpr auto kParkedFor = std::chrono::seconds(5);

    std::uint16_t FPort = 0;
    std::mutex FLock;
    std::map<std::string, Attached> FAttached; // by the link's connection identifier
    std::size_t FRefused = 0;
    std::size_t FDropped = 0; // while routing was off
    bool FRouting = true;
    std::deque<Parked> FParked;
};

} // namespace qel::test
