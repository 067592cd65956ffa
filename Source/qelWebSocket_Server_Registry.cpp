// The server component's connection registry, channel index, sends by identifier, broadcasts
// and the delayed release of connection objects.
#include "qelWebSocket_Server.h"

#include "platform/core/TextMatch.h"
#include "platform/core/TimeStamp.h"

#include <algorithm>

namespace qel {

using platform::core::SameText;
using platform::core::SplitStrict;
using platform::net::ConnectionPtr;

namespace {

// Unlocks the live list however the walk ends.
class LiveListLock {
public:
    explicit LiveListLock(TqelWSServer_Indy_Base& aServer) : FServer(aServer), FList(aServer.LockList()) {}
    ~LiveListLock() { FServer.UnLockList(); }
    LiveListLock(const LiveListLock&) = delete;
    LiveListLock& operator=(const LiveListLock&) = delete;
    std::vector<ConnectionPtr>& List() { return FList; }

private:
    TqelWSServer_Indy_Base& FServer;
    std::vector<ConnectionPtr>& FList;
};

bool ContainsIdentifier(const std::vector<std::string>& aList, const std::string& aGuid)
{
    return std::any_of(aList.begin(), aList.end(), [&](const std::string& item) { return SameText(item, aGuid); });
}

} // namespace

// The include and exclude lists of one broadcast, split once.
struct TqelWSServer_Indy_Base::BroadcastFilter {
    std::vector<std::string> Exclude, Include;
    bool HasInclude = false;
};

// ---- Registry and channel index ---------------------------------------------------------------

TqelCacheQueueListConnections& TqelWSServer_Indy_Base::Registry()
{
    std::lock_guard l(FRegistryLock);
    if (!FRegistry) {
        auto registry = std::make_unique<TqelCacheQueueListConnections>();
        registry->SetCacheSize(FOptimizations.Connections.CacheSize);
        registry->SetGroupLevel(FOptimizations.Connections.GroupLevel);
        FRegistry = std::move(registry);
    }
    return *FRegistry;
}

TqelQueueListChannels& TqelWSServer_Indy_Base::Channels()
{
    std::lock_guard l(FRegistryLock);
    if (!FChannels)
        FChannels = std::make_unique<TqelQueueListChannels>();
    return *FChannels;
}

void TqelWSServer_Indy_Base::DoRegisterConnection(const TqelWSConnectionServerPtr& aConnection)
{
    if (FOptimizations.Connections.Enabled)
        Registry().AddItem(std::make_shared<TqelQueueItemConnection>(aConnection, aConnection->Guid()));
}

void TqelWSServer_Indy_Base::DoUnregisterConnection(const TqelWSConnectionServerPtr& aConnection)
{
    const std::string guid = aConnection->Guid();
    if (FOptimizations.Channels.Enabled)
        Channels().DeleteItem(guid);
    if (FOptimizations.Connections.Enabled)
        Registry().DeleteItem(guid);
}

void TqelWSServer_Indy_Base::DoNotifySubscription(const TqelWSConnectionServerPtr& aConnection,
                                                  const std::string& aChannel)
{
    if (IsDestroying() || !aConnection)
        return;
    aConnection->SetLastSubscription(aChannel);
    Channels().AddItem(std::make_shared<TqelQueueItemChannel>(aConnection, aConnection->Guid(), aChannel));
}

void TqelWSServer_Indy_Base::DoNotifyUnSubscription(const TqelWSConnectionServerPtr& aConnection,
                                                    const std::string& aChannel)
{
    if (IsDestroying() || !aConnection)
        return;
    aConnection->SetLastUnSubscription(aChannel);
    Channels().DeleteItem(aChannel, aConnection->Guid());
}

// ---- Lookups ----------------------------------------------------------------------------------

TqelWSConnectionServerPtr TqelWSServer_Indy_Base::Connections(std::int32_t aIndex)
{
    LiveListLock lock(*this);
    const auto& list = lock.List();
    if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= list.size())
        return nullptr;
    return ConnectionOf(list[static_cast<std::size_t>(aIndex)]);
}

TqelWSConnectionServerPtr TqelWSServer_Indy_Base::ConnectionsByGUID(const std::string& aGuid)
{
    if (!FOptimizations.Connections.Enabled)
        return ScanLiveList(aGuid);
    const auto item = std::static_pointer_cast<TqelQueueItemConnection>(Registry().GetItem(aGuid));
    return item ? std::static_pointer_cast<TqelWSConnectionServer>(item->Connection()) : nullptr;
}

