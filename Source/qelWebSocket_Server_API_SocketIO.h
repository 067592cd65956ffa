#pragma once
// The server end of Socket.IO over Engine.IO revision 3 (what socket.io-client 2.x speaks):
// the long-polling transport, the upgrade to WebSocket, pings, and event packets handed to
// subclasses. Each client is a session; the session, not a connection, is what a subclass
// sends to, so the same code serves a client before and after its upgrade.
#include "qelWebSocket_API.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qel {

struct TqelWSSocketIO_Options {
    std::int32_t PingInterval = 25000; // milliseconds
    std::int32_t PingTimeout = 5000;   // milliseconds
};

inline constexpr std::string_view kSocketIOPath = "/socket.io/";
inline constexpr std::string_view kSIDNotFound = "SID not found: ";
// The answer to a client of another Engine.IO revision (status 400).
inline constexpr std::string_view kUnsupportedEngineIO =
    R"json({"code":5,"message":"Unsupported protocol version: this server speaks Engine.IO revision 3 (socket.io-client 2.x)"})json";

// A polling POST body larger than this is refused with 413, as socket.io's default
// maxHttpBufferSize: none of its packets are handled and the session ends.
inline constexpr std::size_t kSocketIOMaxPostBody = 1000000;
// What may wait for a session's next poll. A client that polls takes it all within a round
// trip, so only one that stopped polling comes near: 1000 packets hold many bursts of presence
// notices and ICE candidates, 16 MB sixteen packets of the largest default size. Past either
// bound the session ends rather than grow.
inline constexpr std::size_t kSocketIOMaxQueuedPackets = 1000;
inline constexpr std::size_t kSocketIOMaxQueuedBytes = 16000000;
// The default of MaxPacketSize, matching the POST bound.
inline constexpr std::size_t kSocketIODefaultMaxPacketSize = 1000000;
// Error texts of a session ended for what its client did, each filled with two numbers.
inline constexpr std::string_view kSocketIOPacketTooLarge = "Socket.IO packet too large (%zu bytes, limit %zu)";
inline constexpr std::string_view kEngineIOPayloadTooLarge = "Engine.IO payload too large (%zu bytes, limit %zu)";
// The same for a body sent without a length (chunked), cut off at the limit; one number.
inline constexpr std::string_view kEngineIOPayloadOverLimit = "Engine.IO payload too large (over the limit of %zu bytes)";
inline constexpr std::string_view kSocketIOQueueFull =
    "Socket.IO client not polling: more than %zu packets or %zu bytes waiting";
// A WebSocket client silent for PingInterval + PingTimeout (the reason Engine.IO itself gives).
inline constexpr std::string_view kEngineIOPingTimeout = "ping timeout";
// The answer (status 403), followed by the origin, to a poll from a page whose origin is not allowed.
inline constexpr std::string_view kSocketIOOriginRefused = "Origin not allowed: ";

class TqelWSServer_API_SocketIO;

// One Engine.IO session: its id, where it stands in the upgrade, and the packets waiting for
// the next poll while it has no WebSocket.
class TqelSocketIOSession {
public:
    TqelSocketIOSession(std::string aSid, std::string aQuery);

    // The id given to the client; for a client that came straight over WebSocket, one of our own.
    const std::string& Sid() const { return FSid; }
    // The query text of the request that opened the session.
    const std::string& Query() const { return FQuery; }
    // The WebSocket the session has moved to (or is probing with); nullptr on polling.
    TqelWSConnectionPtr Connection() const;
    bool Upgraded() const;
    bool Ended() const;
    // Packets waiting for the next poll.
    std::size_t Queued() const;
    // More was sent than may wait for a poll (kSocketIOMaxQueuedPackets, kSocketIOMaxQueuedBytes);
    // nothing more is taken and the session is ending.
    bool Overflowed() const;
    // GET polls being held open for this session (by a thread or parked on a loop).
    std::int32_t PollsWaiting() const;

    // One packet to the client: over the WebSocket once upgraded, otherwise kept for the next
    // poll; false when not taken (the session ended, or its queue is full: see Overflowed).
    bool Send(const std::string& aPacket);

    // The record a subclass keeps for the client.
    std::shared_ptr<TqelWSServerApiData> ApiData() const;
    void SetApiData(std::shared_ptr<TqelWSServerApiData> aValue);

private:
    friend class TqelWSServer_API_SocketIO;
    friend class TqelSocketIOParkedPoll;
    using Clock = std::chrono::steady_clock;

