#pragma once
// WebSocket component bases: the application's events, then protocols, heartbeat, specifications and extensions.
#include "qelTCP_Classes.h"
#include "qelWebSocket_Classes_Queues.h"
#include "qelWebSocket_HeartBeat.h"
#include "qelWebSocket_Notify.h"
#include "qelWebSocket_Server_Options.h"

#include "platform/core/Guarded.h"

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace qel {

class TqelWSConnection;

using TqelNotifyEvent = std::function<void(void* Sender)>;
using TqelWSConnectEvent = std::function<void(TqelWSConnection* Connection)>;
using TqelWSDisconnectEvent = std::function<void(TqelWSConnection* Connection, std::int32_t Code)>;
using TqelWSMessageEvent = std::function<void(TqelWSConnection* Connection, const std::string& Text)>;
using TqelWSBinaryEvent = std::function<void(TqelWSConnection* Connection, const std::vector<std::uint8_t>& Data)>;
using TqelWSFragmentedEvent = std::function<void(TqelWSConnection* Connection, const std::vector<std::uint8_t>& Data,
                                                 TOpcode OpCode, bool Continuation)>;
using TqelWSErrorEvent = std::function<void(TqelWSConnection* Connection, const std::string& Error)>;
using TqelWSExceptionEvent = std::function<void(TqelWSConnection* Connection, std::exception_ptr E)>;

using TqelWSConnectionPtr = std::shared_ptr<TqelWSConnection>;

// The application's events and their delivery on the thread NotifyEvents names.
class TqelWSComponent_Base : public TqelTCPComponent_Base {
public:
    TqelWSComponent_Base();
    ~TqelWSComponent_Base() override;

    void SetOnConnect(TqelWSConnectEvent aValue) { FOnConnect = std::move(aValue); }
    void SetOnDisconnect(TqelWSDisconnectEvent aValue) { FOnDisconnect = std::move(aValue); }
    void SetOnMessage(TqelWSMessageEvent aValue) { FOnMessage = std::move(aValue); }
    void SetOnBinary(TqelWSBinaryEvent aValue) { FOnBinary = std::move(aValue); }
    void SetOnFragmented(TqelWSFragmentedEvent aValue) { FOnFragmented = std::move(aValue); }
    void SetOnError(TqelWSErrorEvent aValue) { FOnError = std::move(aValue); }
    void SetOnException(TqelWSExceptionEvent aValue) { FOnException = std::move(aValue); }

    // Reports an error for a connection (or none): the error event, then the connection is closed.
    void DoError(const TqelWSConnectionPtr& aConnection, const std::string& aText);
    // Reports an exception: the exception event when assigned, then the connection is closed.
    void DoException(const TqelWSConnectionPtr& aConnection, const std::string& aText, std::exception_ptr E);

    // Entry points for a connection's events. A server first offers them to its protocol
    // handlers and its API; the base delivers them itself (DoNotify...).
    virtual void RouteConnect(const TqelWSConnectionPtr& aConnection);
    virtual void RouteDisconnect(const TqelWSConnectionPtr& aConnection);
    virtual void RouteMessage(const TqelWSConnectionPtr& aConnection, const std::string& aText);
    virtual void RouteBinary(const TqelWSConnectionPtr& aConnection, const std::vector<std::uint8_t>& aData);
    virtual void RouteFragmented(const TqelWSConnectionPtr& aConnection, const std::vector<std::uint8_t>& aData,
                                 TOpcode aOpCode, bool aContinuation);
    virtual void RouteError(const TqelWSConnectionPtr& aConnection, const std::string& aText);
    virtual void RouteException(const TqelWSConnectionPtr& aConnection, const std::string& aText,
                                std::exception_ptr E);

    // The component's own delivery of each kind, on the thread NotifyEvents names.
    virtual void DoNotifyConnect(const TqelWSConnectionPtr& aConnection);
    virtual void DoNotifyDisconnect(const TqelWSConnectionPtr& aConnection);
    virtual void DoNotifyMessage(const TqelWSConnectionPtr& aConnection, const std::string& aText);
    virtual void DoNotifyBinary(const TqelWSConnectionPtr& aConnection, const std::vector<std::uint8_t>& aData);
    virtual void DoNotifyFragmented(const TqelWSConnectionPtr& aConnection, const std::vector<std::uint8_t>& aData,
                                    TOpcode aOpCode, bool aContinuation);
    virtual void DoNotifyError(const TqelWSConnectionPtr& aConnection, const std::string& aText);
    virtual void DoNotifyException(const TqelWSConnectionPtr& aConnection, const std::string& aText,
                                   std::exception_ptr E);

    // Releases a connection object once no event needs it any more.
    virtual void DoFreeConnection(const TqelWSConnectionPtr& aConnection);

    // While on, messages, binaries and fragments are held; switching it off delivers them, in
    // that order, on the calling thread.
    bool QueueMessages() const { return FQueueMessages.load(); }
    void SetQueueMessages(bool aValue);
    // Drops every held event undelivered.
    void QueueClear();

    // Events waiting for the main thread (neAsynchronous, neSynchronous), and their payload
    // bytes; the bounds are kMaxPendingEvents and kMaxPendingEventBytes unless set (0 keeps one).
    std::size_t PendingEvents();
    std::size_t PendingEventBytes();
    void SetPendingEventBounds(std::size_t aCount, std::size_t aBytes);

protected:
    // Calling the application's handlers.
    virtual void DoEventConnect(TqelWSConnection* aConnection);
    virtual void DoEventDisconnect(TqelWSConnection* aConnection, std::int32_t aCode);
    virtual void DoEventMessage(TqelWSConnection* aConnection, const std::string& aText);
    virtual void DoEventBinary(TqelWSConnection* aConnection, const std::vector<std::uint8_t>& aData);
    virtual void DoEventFragmented(TqelWSConnection* aConnection, const std::vector<std::uint8_t>& aData,
                                   TOpcode aOpCode, bool aContinuation);
    virtual void DoEventError(TqelWSConnection* aConnection, const std::string& aText);
    virtual void DoEventException(TqelWSConnection* aConnection, const std::string& aText, std::exception_ptr E);

    // Closes a connection from the server side without a closing handshake.
    virtual void DoCloseConnection(const TqelWSConnectionPtr& aConnection);

    TqelWSConnectEvent FOnConnect;
    TqelWSDisconnectEvent FOnDisconnect;
    TqelWSMessageEvent FOnMessage;
    TqelWSBinaryEvent FOnBinary;
    TqelWSFragmentedEvent FOnFragmented;
    TqelWSErrorEvent FOnError;
    TqelWSExceptionEvent FOnException;

private:
    // No events for internal connections, nor while the component goes away.
    bool MayDeliver(const TqelWSConnectionPtr& aConnection) const;
    // Appends a carrier to the notify list and has the main thread drain it (queued or waited
    // for) as NotifyEvents says.
    void Dispatch(TqelWSNotifyObjectPtr aCarrier);
    // Off the main thread: appends once the list is within its bounds; false when the component
    // went away meanwhile (the event is dropped).
    bool AddWhenRoom(TqelWSObjectList& aList, TqelWSNotifyObjectPtr& aCarrier);
    // On an event loop, which never waits: appends at once and pauses the connection's input
    // instead, until the list has room again and, under neSynchronous, until the event has run.
    void AddFromLoop(TqelWSObjectList& aList, TqelWSNotifyObjectPtr aCarrier, bool aSynchronous);
    bool BelowLowWater(const TqelWSObjectList& aList) const;
    // A handler failed on an event that held its connection until it had run: the connection
    // hears of it and closes, as when its own thread waits for the handler.
    void HandlerFailed(TqelWSNotifyObject& aCarrier, std::exception_ptr E);
    // Queues a drain to the main thread unless one is queued and has not started yet.
    void RequestDrain();
    void Drain();
    void RunCarrier(TqelWSNotifyObject& aCarrier);
    std::shared_ptr<TqelWSObjectList> NotifyList();
    void DeliverHeld();

    std::mutex FNotifyListLock; // guards creating FNotifyList
    // Every kind in one list, so a connection's events run in the order they were raised.
    std::shared_ptr<TqelWSObjectList> FNotifyList;
    // Set while a drain is queued to the main thread and has not started, so a burst queues one.
    std::shared_ptr<std::atomic<bool>> FDrainQueued = std::make_shared<std::atomic<bool>>(false);
    // Producers waiting for room; a drain wakes them only when there are some.
    std::atomic<int> FBlockedProducers{0};
    std::atomic<std::size_t> FMaxPendingEvents{kMaxPendingEvents};
    std::atomic<std::size_t> FMaxPendingEventBytes{kMaxPendingEventBytes};
    // Held by QueueMessages: messages, binaries, fragments.
    std::array<TqelWSObjectList, 3> FHeld;
    std::atomic<bool> FQueueMessages{false};
    std::atomic<bool> FProcessingHeld{false};
    // Cleared when the component goes away, so drains still queued for the main thread do nothing.
    std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
};

class TqelWSAPI;
class TqelWSProtocol;

// The name of the library's broker sub-protocol, whose handler takes the disconnects of
// connections that name it when no other handler matches.
inline constexpr std::string_view kBrokerProtocolName = "qel.broker";

class TqelWSComponent : public TqelWSComponent_Base {
public:
    // Tells the APIs that asked for it that this component is going away.
    ~TqelWSComponent() override;

    // One API at most; the last registration wins. The API takes the component's NotifyEvents.
    void RegisterAPI(TqelWSAPI* aAPI);
    void UnRegisterAPI(TqelWSAPI* aAPI);
    TqelWSAPI* API() const;
    // Sub-protocol objects in registration order; the caller keeps them alive while registered.
    void RegisterProtocol(TqelWSProtocol* aProtocol);
    void UnRegisterProtocol(TqelWSProtocol* aProtocol);
    // APIs to tell when this component is destroyed (DoServerRemoved).
    void FreeNotification(TqelWSAPI* aAPI);
    void RemoveFreeNotification(TqelWSAPI* aAPI);

    // Events of a connection with a sub-protocol go to the matching protocol objects; others go
    // to the API when one is registered; the rest to the component's own delivery.
    void RouteConnect(const TqelWSConnectionPtr& aConnection) override;
    void RouteDisconnect(const TqelWSConnectionPtr& aConnection) override;
    void RouteMessage(const TqelWSConnectionPtr& aConnection, const std::string& aText) override;
    void RouteBinary(const TqelWSConnectionPtr& aConnection, const std::vector<std::uint8_t>& aData) override;
    void RouteFragmented(const TqelWSConnectionPtr& aConnection, const std::vector<std::uint8_t>& aData,
                         TOpcode aOpCode, bool aContinuation) override;
    void RouteError(const TqelWSConnectionPtr& aConnection, const std::string& aText) override;
    void RouteException(const TqelWSConnectionPtr& aConnection, const std::string& aText,
                        std::exception_ptr E) override;

    TqelWSHeartBeat_Options& HeartBeat() { return FHeartBeat; }
    void SetHeartBeat(const TqelWSHeartBeat_Options& aValue) { FHeartBeat = aValue; }
    TqelWSSpecifications& Specifications() { return FSpecifications; }
    void SetSpecifications(const TqelWSSpecifications& aValue) { FSpecifications = aValue; }
    TqelWSExtensions& Extensions() { return FExtensions; }
    void SetExtensions(const TqelWSExtensions& aValue) { FExtensions.Assign(aValue); }

protected:
    TqelWSHeartBeat_Options FHeartBeat;
    TqelWSSpecifications FSpecifications;
    TqelWSExtensions FExtensions;

private:
    // How an event of one kind reaches a receiver's own delivery.
    using TqelWSNotifyCall = std::function<void(TqelWSComponent_Base&)>;
    // Rules for a connection with a sub-protocol; true when the event was taken.
    bool RouteToProtocols(const TqelWSConnectionPtr& aConnection, const TqelWSNotifyCall& aCall, bool aDisconnect);
    // Rules for an API; true when the component's own delivery must not follow.
    bool RouteToAPI(TqelWSEventKind aKind, const TqelWSNotifyCall& aCall);
    void Route(TqelWSEventKind aKind, const TqelWSConnectionPtr& aConnection, const TqelWSNotifyCall& aCall);

    mutable std::mutex FReceiversLock;
    TqelWSAPI* FAPI = nullptr;
    std::vector<TqelWSProtocol*> FProtocolObjects;
    std::vector<TqelWSAPI*> FFreeNotifications;
};

// ---- Connections --------------------------------------------------------------------------

class TqelWSConnection;
using TqelWSConnectionUpdateEvent = std::function<void(TqelWSConnection* Connection, std::int32_t aType)>;
using TqelWSHandshakeEvent = std::function<void(TqelWSConnection* Connection, std::vector<std::string>& Headers)>;
using TqelWSSubscriptionEvent = std::function<void(TqelWSConnection* Connection, const std::string& Subscription)>;

// One sent ping waiting for its pong.
struct TqelPing {
    std::string Text;
    TqelDateTime Date;
};
// Unanswered pings a connection remembers at most.
inline constexpr std::size_t kMaxPendingPings = 64;

// The WebSocket connection: negotiated state, queues, subscriptions and the write interface.
class TqelWSConnection : public TqelTCPConnection {
public:
    TqelWSConnection();
    ~TqelWSConnection() override;

    TqelWSExtensions& Extensions() { return FExtensions; }
    const TqelWSExtensions& Extensions() const { return FExtensions; }
    virtual void SetExtensions(const TqelWSExtensions& aValue) { FExtensions.Assign(aValue); }
    const TqelWSQueueOptions& QueueOptions() const { return FQueueOptions; }
    void SetQueueOptions(const TqelWSQueueOptions& aValue) { FQueueOptions = aValue; }
    std::uint32_t CloseCode() const { return FCloseCode.load(); }
    void SetCloseCode(std::uint32_t aValue) { FCloseCode = aValue; }
    std::string CloseReason() const { return FCloseReason.Get(); }
    void SetCloseReason(const std::string& aValue) { FCloseReason.Set(aValue); }
    std::string MsgError() const { return FMsgError.Get(); }
    void SetMsgError(const std::string& aValue) { FMsgError.Set(aValue); }
    TwsSpecification Specification() const { return FSpecification.load(); }
    void SetSpecification(TwsSpecification aValue) { FSpecification = aValue; }
    bool Masked() const { return FMasked; }
    void SetMasked(bool aValue) { FMasked = aValue; }
    std::string Protocol() const { return FProtocol.Get(); }
    void SetProtocol(const std::string& aValue) { FProtocol.Set(aValue); }
    bool ValidateUTF8() const { return FValidateUTF8; }
    void SetValidateUTF8(bool aValue) { FValidateUTF8 = aValue; }
    bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions; }
    void SetRaiseDisconnectExceptions(bool aValue) { FRaiseDisconnectExceptions = aValue; }
    TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages; }
    void SetFragmentedMessages(TwsFragmentedMessages aValue) { FFragmentedMessages = aValue; }
    bool CleanDisconnect() const { return FCleanDisconnect; }
    void SetCleanDisconnect(bool aValue) { FCleanDisconnect = aValue; }
    std::string URL() { return GetURL(); }
    void* ApiData() const { return FApiData.load(); }
    void SetApiData(void* aValue) { FApiData = aValue; }

    // Setting it true the first time discards every queued outgoing item.
    bool Disconnected() const { return FDisconnected.load(); }
    void SetDisconnected(bool aValue);
    bool Enabled() const { return FEnabled.load(); }
    void SetEnabled(bool aValue) { FEnabled = aValue; }
    bool NotifyConnection() const { return FNotifyConnection; }
    void SetNotifyConnection(bool aValue) { FNotifyConnection = aValue; }
    bool NotifyDisconnection() const { return FNotifyDisconnection; }
    void SetNotifyDisconnection(bool aValue) { FNotifyDisconnection = aValue; }

    TqelDateTime LastPing() const;
    TqelDateTime FirstPing() const;
    TqelDateTime LastPong() const;
    void SetLastPong(TqelDateTime aValue);
    // The heartbeat's view of the three times, read together.
    THeartBeatTimes HeartBeatTimes() const;
    // The peer answered: its next unanswered ping starts a new series.
    void ClearFirstPing();
    std::string Pong() const { return FPong.Get(); }
    void SetPong(const std::string& aValue) { FPong.Set(aValue); }
    // Pings sent and not yet answered, oldest first.
    std::vector<TqelPing> PendingPings() const;
    // Removes the pings up to and including the one carrying aText; false when none matches.
    bool MatchPong(const std::string& aText);

    std::vector<std::string>& HeadersResponse() { return FHeadersResponse; }

    // Channels.
    void DoSubscribe(const std::string& aChannels);
    void DoUnSubscribe(const std::string& aChannels);
    bool Subscribed(const std::string& aChannel);
    std::vector<std::string> Subscriptions();
    std::string LastSubscription() const { return FLastSubscription.Get(); }
    void SetLastSubscription(const std::string& aValue) { FLastSubscription.Set(aValue); }
    std::string LastUnSubscription() const { return FLastUnSubscription.Get(); }
    void SetLastUnSubscription(const std::string& aValue) { FLastUnSubscription.Set(aValue); }

    // Writes: queued when the matching queue level is set, otherwise sent now.
    void WriteData(const std::string& aText, std::uint32_t aSize = 0, TwsStreaming aStreaming = stmNone);
    void WriteData(const std::vector<std::uint8_t>& aStream, std::uint32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone);
    std::string WriteAndWaitData(const std::string& aText, std::int32_t aTimeOut);
    void Ping(const std::string& aText);
    bool Ping(const std::string& aText, std::int32_t aTimeOut);
    virtual void Close() = 0;
    virtual void Close(std::uint32_t aCloseCode) = 0;
    virtual void Disconnect() = 0;
    virtual void Disconnect(std::uint32_t aCloseCode) = 0;

    // Sends what the queues hold, level 0 first; only when established.
    void DoFlushQueues();
    bool HasQueuedItems();

    void SetOnUpdate(TqelWSConnectionUpdateEvent aValue) { FOnUpdate = std::move(aValue); }
    void SetOnMessage(TqelWSMessageEvent aValue) { FOnMessage = std::move(aValue); }
    void SetOnBinary(TqelWSBinaryEvent aValue) { FOnBinary = std::move(aValue); }
    void SetOnFragmented(TqelWSFragmentedEvent aValue) { FOnFragmented = std::move(aValue); }
    void SetOnHandshake(TqelWSHandshakeEvent aValue) { FOnHandshake = std::move(aValue); }
    void SetOnSubscription(TqelWSSubscriptionEvent aValue) { FOnSubscription = std::move(aValue); }
    void SetOnUnSubscription(TqelWSSubscriptionEvent aValue) { FOnUnSubscription = std::move(aValue); }