TqelWSConnectionServerPtr TqelWSServer_Indy_Base::ScanLiveList(const std::string& aGuid)
{
    LiveListLock lock(*this);
    for (const auto& context : lock.List()) {
        TqelWSConnectionServerPtr conn;
        try {
            conn = ConnectionOf(context);
            if (conn && conn->Guid() == aGuid)
                return conn;
        } catch (...) {
            DoException(conn, ExceptionText(std::current_exception(), "Unknown error"), std::current_exception());
        }
    }
    return nullptr;
}

// ---- Sends to one connection ------------------------------------------------------------------

bool TqelWSServer_Indy_Base::WriteDataLocal(const std::string& aGuid, const std::string& aMessage)
{
    const auto conn = ConnectionsByGUID(aGuid);
    if (!conn || !conn->Enabled() || conn->Disconnected())
        return false;
    try {
        conn->WriteData(aMessage, 0, stmNone);
        return true;
    } catch (const std::exception& e) {
        DoError(conn, e.what());
        return false;
    }
}

bool TqelWSServer_Indy_Base::WriteDataLocal(const std::string& aGuid, const std::vector<std::uint8_t>& aStream,
                                            std::int32_t aSize, TwsStreaming aStreaming)
{
    const auto conn = ConnectionsByGUID(aGuid);
    if (!conn || !conn->Enabled() || conn->Disconnected())
        return false;
    try {
        conn->WriteData(aStream, static_cast<std::uint32_t>(aSize), aStreaming);
        return true;
    } catch (const std::exception& e) {
        DoError(conn, e.what());
        return false;
    }
}

bool TqelWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::string& aMessage)
{
    if (WriteDataLocal(aGuid, aMessage))
        return true;
    if (!FLoadBalancer.Enabled)
        return false;
    DoLoadBalancerWriteData(aGuid, aMessage);
    return true;
}

bool TqelWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::vector<std::uint8_t>& aStream,
                                       std::int32_t aSize, TwsStreaming aStreaming)
{
    if (WriteDataLocal(aGuid, aStream, aSize, aStreaming))
        return true;
    if (!FLoadBalancer.Enabled)
        return false;
    DoLoadBalancerWriteData(aGuid, aStream, aSize, aStreaming);
    return true;
}

// ---- Broadcasts -------------------------------------------------------------------------------

void TqelWSServer_Indy_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include)
{
    static const std::vector<std::uint8_t> none;
    const TqelWSBroadcast broadcast{bcText, aMessage, none, aChannel, aProtocol, Exclude, Include};
    if (FLoadBalancer.Enabled)
        DoLoadBalancerBroadcast(broadcast);
    else
        DoBroadcast(broadcast);
}

void TqelWSServer_Indy_Base::Broadcast(const std::vector<std::uint8_t>& aStream, const std::string& aChannel,
                                       const std::string& aProtocol, const std::string& Exclude,
                                       const std::string& Include, std::int32_t aSize, TwsStreaming aStreaming)
{
    static const std::string none;
    const TqelWSBroadcast broadcast{bcBinary, none, aStream, aChannel, aProtocol, Exclude, Include,
                                    aSize,    aStreaming};
    if (FLoadBalancer.Enabled)
        DoLoadBalancerBroadcast(broadcast);
    else
        DoBroadcast(broadcast);
}

void TqelWSServer_Indy_Base::Ping(const std::string& aText)
{
    static const std::vector<std::uint8_t> noStream;
    static const std::string none;
    const std::string text = aText.empty() ? platform::core::LocalTimeStamp("%Y%m%d%H%M%S", "") : aText;
    DoBroadcast({bcPing, text, noStream, none, none, none, none});
}

void TqelWSServer_Indy_Base::DoBroadcast(const TqelWSBroadcast& aBroadcast)
{
    BroadcastFilter filter;
    if (!aBroadcast.Exclude.empty())
        filter.Exclude = SplitStrict(aBroadcast.Exclude);
    if (!aBroadcast.Include.empty()) {
        filter.Include = SplitStrict(aBroadcast.Include);
        filter.HasInclude = true;
    }
    if (!aBroadcast.Channel.empty() && FOptimizations.Channels.Enabled)
        BroadcastFromChannel(aBroadcast, filter);
    else
        BroadcastFromLiveList(aBroadcast, filter);
}