    // A WebSocket asks to carry the session.
    void Join(const TqelWSConnectionPtr& aSocket, bool aUpgraded);
    // The probe succeeded: polls no longer wait.
    void BeginProbe();
    // The client switched: what waits goes out over the WebSocket.
    void Upgrade();
    // The WebSocket went away; true when the session ends with it (it had upgraded).
    bool Leave(const TqelWSConnection* aSocket);
    // Marks the session over; false when it already was.
    bool End();
    // A GET poll: waits until a packet is queued, the session changes, aGiveUp() holds or
    // aWait passes; returns the payload to answer with.
    std::string Poll(std::chrono::milliseconds aWait, const std::function<bool()>& aGiveUp);
    // A GET poll held without a thread: aWake runs (under the session's lock) whenever the poll
    // may have its answer; TryPoll gives it then, or with aLast in any case. Unpark drops a poll
    // never answered.
    std::uint64_t Park(std::function<void()> aWake);
    std::optional<std::string> TryPoll(std::uint64_t aId, bool aLast);
    void Unpark(std::uint64_t aId);
    // The server stops: held polls are answered now.
    void ReleasePolls();
    void Touch();
    // A packet came from the client, over either transport.
    void Heard();
    // No WebSocket, no poll waiting, and none for longer than aIdle.
    bool Expired(std::chrono::milliseconds aIdle) const;
    // Has a WebSocket, and nothing heard from the client over either transport for longer than
    // aIdle: a client that vanished without closing its socket, upgraded or in mid-probe.
    bool Silent(std::chrono::milliseconds aIdle) const;
    // Under FLock.
    bool PollReady() const;
    std::string TakePollAnswer();
    void Changed();
    std::int32_t PollsHeld() const { return FPollsWaiting + static_cast<std::int32_t>(FParked.size()); }

    const std::string FSid;
    const std::string FQuery;
    // Re-entrant: a write under it may raise an event whose handler sends to the same session.
    mutable std::recursive_mutex FLock;
    std::condition_variable_any FChanged;
    std::deque<std::string> FQueue;
    std::size_t FQueuedBytes = 0;
    bool FOverflowed = false;
    std::weak_ptr<TqelWSConnection> FSocket;
    bool FProbing = false;
    bool FUpgraded = false;
    bool FEnded = false;
    std::int32_t FPollsWaiting = 0;
    std::map<std::uint64_t, std::function<void()>> FParked; // polls parked on loops, by id
    std::uint64_t FNextParked = 1;
    bool FPollsReleased = false;
    Clock::time_point FLastPoll = Clock::now();
    Clock::time_point FLastHeard = Clock::now();
    std::shared_ptr<TqelWSServerApiData> FApiData;
};

using TqelSocketIOSessionPtr = std::shared_ptr<TqelSocketIOSession>;

// aConnection is the client's session; its Connection() is the WebSocket when it has one.
using TqelWSOnServerSocketIOJSONMessage =
    std::function<void(void* Sender, const TqelSocketIOSessionPtr& aConnection, const std::string& aHeader,
                       const std::string& aJSON, const std::string& aRawMessage)>;

class TqelWSServer_API_SocketIO : public TqelWSAPI_server {
public:
    TqelWSServer_API_SocketIO();
    ~TqelWSServer_API_SocketIO() override;

    TqelWSSocketIO_Options& SocketIO() { return FSocketIO; }
    void SetSocketIO(const TqelWSSocketIO_Options& aValue) { FSocketIO = aValue; }
    void SetOnSocketIOJSONMessage(TqelWSOnServerSocketIOJSONMessage aValue)
    {
        FOnSocketIOJSONMessage = std::move(aValue);
    }
    // The largest packet, in bytes, a client may send over either transport. A larger one is not
    // handled: its session ends with kSocketIOPacketTooLarge (a WebSocket is closed with 1009, a
    // POST answered 413). A POST body may hold the larger of this and kSocketIOMaxPostBody.
    std::size_t MaxPacketSize() const { return FMaxPacketSize.load(); }
    void SetMaxPacketSize(std::size_t aValue) { FMaxPacketSize.store(aValue); }
    // The origins whose pages may use this API: comma-separated patterns as in
    // SecurityOptions.OriginsAllowed ("*" any run of characters, "?" one, letters without case).
    // A poll, post or WebSocket upgrade whose Origin matches none is answered 403; one without an
    // Origin (a client that is no browser page) passes. Empty, the default: every origin passes.
    std::string OriginsAllowed() const;
    void SetOriginsAllowed(const std::string& aValue);
    // True when a request with this Origin (empty: none) may use the API.
    bool OriginAllowed(const std::string& aOrigin) const;
    bool DoAcceptConnection(const TqelHTTPRequest& aRequest) override;

    // A live session by id, compared without case; nullptr when none.
    TqelSocketIOSessionPtr FindSession(const std::string& aSid) const;
    // The session a WebSocket carries; nullptr when none.
    TqelSocketIOSessionPtr SessionOf(const TqelWSConnection* aConnection) const;
    // Live sessions opened by polling.
    std::size_t SessionCount() const;

    // One packet over whichever transport the session has; a session whose queue overflows ends.
    void Send(const TqelSocketIOSessionPtr& aSession, const std::string& aPacket);
    // One packet to the session a WebSocket carries, or straight on the WebSocket when it has none.
    void Send(TqelWSConnection* aConnection, const std::string& aPacket);
    // Answers an acknowledged event: "43" + ack id + JSON array.
    void SendAck(const TqelSocketIOSessionPtr& aSession, const std::string& aAckId, const std::string& aJSONArray);

