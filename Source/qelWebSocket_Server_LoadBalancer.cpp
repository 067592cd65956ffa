// The server's side of the load-balancer link: starting and stopping it with the listener,
// announcing this server and its connections, handing over broadcasts and messages for
// connections held elsewhere, and carrying out what the load-balancer server sends back.
#include "qelWebSocket_LoadBalancer_Message.h"
#include "qelWebSocket_Server.h"

namespace qel {

namespace {

std::string JoinLines(const std::vector<std::string>& aLines)
{
    std::string text;
    for (const auto& line : aLines) {
        if (!text.empty())
            text += "\r\n";
        text += line;
    }
    return text;
}

TqelWSLoadBalancerClientConnection ConnectionRecord(TqelWSConnectionServer& aConnection, bool aActive)
{
    return {aActive, aConnection.Guid(), aConnection.IP(), JoinLines(aConnection.Subscriptions()),
            aConnection.Protocol()};
}

} // namespace

std::shared_ptr<TqelWSLoadBalancerClient> TqelWSServer_Indy_Base::LoadBalancerLink() const
{
    std::lock_guard l(FLoadBalancerLock);
    return FLoadBalancerLink;
}

bool TqelWSServer_Indy_Base::LoadBalancerConnected() const
{
    const auto link = LoadBalancerLink();
    return link && link->Connected();
}

void TqelWSServer_Indy_Base::StartLoadBalancer()
{
    std::lock_guard l(FLoadBalancerLock);
    if (!FLoadBalancerLink) {
        FLoadBalancerLink = std::make_shared<TqelWSLoadBalancerClient>();
        auto& link = *FLoadBalancerLink;
        link.SetOnConnect([this](TqelWSLoadBalancerClient* c) { DoLoadBalancerConnect(c); });
        link.SetOnDisconnect([this](TqelWSLoadBalancerClient* c, std::uint16_t code) {
            if (FOnLoadBalancerDisconnect)
                FOnLoadBalancerDisconnect(c, code);
        });
        link.SetOnError([this](TqelWSLoadBalancerClient*, const std::string& e) { RaiseLoadBalancerError(e); });
        link.SetOnMessage([this](TqelWSLoadBalancerClient*, const std::string& t) { DoLoadBalancerMessage(t); });
        link.SetOnBinary(
            [this](TqelWSLoadBalancerClient*, const std::vector<std::uint8_t>& d) { DoLoadBalancerBinary(d); });
    }
    FLoadBalancerLink->Activate({FLoadBalancer.Host, FLoadBalancer.Port, FLoadBalancer.AutoRestart});
}

void TqelWSServer_Indy_Base::StopLoadBalancer()
{
    // Not under the lock: this waits for the link's threads, whose events take it.
    if (const auto link = LoadBalancerLink())
        link->Deactivate();
}

void TqelWSServer_Indy_Base::RaiseLoadBalancerError(const std::string& aText)
{
    if (FOnLoadBalancerError)
        FOnLoadBalancerError(this, aText);
}

// ---- Announcements ----------------------------------------------------------------------------

void TqelWSServer_Indy_Base::DoLoadBalancerConnect(TqelWSLoadBalancerClient* aLink)
{
    if (FOnLoadBalancerConnect)
        FOnLoadBalancerConnect(aLink);
    aLink->WriteNow(TqelWSLoadBalancerServerData{FLoadBalancer.Guid}.Write());
    AnnounceBindings(*aLink);
    // Established connections only: the others are announced when their handshake completes.
    for (const auto& conn : LiveConnections()) {
        if (!conn->Enabled() || conn->Disconnected() || conn->IsInternal())
            continue;
        try {
            aLink->WriteNow(ConnectionRecord(*conn, true).Write());
        } catch (const std::exception& e) {
            DoException(conn, e.what(), std::current_exception());
        }
    }
    aLink->WriteNow(std::string(kLoadBalancerReady));
}

void TqelWSServer_Indy_Base::AnnounceBindings(TqelWSLoadBalancerClient& aLink)
{
    if (FLoadBalancer.AutoRegisterBindings) {
        for (const auto& binding : Bindings()) {
            const std::uint16_t port = binding.Port != 0 ? binding.Port : Port();
            aLink.WriteNow(TqelWSLoadBalancerServerBinding{binding.IP, port, port == FSSLOptions.Port}.Write());
        }
    }
    for (const auto& line : FLoadBalancer.Bindings) {
        try {
            if (const auto binding = ParseLoadBalancerBinding(line))
                aLink.WriteNow(binding->Write());
        } catch (const std::exception& e) {
            RaiseLoadBalancerError(std::string(e.what()) + ": " + line);
        }
    }
}

void TqelWSServer_Indy_Base::DoLoadBalancerAnnounce(const TqelWSConnectionServerPtr& aConnection, bool aActive)
{
    if (!FLoadBalancer.Enabled || aConnection->IsInternal())
        return;
    const auto link = LoadBalancerLink();
    // While the link is down nothing is kept: its next connect announces what is live then.
    if (link)
        link->SendIfConnected(ConnectionRecord(*aConnection, aActive).Write());
}

// ---- Outgoing ---------------------------------------------------------------------------------

void TqelWSServer_Indy_Base::DoLoadBalancerBroadcast(const TqelWSBroadcast& aBroadcast)
{
    const auto link = LoadBalancerLink();
    bool handedOver = false;
    if (link && aBroadcast.Kind == bcText) {
        TqelWSLoadBalancerMessage message{{}, aBroadcast.Channel, aBroadcast.Protocol, aBroadcast.Include,
                                          aBroadcast.Exclude, aBroadcast.Text};
        handedOver = link->SendIfConnected(message.Write());
    } else if (link && aBroadcast.Kind == bcBinary) {
        TqelWSLoadBalancerBinary message{{}, aBroadcast.Channel, aBroadcast.Protocol, aBroadcast.Include,
                                         aBroadcast.Exclude, aBroadcast.Stream};
        handedOver = link->SendIfConnected(message.Write());
    }
    // Without the link this server is on its own: its clients still get the broadcast.
    if (!handedOver)
        DoBroadcast(aBroadcast);
}

void TqelWSServer_Indy_Base::DoLoadBalancerWriteData(const std::string& aGuid, const std::string& aMessage)
{
    const auto link = LoadBalancerLink();
    if (link)
        link->Send(TqelWSLoadBalancerMessage{aGuid, {}, {}, {}, {}, aMessage}.Write());
    else
        RaiseLoadBalancerError(std::string(kLoadBalancerLinkDown));
}

void TqelWSServer_Indy_Base::DoLoadBalancerWriteData(const std::string& aGuid,
                                                     const std::vector<std::uint8_t>& aStream, std::int32_t,
                                                     TwsStreaming)
{
    const auto link = LoadBalancerLink();
    if (link)
        link->Send(TqelWSLoadBalancerBinary{aGuid, {}, {}, {}, {}, aStream}.Write());
    else
        RaiseLoadBalancerError(std::string(kLoadBalancerLinkDown));
}

// ---- Incoming ---------------------------------------------------------------------------------

void TqelWSServer_Indy_Base::DoLoadBalancerMessage(const std::string& aWire)
{
    TqelWSLoadBalancerMessage message;
    std::string error;
    if (!TqelWSLoadBalancerMessage::Read(aWire, message, error)) {
        RaiseLoadBalancerError(error);
        return;
    }
    if (!message.Guid.empty()) {
        WriteDataLocal(message.Guid, message.Text);
        return;
    }
    static const std::vector<std::uint8_t> none;
    DoBroadcast({bcText, message.Text, none, message.Channel, message.Protocol, message.Exclude, message.Include});
}

void TqelWSServer_Indy_Base::DoLoadBalancerBinary(const std::vector<std::uint8_t>& aWire)
{
    TqelWSLoadBalancerBinary message;
    std::string error;
    if (!TqelWSLoadBalancerBinary::Read(aWire, message, error)) {
        RaiseLoadBalancerError(error);
        return;
    }
    if (!message.Guid.empty()) {
        WriteDataLocal(message.Guid, message.Data, 0, stmNone);
        return;
    }
    static const std::string none;
    DoBroadcast({bcBinary, none, message.Data, message.Channel, message.Protocol, message.Exclude, message.Include});
}

} // namespace qel