void TqelWSServer_Indy_Base::BroadcastFromChannel(const TqelWSBroadcast& aBroadcast, const BroadcastFilter& aFilter)
{
    // Collected under the channel's lock, sent after it is left.
    const auto members = Channels().GetQueueByName(aBroadcast.Channel)->Snapshot();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        const auto& item = static_cast<const TqelQueueItemChannel&>(**it);
        BroadcastTo(std::static_pointer_cast<TqelWSConnectionServer>(item.Connection()), aBroadcast, aFilter, true);
    }
}

void TqelWSServer_Indy_Base::BroadcastFromLiveList(const TqelWSBroadcast& aBroadcast, const BroadcastFilter& aFilter)
{
    // Walked on a copy, so taking in or letting go of a connection never waits for a broadcast.
    for (const auto& conn : LiveConnections())
        BroadcastTo(conn, aBroadcast, aFilter, false);
}

std::vector<TqelWSConnectionServerPtr> TqelWSServer_Indy_Base::LiveConnections()
{
    std::vector<TqelWSConnectionServerPtr> live;
    LiveListLock lock(*this);
    const auto& list = lock.List();
    live.reserve(list.size());
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (auto conn = ConnectionOf(*it))
            live.push_back(std::move(conn));
    return live;
}

void TqelWSServer_Indy_Base::BroadcastTo(const TqelWSConnectionServerPtr& aConnection,
                                         const TqelWSBroadcast& aBroadcast, const BroadcastFilter& aFilter,
                                         bool aFromChannel)
{
    try {
        if (!aConnection || !aConnection->Enabled())
            return;
        if (aConnection->Disconnected() && aBroadcast.Kind != bcPing)
            return;
        const std::string guid = aConnection->Guid();
        if (ContainsIdentifier(aFilter.Exclude, guid) ||
            (aFilter.HasInclude && !ContainsIdentifier(aFilter.Include, guid)))
            return;
        if (aBroadcast.Kind == bcPing) {
            bool handled = false;
            if (FOnBeforeHeartBeat)
                FOnBeforeHeartBeat(this, aConnection.get(), handled);
            aConnection->SetCustomHeartBeat(handled);
            if (!handled)
                aConnection->Ping(aBroadcast.Text);
            return;
        }
        if (aConnection->Transport() == trpHTTP2 || !SameText(aConnection->Protocol(), aBroadcast.Protocol))
            return;
        if (!aFromChannel && !aConnection->Subscribed(aBroadcast.Channel))
            return;
        if (aBroadcast.Kind == bcText)
            aConnection->WriteData(aBroadcast.Text, 0, stmNone);
        else
            aConnection->WriteData(aBroadcast.Stream, static_cast<std::uint32_t>(aBroadcast.Size),
                                   aBroadcast.Streaming);
    } catch (...) {
        // A ping that finds the connection already going away is no failure of its own.
        if (aBroadcast.Kind == bcPing && (aConnection->Disconnected() || !aConnection->Active()))
            return;
        DoException(aConnection, ExceptionText(std::current_exception(), "Unknown error"), std::current_exception());
    }
}

// ---- Delayed release --------------------------------------------------------------------------

void TqelWSServer_Indy_Base::DoFreeConnection(const TqelWSConnectionPtr& aConnection)
{
    if (!aConnection)
        return;
    // An interval of 0 or less has no timer to wait for: the object is let go now.
    if (!FOptimizations.ConnectionsFree.Enabled || FOptimizations.ConnectionsFree.Interval <= 0) {
        TqelWSComponent_Server::DoFreeConnection(aConnection);
        return;
    }
    TqelWSConnectionPtr early;
    {
        std::lock_guard l(FConnectionsFreeLock);
        FConnectionsFree.push_back(aConnection);
        // Under heavy churn the oldest go before their tick, so the list cannot grow without end;
        // a late user still holds its own reference.
        if (FConnectionsFree.size() > kMaxDelayedRelease) {
            early = std::move(FConnectionsFree.front());
            FConnectionsFree.pop_front();
        }
    }
    if (early)
        early->SetFreed();
}

std::int32_t TqelWSServer_Indy_Base::ConnectionsFreeCount() const
{
    std::lock_guard l(FConnectionsFreeLock);
    return static_cast<std::int32_t>(FConnectionsFree.size());
}

void TqelWSServer_Indy_Base::DoConnectionsFree()
{
    std::deque<TqelWSConnectionPtr> released;
    {
        std::lock_guard l(FConnectionsFreeLock);
        released.swap(FConnectionsFree);
    }
    // Marked and let go outside the lock: a connection's destructor may take other locks.
    for (const auto& conn : released)
        conn->SetFreed();
}

} // namespace qel