    // The ack id of an event header ("42" or "42/nsp," then digits); empty when it asks for none.
    static std::string AckId(std::string_view aHeader);
    // The Engine.IO open packet: "0" and the handshake JSON. A client that came by polling may
    // upgrade to WebSocket; one already on WebSocket has nothing to upgrade to.
    static std::string OpenPacket(const std::string& aSid, bool aMayUpgrade, std::int32_t aPingInterval,
                                  std::int32_t aPingTimeout);
    // The first poll's answer: the open packet and the connect packet of the default namespace.
    static std::string HandshakeBody(const std::string& aSid, std::int32_t aPingInterval, std::int32_t aPingTimeout);

protected:
    // Detaches from the server, stops the session reaper and waits for the requests in hand.
    // The most derived class calls it from its destructor, before its overrides and members
    // go away under the reaper's thread; later calls do nothing.
    void Shutdown();

    bool DoProcessHTTPRequest(const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse) override;
    // A polling POST is refused at its head when it announces more than it may hold, and its
    // session ends as for a body found too large.
    std::optional<std::uint64_t> DoMaxRequestBody(const TqelHTTPRequest& aHead) const override;
    void DoRequestBodyRefused(const TqelHTTPRequest& aHead, std::int64_t aAnnounced, std::uint64_t aLimit,
                              TqelHTTPResponse& aResponse) override;
    void DoEventConnect(TqelWSConnection* aConnection) override;
    void DoEventDisconnect(TqelWSConnection* aConnection, std::int32_t aCode) override;
    void DoEventMessage(TqelWSConnection* aConnection, const std::string& aText) override;

    // Splits an event packet at its first "[" and passes it on; one without "[" is dropped.
    virtual void DoSocketIOMessage(const TqelSocketIOSessionPtr& aConnection, const std::string& aText);
    // Fires OnSocketIOJSONMessage.
    virtual void DoSocketIOJSONMessage(const TqelSocketIOSessionPtr& aConnection, const std::string& aHeader,
                                       const std::string& aJSON, const std::string& aRawMessage);
    // One Engine.IO packet of a session, whichever transport brought it; where events run.
    virtual void DoEngineIOPacket(const TqelSocketIOSessionPtr& aSession, const std::string& aPacket,
                                  TqelWSConnection* aSocket);
    // A session began (handshake poll, or a WebSocket without a session id, which has had the
    // open and connect packets) or ended (its WebSocket closed, it sent a close packet, or its
    // polls stopped); both where events run.
    virtual void DoSessionStarted(const TqelSocketIOSessionPtr&) {}
    virtual void DoSessionEnded(const TqelSocketIOSessionPtr&) {}
    // A session is ended for what its client did (aText says what); where events run, just
    // before DoSessionEnded. Fires the error event with the session's WebSocket, if any.
    virtual void DoSessionError(const TqelSocketIOSessionPtr& aSession, const std::string& aText);

    // Runs aWork where the API's events run (NotifyEvents).
    void RunWhereEventsRun(std::function<void()> aWork);

private:
    void Handshake(const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse);
    void Upload(const TqelSocketIOSessionPtr& aSession, const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse);
    // The most a polling POST body may hold: the larger of kSocketIOMaxPostBody and MaxPacketSize.
    std::size_t PostBodyLimit() const;
    // The error text when a POST body or one of its packets is over its bound; empty when none is.
    std::string OversizedUpload(const std::string& aBody, const std::vector<std::string>& aPackets) const;
    void Poll(const TqelSocketIOSessionPtr& aSession, const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse);
    TqelSocketIOSessionPtr Bind(TqelWSConnection* aConnection);
    // Ends a session (DoSessionError first when aError is given, then DoSessionEnded); false when
    // it had ended already.
    bool EndSession(const TqelSocketIOSessionPtr& aSession, bool aWhereEventsRun, const std::string& aError = {});
    // Ends a session with an error, and closes its WebSocket, if any, with aCloseCode.
    void Refuse(const TqelSocketIOSessionPtr& aSession, const std::string& aError, std::uint32_t aCloseCode,
                bool aWhereEventsRun);
    void StartReaper();
    void Reap();
    std::chrono::milliseconds IdleLimit() const;

    TqelWSSocketIO_Options FSocketIO;
    TqelWSOnServerSocketIOJSONMessage FOnSocketIOJSONMessage;
    std::atomic<std::size_t> FMaxPacketSize{kSocketIODefaultMaxPacketSize};
    mutable std::mutex FOriginsLock;
    std::string FOriginsAllowed;

    mutable std::mutex FSessionsLock;
    std::map<std::string, TqelSocketIOSessionPtr> FSessions;                  // by upper-case sid
    std::map<const TqelWSConnection*, TqelSocketIOSessionPtr> FSocketSessions; // by WebSocket

    std::mutex FReaperLock;
    std::condition_variable FReaperWake;
    bool FStopping = false;
    std::thread FReaper;

    std::atomic<bool> FClosing{false};
    std::atomic<bool> FShutDown{false};
    std::atomic<std::int32_t> FRequestsRunning{0};
    // Cleared when the API goes away, so work still queued for the main thread does nothing.
    std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace qel
