// Routing of a server's connection events to its sub-protocol objects, its API or its own delivery.
#include "qelWebSocket_API.h"
#include "qelWebSocket_Classes.h"
#include "qelWebSocket_Protocol.h"

#include "platform/core/TextMatch.h"

#include <algorithm>

namespace qel {

// Delivers each connection event to one kind of receiver: the registered objects matching the
// connection's sub-protocol, the attached API, or the component itself. The Route methods wrap an
// event in a callable, and Route picks the receiver and invokes it before returning. Registration
// and lookup share FReceiversLock, which is released before a receiver runs. Destruction empties
// the listener list and clears the API under that lock, then tells each listener that the server
// is gone.
TqelWSComponent::~TqelWSComponent()
{
    std::vector<TqelWSAPI*> listeners;
    {
        std::lock_guard l(FReceiversLock);
        listeners.swap(FFreeNotifications);
        FAPI = nullptr;
    }
    // Runs without the lock, on a list already detached from the member, so a listener that calls
    // RemoveFreeNotification from here cannot disturb this loop.
    for (auto* api : listeners)
        api->DoServerRemoved(this);
}

void TqelWSComponent::FreeNotification(TqelWSAPI* aAPI)
{
    std::lock_guard l(FReceiversLock);
    // A repeated registration is ignored, so each listener gets a single DoServerRemoved.
    if (aAPI && std::find(FFreeNotifications.begin(), FFreeNotifications.end(), aAPI) == FFreeNotifications.end())
        FFreeNotifications.push_back(aAPI);
}

void TqelWSComponent::RemoveFreeNotification(TqelWSAPI* aAPI)
{
    std::lock_guard l(FReceiversLock);
    std::erase(FFreeNotifications, aAPI);
}

void TqelWSComponent::RegisterAPI(TqelWSAPI* aAPI)
{
    // The notify mode is handed over before the pointer is published, so routing cannot find this
    // API through FAPI earlier. Null detaches the current one.
    if (aAPI)
        aAPI->SetNotifyEvents(NotifyEvents());
    std::lock_guard l(FReceiversLock);
    FAPI = aAPI;
}

void TqelWSComponent::UnRegisterAPI(TqelWSAPI* aAPI)
{
    std::lock_guard l(FReceiversLock);
    // Only the current API can detach itself; a late call from one already replaced leaves its
    // successor in place.
    if (FAPI == aAPI)
        FAPI = nullptr;
}

TqelWSAPI* TqelWSComponent::API() const
{
    std::lock_guard l(FReceiversLock);
    return FAPI;
}

void TqelWSComponent::RegisterProtocol(TqelWSProtocol* aProtocol)
{
    if (!aProtocol)
        return;
    std::lock_guard l(FReceiversLock);
    if (std::find(FProtocolObjects.begin(), FProtocolObjects.end(), aProtocol) == FProtocolObjects.end())
        FProtocolObjects.push_back(aProtocol);
}

void TqelWSComponent::UnRegisterProtocol(TqelWSProtocol* aProtocol)
{
    std::lock_guard l(FReceiversLock);
    std::erase(FProtocolObjects, aProtocol);
}

// Needs a non-null connection. Returns true when the event is settled, false when the component
// should handle it itself.
bool TqelWSComponent::RouteToProtocols(const TqelWSConnectionPtr& aConnection, const TqelWSNotifyCall& aCall,
                                       bool aDisconnect)
{
    std::vector<TqelWSProtocol*> objects;
    {
        std::lock_guard l(FReceiversLock);
        // Iterating over a copy lets a handler register or unregister protocols without
        // invalidating the loop.
        objects = FProtocolObjects;
    }
    const std::string protocol = aConnection->Protocol();
    if (!aDisconnect) {
        // Every matching object gets the event. With no match it is dropped, yet still counts as
        // settled.
        for (auto* object : objects)
            if (object->Matches(protocol))
                aCall(*object);
        return true; // the component's own events never see a connection with a sub-protocol
    }
    // A disconnect goes to the first match only, unlike other events.
    const auto first = std::find_if(objects.begin(), objects.end(), [&](auto* o) { return o->Matches(protocol); });
    if (first != objects.end()) {
        aCall(**first);
        return true;
    }
    // With no direct match, a protocol containing the broker name falls back to the first object
    // that matches that name alone.
    if (platform::core::ContainsText(protocol, kBrokerProtocolName)) {
        const std::string broker(kBrokerProtocolName);
        const auto handler =
            std::find_if(objects.begin(), objects.end(), [&](auto* o) { return o->Matches(broker); });
        if (handler != objects.end()) {
            aCall(**handler);
            return true;
        }
    }
    return false;
}

bool TqelWSComponent::RouteToAPI(TqelWSEventKind aKind, const TqelWSNotifyCall& aCall)
{
    auto* api = API();
    if (!api)
        return false;
    // Outside raw mode the API replaces the component as receiver, and its exceptions reach the
    // caller.
    if (!api->RawMessages()) {
        aCall(*api);
        return true;
    }
    // In raw mode the API sees connects and disconnects in addition to the component. Its
    // exceptions are swallowed so that the component's own event still follows.
    if (aKind == evConnect || aKind == evDisconnect) {
        try {
            aCall(*api);
        } catch (...) {
        }
    }
    return false;
}

void TqelWSComponent::Route(TqelWSEventKind aKind, const TqelWSConnectionPtr& aConnection,
                            const TqelWSNotifyCall& aCall)
{
    if (IsDestroying())
        return;
    // A null connection takes the API path. A disconnect that no protocol object takes skips the
    // API and goes straight to the component.
    if (aConnection && !aConnection->Protocol().empty()) {
        if (RouteToProtocols(aConnection, aCall, aKind == evDisconnect))
            return;
    } else if (RouteToAPI(aKind, aCall)) {
        return;
    }
    aCall(*this);
}

void TqelWSComponent::RouteConnect(const TqelWSConnectionPtr& aConnection)
{
    // The callable takes the common base, so one lambda serves protocol object, API and component.
    // Capturing by reference works because Route calls it before returning.
    Route(evConnect, aConnection, [&](TqelWSComponent_Base& c) { c.DoNotifyConnect(aConnection); });
}

void TqelWSComponent::RouteDisconnect(const TqelWSConnectionPtr& aConnection)
{
    Route(evDisconnect, aConnection, [&](TqelWSComponent_Base& c) { c.DoNotifyDisconnect(aConnection); });
}

void TqelWSComponent::RouteMessage(const TqelWSConnectionPtr& aConnection, const std::string& aText)
{
    // Checked here too, since the raw branch below bypasses Route.
    if (IsDestroying())
        return;
    auto* api = aConnection && aConnection->Protocol().empty() ? API() : nullptr;
    // A raw API receives the text first through its own raw event, then the component gets the
    // ordinary message event.
    if (api && api->RawMessages()) {
        api->DoNotifyRawMessage(aConnection, aText);
        DoNotifyMessage(aConnection, aText);
        return;
    }
    Route(evMessage, aConnection, [&](TqelWSComponent_Base& c) { c.DoNotifyMessage(aConnection, aText); });
}

void TqelWSComponent::RouteBinary(const TqelWSConnectionPtr& aConnection, const std::vector<std::uint8_t>& aData)
{
    Route(evBinary, aConnection, [&](TqelWSComponent_Base& c) { c.DoNotifyBinary(aConnection, aData); });
}

void TqelWSComponent::RouteFragmented(const TqelWSConnectionPtr& aConnection, const std::vector<std::uint8_t>& aData,
                                      TOpcode aOpCode, bool aContinuation)
{
    Route(evFragmented, aConnection,
          [&](TqelWSComponent_Base& c) { c.DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation); });
}

void TqelWSComponent::RouteError(const TqelWSConnectionPtr& aConnection, const std::string& aText)
{
    Route(evError, aConnection, [&](TqelWSComponent_Base& c) { c.DoNotifyError(aConnection, aText); });
}

void TqelWSComponent::RouteException(const TqelWSConnectionPtr& aConnection, const std::string& aText,
                                     std::exception_ptr E)
{
    Route(evException, aConnection, [&](TqelWSComponent_Base& c) { c.DoNotifyException(aConnection, aText, E); });
}

} // namespace qel