protected:
    virtual std::string GetURL() { return FURL; }
    virtual void DoWriteClose(std::uint32_t aCloseCode) = 0;
    virtual void DoQueuePing(const std::string& aText);
    virtual void DoPing(const std::string& aText) = 0;
    virtual void DoWriteData(const std::string& aText, std::uint32_t aSize, TwsStreaming aStreaming) = 0;
    virtual void DoWriteData(const std::vector<std::uint8_t>& aStream, std::uint32_t aSize,
                             TwsStreaming aStreaming) = 0;
    // A queued item makes the connection's thread come round to flush it.
    virtual void DoWakeReader() {}

public:
    // Takes no more input from the peer while the result lives (none: this connection cannot
    // pause); what was read already stays buffered for when it resumes.
    virtual std::shared_ptr<void> HoldInput() { return nullptr; }
    virtual bool InputHeld() const { return false; }

protected:
    // Records a ping about to be sent.
    void RecordPing(const std::string& aText, bool aAwaitPong);

    TqelQueueList& QueueLevel(TwsQueueMsgLevels aLevel);
    void FreeQueues();

    std::string FURL;
    std::atomic<bool> FDoDisconnect{false};
    TqelWSConnectionUpdateEvent FOnUpdate;
    TqelWSMessageEvent FOnMessage;
    TqelWSBinaryEvent FOnBinary;
    TqelWSFragmentedEvent FOnFragmented;
    TqelWSHandshakeEvent FOnHandshake;
    TqelWSSubscriptionEvent FOnSubscription, FOnUnSubscription;

private:
    void Enqueue(std::unique_ptr<TqelQueueObject> aItem, TwsQueueMsgLevels aLevel);

    TqelWSExtensions FExtensions;
    TqelWSQueueOptions FQueueOptions;
    std::unique_ptr<TqelQueueList> FQueueLevel0, FQueueLevel1, FQueueLevel2;
    std::mutex FQueueCreateLock; // guards creating the three lists on first use
    std::atomic<std::uint32_t> FCloseCode{0};
    std::atomic<TwsSpecification> FSpecification{spRFC6455};
    bool FMasked = false;
    bool FValidateUTF8 = false;
    bool FRaiseDisconnectExceptions = true;
    TwsFragmentedMessages FFragmentedMessages = frgOnlyBuffer;
    bool FCleanDisconnect = true;
    std::atomic<void*> FApiData{nullptr};
    std::vector<std::string> FSubscriptions; // guarded by lock 0
    std::atomic<bool> FDisconnected{false};
    std::atomic<bool> FEnabled{false};
    bool FNotifyConnection = true;
    bool FNotifyDisconnection = true;
    std::vector<std::string> FHeadersResponse;

    platform::core::Guarded<std::string> FCloseReason, FMsgError, FProtocol, FLastSubscription, FLastUnSubscription;
    platform::core::Awaited<std::string> FPong;
    mutable std::mutex FStateLock; // the ping times and the ping list
    TqelDateTime FLastPing{}, FLastPong{}, FFirstPing{};
    std::list<TqelPing> FQueuePingList;
};

// Declares the socket operations the platform-bound connection implements.
class TqelWSConnection_Abstract : public TqelWSConnection {
public:
    virtual std::size_t DoReadCount() = 0;
    // Appends at most aCount waiting bytes to aBytes.
    virtual void DoReadBytes(std::vector<std::uint8_t>& aBytes, std::size_t aCount) = 0;
    virtual void DoWriteBytes(std::span<const std::uint8_t> aBytes) = 0;
    // Writes aHead and then aBody with nothing between them.
    virtual void DoWriteBytes(std::span<const std::uint8_t> aHead, std::span<const std::uint8_t> aBody) = 0;
    // The same for bytes the caller gives up: they are queued without a copy where possible.
    virtual void DoWriteOwnedBytes(std::vector<std::uint8_t>&& aBytes) { DoWriteBytes(aBytes); }
    virtual void DoWriteLine(const std::string& aText) = 0;
    virtual void DoWriteBufferOpen() = 0;
    virtual void DoWriteBufferFlush() = 0;
    virtual void DoWriteBufferClose() = 0;
    // Waits up to the time-out for more bytes; true when some arrived.
    virtual bool DoWaitForData(std::chrono::milliseconds) { return false; }
};

} // namespace qel
