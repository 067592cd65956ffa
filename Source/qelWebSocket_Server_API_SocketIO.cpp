/*
 * Carries Socket.IO sessions over HTTP polling and WebSocket, and moves a session from the first
 * to the second without losing packet order. A request or socket is matched to its session by sid,
 * its packets go through DoEngineIOPacket, and "42" events go on to DoSocketIOJSONMessage.
 * Outgoing packets wait in the session's queue until a poll takes them or, once upgraded, are
 * written straight to the socket. A reaper thread ends sessions whose client went quiet. Session
 * state is guarded by the session's own lock and the two session maps by FSessionsLock, which is
 * taken first when both are needed.
 */
#include "qelWebSocket_Server_API_SocketIO.h"

#include "qelEngineIO_Payload.h"
#include "qelWebSocket_Frame.h"

#include "platform/core/Guid.h"
#include "platform/core/PassEnd.h"
#include "platform/core/TextMatch.h"
#include "platform/gui/MainThreadDispatcher.h"
#include "platform/http/UrlCoding.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

namespace qel {

using namespace std::chrono_literals;

namespace {

// A packet for a WebSocket that is going away is dropped: its own thread reports why, and its
// end ends the session. Throwing here would fail the sender's event instead (a relay of
// another client), and that event would be delivered again and again.
void WriteQuietly(TqelWSConnection& aSocket, const std::string& aPacket)
{
    try {
        aSocket.WriteData(aPacket);
    } catch (const std::exception&) {
    }
}

// The Engine.IO revision served here.
constexpr std::string_view kEngineIORevision = "3";
// Answer to a poll with nothing to send: one no-op packet.
constexpr std::string_view kNoopPayload = "1:6";
// Answer to a poll of a session that ended: one close packet.
constexpr std::string_view kClosePayload = "1:1";
// How often a waiting poll looks at its HTTP connection, so a stopping server is not held up.
constexpr auto kPollCheckStep = 100ms;
// RFC 6455 section 7.4.1: the endpoint refuses what the peer asked for.
constexpr std::uint32_t kWSClosePolicyViolation = 1008;

// One of the error texts with its two numbers.
std::string ErrorText(std::string_view aFormat, std::size_t aFirst, std::size_t aSecond)
{
    // The format must be null-terminated, as a literal is, because snprintf reads up to the zero.
    // Text beyond 159 characters is cut, and an argument the format does not use is ignored.
    char text[160];
    std::snprintf(text, sizeof text, aFormat.data(), aFirst, aSecond);
    return text;
}

std::string UpperCase(std::string aText)
{
    // The lambda takes unsigned char because toupper is undefined for negative values, which plain
    // char can hold for bytes above 127.
    std::transform(aText.begin(), aText.end(), aText.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return aText;
}

// The value, as written, of the first query item named aName (exactly); nullopt when none.
std::optional<std::string> QueryValue(std::string_view aQuery, std::string_view aName)
{
    const auto value = platform::http::FindRawParam(aQuery, aName);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// The session id a request names; an empty one names none, as in engine.io.
std::optional<std::string> QuerySid(std::string_view aQuery)
{
    auto sid = QueryValue(aQuery, "sid");
    return sid && !sid->empty() ? sid : std::nullopt;
}

std::string QueryOf(const std::string& aURL)
{
    // The text after the first question mark: "/socket.io/?EIO=3" gives "EIO=3", and a URL without
    // one gives an empty query.
    const auto mark = aURL.find('?');
    return mark == std::string::npos ? std::string() : aURL.substr(mark + 1);
}

std::string NewSid()
{
    // The sid goes to the client as written here, while the session map is keyed by its upper-case
    // form, so lookups ignore case.
    return platform::core::NewGuidText().substr(0, 20);
}

} // namespace

// ---- Sessions -------------------------------------------------------------------------------

TqelSocketIOSession::TqelSocketIOSession(std::string aSid, std::string aQuery)
    : FSid(std::move(aSid)), FQuery(std::move(aQuery))
{
}

TqelWSConnectionPtr TqelSocketIOSession::Connection() const
{
    std::lock_guard l(FLock);
    // The session holds its socket weakly: the result is null for a client on polling and after
    // the socket object is gone. A caller keeps the returned pointer for as long as it uses the
    // socket.
    return FSocket.lock();
}

bool TqelSocketIOSession::Upgraded() const
{
    std::lock_guard l(FLock);
    return FUpgraded;
}

bool TqelSocketIOSession::Ended() const
{
    std::lock_guard l(FLock);
    return FEnded;
}

std::size_t TqelSocketIOSession::Queued() const
{
    std::lock_guard l(FLock);
    return FQueue.size();
}

bool TqelSocketIOSession::Overflowed() const
{
    std::lock_guard l(FLock);
    return FOverflowed;
}

std::int32_t TqelSocketIOSession::PollsWaiting() const
{
    std::lock_guard l(FLock);
    // PollsHeld is called with FLock held, here as in Silent and Expired.
    return PollsHeld();
}

std::shared_ptr<TqelWSServerApiData> TqelSocketIOSession::ApiData() const
{
    std::lock_guard l(FLock);
    return FApiData;
}

void TqelSocketIOSession::SetApiData(std::shared_ptr<TqelWSServerApiData> aValue)
{
    std::lock_guard l(FLock);
    FApiData = std::move(aValue);
}

// Returns false when the session takes nothing more, either because it ended or because its queue
// overflowed, now or earlier. True means queued or handed to the socket, not delivered: an
// upgraded session whose socket is gone drops the packet and still returns true.
bool TqelSocketIOSession::Send(const std::string& aPacket)
{
    std::lock_guard l(FLock);
    if (FEnded || FOverflowed)
        return false;
    if (FUpgraded) {
        // Written under the session's lock so packets keep their order across the upgrade.
        if (auto socket = FSocket.lock())
            WriteQuietly(*socket, aPacket);
        return true;
    }
    // Refused when the count is already at its limit or this packet would push the bytes past
    // theirs; landing exactly on the byte limit is allowed. The flag stays set, so later sends
    // fail too, and the queued packets are discarded since the client could not get a complete
    // sequence any more.
    if (FQueue.size() >= kSocketIOMaxQueuedPackets || FQueuedBytes + aPacket.size() > kSocketIOMaxQueuedBytes) {
        FOverflowed = true;
        FQueue.clear();
        FQueuedBytes = 0;
        // Wakes a held poll, which then answers with the close packet.
        Changed();
        return false;
    }
    FQueue.push_back(aPacket);
    FQueuedBytes += aPacket.size();
    Changed();
    return true;
}

// Attaches a socket. With aUpgraded false the session keeps queueing for polls, and the socket
// carries just the probe exchange until Upgrade is called.
void TqelSocketIOSession::Join(const TqelWSConnectionPtr& aSocket, bool aUpgraded)
{
    std::lock_guard l(FLock);
    FSocket = aSocket;
    FUpgraded = aUpgraded;
    FLastHeard = Clock::now();
}

// Releases a held poll: with an empty queue it answers "1:6", and the client can then finish its
// switch to the socket.
void TqelSocketIOSession::BeginProbe()
{
    std::lock_guard l(FLock);
    FProbing = true;
    Changed();
}

void TqelSocketIOSession::Upgrade()
{
    std::lock_guard l(FLock);
    auto socket = FSocket.lock();
    // A second upgrade packet, or one arriving after the socket or session is gone, changes
    // nothing.
    if (!socket || FUpgraded || FEnded)
        return;
    FUpgraded = true;
    FProbing = false;
    // Flushed while FLock is held, so a concurrent Send waits and its packet lands behind the
    // queued ones on the socket.
    for (const auto& packet : FQueue)
        WriteQuietly(*socket, packet);
    FQueue.clear();
    FQueuedBytes = 0;
    Changed();
}

// Detaches a closed socket and tells the caller whether the session must end with it.
bool TqelSocketIOSession::Leave(const TqelWSConnection* aSocket)
{
    std::lock_guard l(FLock);
    // Another live socket has taken this one's place, so the session stays as it is. An expired
    // pointer is accepted as this socket, since a closing connection may no longer be lockable.
    if (FSocket.lock().get() != aSocket && !FSocket.expired())
        return false;
    FSocket.reset();
    FProbing = false;
    // A probe that failed leaves the client on polling; an upgraded client has nothing else.
    return FUpgraded;
}

// True for the first call alone. EndSession relies on this to raise the end events once, even when
// a close packet, a disconnect and the reaper arrive together.
bool TqelSocketIOSession::End()
{
    std::lock_guard l(FLock);
    if (FEnded)
        return false;
    FEnded = true;
    FQueue.clear();
    FQueuedBytes = 0;
    Changed();
    return true;
}

// Needs FLock held. The conditions other than the queue are states that no later packet would
// resolve, so a poll must not wait on them.
bool TqelSocketIOSession::PollReady() const
{
    // While a probe runs the client wants its poll back at once, so it can switch transports.
    return !FQueue.empty() || FEnded || FOverflowed || FProbing || FUpgraded || FPollsReleased;
}

// Needs FLock held. It drains the queue into one payload and restarts the idle time that Expired
// measures. An ended session gives "1:1", length 1 and packet "1"; an empty queue gives "1:6".
std::string TqelSocketIOSession::TakePollAnswer()
{
    FLastPoll = Clock::now();
    if (FEnded || FOverflowed)
        return std::string(kClosePayload);
    std::vector<std::string> packets(FQueue.begin(), FQueue.end());
    FQueue.clear();
    FQueuedBytes = 0;
    return packets.empty() ? std::string(kNoopPayload) : EncodeEngineIOPayload(packets);
}

// Called with FLock held after a change that may make PollReady true. Blocked polls wake through
// the condition variable and parked ones through their callbacks, which therefore run under this
// lock.
void TqelSocketIOSession::Changed()
{
    FChanged.notify_all();
    for (const auto& [id, wake] : FParked)
        wake();
}

std::string TqelSocketIOSession::Poll(std::chrono::milliseconds aWait, const std::function<bool()>& aGiveUp)
{
    std::unique_lock l(FLock);
    // Counted for the whole wait, so a client with an open poll is not taken for idle by Silent or
    // Expired.
    ++FPollsWaiting;
    const auto until = Clock::now() + aWait;
    // The condition is checked again after each wake, and a wait lasts at most 100 ms, so aGiveUp
    // is asked regularly even when nothing is sent. It runs with FLock held. Running out of time
    // is no error: the answer is then the no-op packet.
    while (!PollReady() && Clock::now() < until && !aGiveUp())
        FChanged.wait_until(l, std::min(until, Clock::now() + kPollCheckStep));
    --FPollsWaiting;
    return TakePollAnswer();
}

// Registers a wake callback and returns the id that TryPoll and Unpark need. Packets queued
// earlier do not trigger it; they are found by the next TryPoll.
std::uint64_t TqelSocketIOSession::Park(std::function<void()> aWake)
{
    std::lock_guard l(FLock);
    const auto id = FNextParked++;
    FParked.emplace(id, std::move(aWake));
    return id;
}

std::optional<std::string> TqelSocketIOSession::TryPoll(std::uint64_t aId, bool aLast)
{
    std::lock_guard l(FLock);
    // Nothing to say yet and time left: the poll stays parked and its callback registered. With
    // aLast true it is answered regardless, with the no-op when the queue is empty.
    if (!PollReady() && !aLast)
        return std::nullopt;
    FParked.erase(aId);
    return TakePollAnswer();
}

void TqelSocketIOSession::Unpark(std::uint64_t aId)
{
    std::lock_guard l(FLock);
    // Harmless for an id that TryPoll has already removed, since erasing an absent key does
    // nothing.
    FParked.erase(aId);
}

void TqelSocketIOSession::ReleasePolls()
{
    std::lock_guard l(FLock);
    // Not reset here, so polls that arrive later also return at once instead of waiting out their
    // interval.
    FPollsReleased = true;
    Changed();
}

void TqelSocketIOSession::Touch()
{
    std::lock_guard l(FLock);
    FLastPoll = Clock::now();
}

void TqelSocketIOSession::Heard()
{
    std::lock_guard l(FLock);
    FLastHeard = Clock::now();
}

bool TqelSocketIOSession::Silent(std::chrono::milliseconds aIdle) const
{
    // Covers sessions with a live socket; Expired covers polling ones without a socket. The later
    // of the two times counts: with a limit of 30 s, a socket quiet for 40 s is kept if a poll was
    // answered 10 s ago.
    std::lock_guard l(FLock);
    // Polls count too: a client on polling with a probe open is heard through its polls.
    return !FEnded && !FSocket.expired() && PollsHeld() == 0 &&
           Clock::now() - std::max(FLastHeard, FLastPoll) > aIdle;
}

bool TqelSocketIOSession::Expired(std::chrono::milliseconds aIdle) const
{
    std::lock_guard l(FLock);
    // An upgraded session is left out because the loss of its socket ends it through
    // DoEventDisconnect.
    return !FEnded && !FUpgraded && PollsHeld() == 0 && FSocket.expired() && Clock::now() - FLastPoll > aIdle;
}

// ---- The API --------------------------------------------------------------------------------

TqelWSServer_API_SocketIO::TqelWSServer_API_SocketIO() = default;

TqelWSServer_API_SocketIO::~TqelWSServer_API_SocketIO()
{
    // A derived class whose overrides handle session events calls Shutdown in its own destructor,
    // because by the time this one runs those overrides are gone. The second call then returns at
    // once.
    Shutdown();
}

void TqelWSServer_API_SocketIO::Shutdown()
{
    // The exchange lets one caller through, even when two threads arrive together.
    if (FShutDown.exchange(true))
        return;
    SetServer(nullptr);
    FClosing = true;
    {
        // The flag changes under the lock the reaper waits with, so the reaper cannot miss the
        // wake between testing the flag and going to sleep.
        std::lock_guard l(FReaperLock);
        FStopping = true;
    }
    FReaperWake.notify_all();
    if (FReaper.joinable())
        FReaper.join();
    {
        std::lock_guard l(FSessionsLock);
        for (const auto& [sid, session] : FSessions)
            session->ReleasePolls();
    }
    // Polls still waiting see FClosing within one check step; parked ones are answered now.
    const auto idle = [this] { return FRequestsRunning.load() == 0; };
    auto& dispatcher = platform::gui::MainDispatcher();
    // There is no overall time limit: one-second rounds repeat until the count of running requests
    // is zero, because those requests still use this object.
    while (!dispatcher.WaitPumping(idle, std::chrono::steady_clock::now() + 1s)) {
    }
    // Work still queued on the dispatcher holds its own share of this flag and does nothing once
    // it is false, so it cannot reach the destroyed object.
    FAlive->store(false);
}

TqelSocketIOSessionPtr TqelWSServer_API_SocketIO::FindSession(const std::string& aSid) const
{
    std::lock_guard l(FSessionsLock);
    // The keys are upper case, so "ab12" and "AB12" find the same session. The returned pointer
    // keeps the session alive even if it is ended meanwhile.
    const auto it = FSessions.find(UpperCase(aSid));
    return it == FSessions.end() ? nullptr : it->second;
}

TqelSocketIOSessionPtr TqelWSServer_API_SocketIO::SessionOf(const TqelWSConnection* aConnection) const
{
    std::lock_guard l(FSessionsLock);
    // The raw pointer serves just as a key and is not followed. DoEventDisconnect removes the
    // entry, before the address could belong to a new connection.
    const auto it = FSocketSessions.find(aConnection);
    return it == FSocketSessions.end() ? nullptr : it->second;
}

std::size_t TqelWSServer_API_SocketIO::SessionCount() const
{
    std::lock_guard l(FSessionsLock);
    return FSessions.size();
}

void TqelWSServer_API_SocketIO::Send(const TqelSocketIOSessionPtr& aSession, const std::string& aPacket)
{
    // A failed send on an overflowed session ends it here. Further failing sends do no harm,
    // because EndSession returns false from the second call on. A session that has merely ended
    // drops the packet silently.
    if (aSession && !aSession->Send(aPacket) && aSession->Overflowed())
        Refuse(aSession, ErrorText(kSocketIOQueueFull, kSocketIOMaxQueuedPackets, kSocketIOMaxQueuedBytes),
               kWSClosePolicyViolation, false);
}

void TqelWSServer_API_SocketIO::Send(TqelWSConnection* aConnection, const std::string& aPacket)
{
    // A socket without a session gets the packet directly, and a null connection is ignored.
    if (auto session = SessionOf(aConnection))
        Send(session, aPacket);
    else if (aConnection)
        WriteQuietly(*aConnection, aPacket);
}

void TqelWSServer_API_SocketIO::SendAck(const TqelSocketIOSessionPtr& aSession, const std::string& aAckId,
                                        const std::string& aJSONArray)
{
    // "4" is an Engine.IO message and "3" a Socket.IO acknowledgement, so id 7 with ["ok"] becomes
    // 437["ok"]. An empty id is not filtered out here.
    Send(aSession, "43" + aAckId + aJSONArray);
}

std::string TqelWSServer_API_SocketIO::AckId(std::string_view aHeader)
{
    // Guards the substr below, which throws when the text is shorter than its start position.
    if (aHeader.size() < 2)
        return {};
    std::string_view rest = aHeader.substr(2);
    // A namespace other than the default one comes first, ended by a comma.
    if (rest.starts_with('/')) {
        const auto comma = rest.find(',');
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // Header "427" gives "7", "42/chat,7" also gives "7", and "42" gives an empty id, meaning that
    // the client asked for no acknowledgement.
    const auto digits = std::find_if(rest.begin(), rest.end(), [](char c) { return c < '0' || c > '9'; });
    return std::string(rest.begin(), digits);
}

std::string TqelWSServer_API_SocketIO::OpenPacket(const std::string& aSid, bool aMayUpgrade,
                                                  std::int32_t aPingInterval, std::int32_t aPingTimeout)
{
    // The sid is inserted without JSON escaping, so it must hold no quotes or backslashes. A
    // result looks like
    // 0{"sid":"S","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":5000}.
    return R"(0{"sid":")" + aSid + R"(","upgrades":)" + (aMayUpgrade ? R"(["websocket"])" : "[]") +
           R"(,"pingInterval":)" + std::to_string(aPingInterval) + R"(,"pingTimeout":)" +
           std::to_string(aPingTimeout) + "}";
}

std::string TqelWSServer_API_SocketIO::HandshakeBody(const std::string& aSid, std::int32_t aPingInterval,
                                                     std::int32_t aPingTimeout)
{
    // The open packet must come first. "40", the Socket.IO connect to the default namespace,
    // follows in the same body, so the client needs no second request for it.
    return EncodeEngineIOPayload({OpenPacket(aSid, true, aPingInterval, aPingTimeout), "40"});
}

// ---- Origins --------------------------------------------------------------------------------

std::string TqelWSServer_API_SocketIO::OriginsAllowed() const
{
    std::lock_guard l(FOriginsLock);
    return FOriginsAllowed;
}

void TqelWSServer_API_SocketIO::SetOriginsAllowed(const std::string& aValue)
{
    std::lock_guard l(FOriginsLock);
    FOriginsAllowed = aValue;
}

bool TqelWSServer_API_SocketIO::OriginAllowed(const std::string& aOrigin) const
{
    const std::string allowed = OriginsAllowed();
    // With no list set, every origin passes. A request without an Origin header passes as well,
    // since browsers send one with cross-site requests while other clients often send none.
    if (allowed.empty() || aOrigin.empty())
        return true;
    const auto patterns = platform::core::SplitStrict(allowed);
    // One matching mask is enough. Works on the copy taken above, so FOriginsLock is not held
    // while matching.
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return platform::core::MatchesMask(aOrigin, p); });
}

bool TqelWSServer_API_SocketIO::DoAcceptConnection(const TqelHTTPRequest& aRequest)
{
    return OriginAllowed(aRequest.Origin);
}

// ---- Polling --------------------------------------------------------------------------------

bool TqelWSServer_API_SocketIO::DoProcessHTTPRequest(const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse)
{
    // False leaves the response untouched and the request to other handling.
    if (aRequest.Document != kSocketIOPath || FClosing)
        return false;
    if (!OriginAllowed(aRequest.Origin)) {
        // Else any site's page could signal as the person who opened it (as for WebSocket, RFC
        // 6455 section 10.2).
        aResponse.Code = 403;
        aResponse.ContentType = "text/plain; charset=UTF-8";
        aResponse.Content = std::string(kSocketIOOriginRefused) + aRequest.Origin;
        return true;
    }
    ++FRequestsRunning;
    // Counts the request out on every way out of this method, including the exception for an
    // unknown sid, and then wakes the dispatcher so that the wait in Shutdown tests its count
    // again.
    struct Done {
        std::atomic<std::int32_t>& Count;
        ~Done()
        {
            --Count;
            platform::gui::MainThreadDispatcher::NotifyChanged();
        }
    } done{FRequestsRunning};
    const auto revision = QueryValue(aRequest.QueryParams, "EIO");
    // A request that names no revision is accepted as the served one.
    if (revision && *revision != kEngineIORevision) {
        aResponse.Code = 400;
        aResponse.ContentType = "application/json";
        aResponse.Content = std::string(kUnsupportedEngineIO);
        return true;
    }
    const auto sid = QuerySid(aRequest.QueryParams);
    aResponse.Code = 200;
    aResponse.ContentType = "text/plain; charset=UTF-8";
    // A request without a sid starts a new session, whatever its method.
    if (!sid) {
        Handshake(aRequest, aResponse);
        return true;
    }
    const auto session = FindSession(*sid);
    if (!session)
        throw TqelWSException(std::string(kSIDNotFound) + *sid);
    // Methods other than POST are treated as polls.
    if (aRequest.Method == "POST")
        Upload(session, aRequest, aResponse);
    else
        Poll(session, aRequest, aResponse);
    return true;
}

void TqelWSServer_API_SocketIO::Handshake(const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse)
{
    auto session = std::make_shared<TqelSocketIOSession>(NewSid(), aRequest.QueryParams);
    {
        std::lock_guard l(FSessionsLock);
        // Stored before DoSessionStarted runs, so a handler can already find the session by its
        // sid.
        FSessions[UpperCase(session->Sid())] = session;
    }
    StartReaper();
    aResponse.Content = HandshakeBody(session->Sid(), FSocketIO.PingInterval, FSocketIO.PingTimeout);
    // The handshake body is complete by now. What a handler sends from here on goes into the queue
    // and reaches the client with its first poll.
    RunWhereEventsRun([this, session] { DoSessionStarted(session); });
}

void TqelWSServer_API_SocketIO::Upload(const TqelSocketIOSessionPtr& aSession, const TqelHTTPRequest& aRequest,
                                       TqelHTTPResponse& aResponse)
{
    // An upload counts as a sign of life, so a client that posts between two polls does not
    // expire.
    aSession->Touch();
    // The body's size first, so an oversized one is not even decoded; then its packets'.
    std::vector<std::string> packets;
    // The packet list is still empty here, so this call measures the body alone; the second call,
    // after decoding, measures the packets.
    std::string error = OversizedUpload(aRequest.Content, packets);
    const bool whole = error.empty() && DecodeEngineIOPayload(aRequest.Content, packets);
    if (error.empty())
        error = OversizedUpload(aRequest.Content, packets);
    if (!error.empty()) {
        aResponse.Code = 413;
        aResponse.ContentType = "text/plain; charset=UTF-8";
        aResponse.Content = error;
        Refuse(aSession, error, kWSCloseTooBig, false);
        return;
    }
    // The packets run as one piece of work, which keeps their order. Those decoded from a
    // malformed body are handled too, before the 400 answer. A null socket makes pings answered
    // through the session and probes and upgrades without effect. With asynchronous events the
    // answer does not wait for this work.
    if (!packets.empty())
        RunWhereEventsRun([this, aSession, packets = std::move(packets)] {
            for (const auto& packet : packets)
                DoEngineIOPacket(aSession, packet, nullptr);
        });
    aResponse.ContentType = "text/html";
    if (whole) {
        aResponse.Content = "ok";
        return;
    }
    aResponse.Code = 400;
    aResponse.ContentType = "application/json";
    aResponse.Content = R"({"code":3,"message":"Bad request: malformed payload"})";
}

std::size_t TqelWSServer_API_SocketIO::PostBodyLimit() const
{
    // Raising MaxPacketSize above the fixed body limit raises this limit with it.
    return std::max(kSocketIOMaxPostBody, MaxPacketSize());
}

std::optional<std::uint64_t> TqelWSServer_API_SocketIO::DoMaxRequestBody(const TqelHTTPRequest& aHead) const
{
    if (aHead.Document != kSocketIOPath)
        return std::nullopt;
    return PostBodyLimit();
}

void TqelWSServer_API_SocketIO::DoRequestBodyRefused(const TqelHTTPRequest& aHead, std::int64_t aAnnounced,
                                                     std::uint64_t aLimit, TqelHTTPResponse& aResponse)
{
    // Other documents keep the response they came with. For the polling path this fills in type
    // and text and leaves the status code alone.
    if (aHead.Document != kSocketIOPath)
        return;
    const auto limit = static_cast<std::size_t>(aLimit);
    // A negative size means that no length was announced, so the text can name just the limit.
    const std::string error = aAnnounced < 0
                                  ? ErrorText(kEngineIOPayloadOverLimit, limit, 0)
                                  : ErrorText(kEngineIOPayloadTooLarge, static_cast<std::size_t>(aAnnounced), limit);
    aResponse.ContentType = "text/plain; charset=UTF-8";
    aResponse.Content = error;
    const auto sid = QuerySid(aHead.QueryParams);
    // The body was never decoded, but the session named in the query still ends, as it does for an
    // oversized upload.
    if (const auto session = sid ? FindSession(*sid) : nullptr)
        Refuse(session, error, kWSCloseTooBig, false);
}

std::string TqelWSServer_API_SocketIO::OversizedUpload(const std::string& aBody,
                                                       const std::vector<std::string>& aPackets) const
{
    const std::size_t bodyLimit = PostBodyLimit();
    // Sizes equal to a limit pass. An empty result means that everything fits; otherwise the text
    // names the body or the first packet that is too large.
    if (aBody.size() > bodyLimit)
        return ErrorText(kEngineIOPayloadTooLarge, aBody.size(), bodyLimit);
    for (const auto& packet : aPackets)
        if (packet.size() > MaxPacketSize())
            return ErrorText(kSocketIOPacketTooLarge, packet.size(), MaxPacketSize());
    return {};
}

// A poll held on a loop without a thread: answered when its session has something for it, the
// server stops, or the ping interval is over.
class TqelSocketIOParkedPoll : public TqelHTTPAnswerLater {
public:
    TqelSocketIOParkedPoll(TqelSocketIOSessionPtr aSession, std::chrono::milliseconds aWait) : FSession(std::move(aSession))
    {
        Until = std::chrono::steady_clock::now() + aWait;
    }
    ~TqelSocketIOParkedPoll() override
    {
        // A poll dropped before its answer takes its callback back, so the session does not wake a
        // request that is gone. An id of 0 means not parked.
        if (FId != 0)
            FSession->Unpark(FId);
    }
    void Start(std::function<void()> aWake) override { FId = FSession->Park(std::move(aWake)); }
    bool TryAnswer(TqelHTTPResponse& aResponse, bool aLast) override
    {
        auto content = FSession->TryPoll(FId, aLast);
        if (!content)
            return false;
        // TryPoll has already removed the entry, so the destructor has nothing left to unpark.
        FId = 0;
        aResponse.Code = 200;
        aResponse.ContentType = "text/plain; charset=UTF-8";
        aResponse.Content = std::move(*content);
        return true;
    }

private:
    TqelSocketIOSessionPtr FSession;
    std::uint64_t FId = 0;
};

void TqelWSServer_API_SocketIO::Poll(const TqelSocketIOSessionPtr& aSession, const TqelHTTPRequest& aRequest,
                                     TqelHTTPResponse& aResponse)
{
    // A negative interval counts as zero, which makes the poll return at once.
    const auto wait = std::chrono::milliseconds(std::max(0, FSocketIO.PingInterval));
    // While closing, a poll is not parked: it takes the blocking path below, where giveUp is true
    // from the start and the answer is immediate.
    if (aRequest.MayAnswerLater && !FClosing) {
        aResponse.Later = std::make_shared<TqelSocketIOParkedPoll>(aSession, wait);
        return;
    }
    auto* connection = RequestConnection();
    // Ends the wait when the server stops or the client's connection is gone. Without a connection
    // to look at, the stop flag alone decides.
    const auto giveUp = [this, connection] {
        return FClosing.load() || (connection && (connection->Disconnected() || !connection->Active()));
    };
    aResponse.Content = aSession->Poll(wait, giveUp);
}

// ---- Packets --------------------------------------------------------------------------------

void TqelWSServer_API_SocketIO::DoEngineIOPacket(const TqelSocketIOSessionPtr& aSession, const std::string& aPacket,
                                                 TqelWSConnection* aSocket)
{
    // A session that ended, or is ending, handles nothing more.
    if (aPacket.empty() || aSession->Ended() || aSession->Overflowed())
        return;
    // Any accepted packet counts as a sign of life, not just a ping.
    aSession->Heard();
    switch (aPacket[0]) {
    case '1': // close
        // True because this method is already called where events run, so the end events follow
        // directly.
        EndSession(aSession, true);
        break;
    case '2': // ping, answered on the transport it came by
        // Answers go straight to the socket here because the session has not switched yet: Send
        // would put them in the polling queue, and the client would wait for them on the wrong
        // transport. "3probe" is written before the held poll is released.
        if (aSocket && aPacket == "2probe") {
            WriteQuietly(*aSocket, "3probe");
            aSession->BeginProbe();
        } else if (aSocket && !aSession->Upgraded())
            WriteQuietly(*aSocket, "3" + aPacket.substr(1));
        else
            aSession->Send("3" + aPacket.substr(1));
        break;
    case '5': // upgrade
        // An upgrade packet that came by polling has no socket to switch to and is ignored.
        if (aSocket)
            aSession->Upgrade();
        break;
    case '4':
        // "42" is a Socket.IO event. Connects ("40"), disconnects ("41") and acknowledgements
        // ("43") from the client are passed over.
        if (aPacket.size() > 1 && aPacket[1] == '2')
            DoSocketIOMessage(aSession, aPacket);
        break;
    default: // no-ops, and what a server does not expect from a client
        break;
    }
}

void TqelWSServer_API_SocketIO::DoSocketIOMessage(const TqelSocketIOSessionPtr& aConnection, const std::string& aText)
{
    // Splits at the first bracket: 427["join",{}] gives header "427", which AckId reads, and the
    // JSON array ["join",{}]. A message without an array is dropped.
    const auto bracket = aText.find('[');
    if (bracket == std::string::npos)
        return;
    DoSocketIOJSONMessage(aConnection, aText.substr(0, bracket), aText.substr(bracket), aText);
}

void TqelWSServer_API_SocketIO::DoSocketIOJSONMessage(const TqelSocketIOSessionPtr& aConnection,
                                                      const std::string& aHeader, const std::string& aJSON,
                                                      const std::string& aRawMessage)
{
    // An override that does not call this version replaces the event handler.
    if (FOnSocketIOJSONMessage)
        FOnSocketIOJSONMessage(this, aConnection, aHeader, aJSON, aRawMessage);
}

// ---- WebSocket events -----------------------------------------------------------------------

TqelSocketIOSessionPtr TqelWSServer_API_SocketIO::Bind(TqelWSConnection* aConnection)
{
    // Connect and message events both come here; the first one binds the socket and later calls
    // get the same session. A null result means that the socket was turned away.
    if (auto bound = SessionOf(aConnection))
        return bound;
    // Needs a connection owned by a shared_ptr; otherwise shared_from_this throws.
    auto socket = std::static_pointer_cast<TqelWSConnection>(aConnection->shared_from_this());
    const std::string query = QueryOf(aConnection->URL());
    const auto sid = QuerySid(query);
    auto session = sid ? FindSession(*sid) : nullptr;
    if (sid && (!session || session->Ended())) {
        // An upgrade for a session that is gone: the client falls back to its polling, which
        // learns the same and starts over.
        try {
            aConnection->Disconnect(kWSClosePolicyViolation);
        } catch (...) {
        }
        return nullptr;
    }
    const bool joined = session != nullptr;
    if (!joined)
        session = std::make_shared<TqelSocketIOSession>(NewSid(), query);
    // A client that came straight over WebSocket has no polling to leave.
    session->Join(socket, !joined);
    {
        std::lock_guard l(FSessionsLock);
        // A session that began on WebSocket is kept in this map alone, so FindSession does not
        // find it and SessionCount does not include it.
        FSocketSessions[aConnection] = session;
    }
    StartReaper();
    if (!joined) {
        // Offers no upgrades, since the client is already on WebSocket. The open packet and "40"
        // are sent before DoSessionStarted, so a handler's packets come after the handshake.
        session->Send(OpenPacket(session->Sid(), false, FSocketIO.PingInterval, FSocketIO.PingTimeout));
        session->Send("40");
        DoSessionStarted(session);
    }
    return session;
}

void TqelWSServer_API_SocketIO::DoEventConnect(TqelWSConnection* aConnection)
{
    // Bound before the inherited event, so a handler there can already send through the session.
    if (aConnection)
        Bind(aConnection);
    TqelWSAPI_server::DoEventConnect(aConnection);
}

void TqelWSServer_API_SocketIO::DoEventDisconnect(TqelWSConnection* aConnection, std::int32_t aCode)
{
    TqelSocketIOSessionPtr session;
    {
        // The entry is removed under the lock, but the session is ended after it is released,
        // because event handlers may look up sessions.
        std::lock_guard l(FSessionsLock);
        const auto it = FSocketSessions.find(aConnection);
        if (it != FSocketSessions.end()) {
            session = it->second;
            FSocketSessions.erase(it);
        }
    }
    // Leave is false after a failed probe, and the session then lives on through polling.
    if (session && session->Leave(aConnection))
        EndSession(session, true);
    TqelWSAPI_server::DoEventDisconnect(aConnection, aCode);
}

void TqelWSServer_API_SocketIO::DoEventMessage(TqelWSConnection* aConnection, const std::string& aText)
{
    if (!aConnection)
        return;
    // Binds here too, in case a message is handled before the connect event.
    const auto session = Bind(aConnection);
    if (!session)
        return;
    if (aText.size() > MaxPacketSize())
        Refuse(session, ErrorText(kSocketIOPacketTooLarge, aText.size(), MaxPacketSize()), kWSCloseTooBig, true);
    else
        DoEngineIOPacket(session, aText, aConnection);
}

// ---- Ending sessions ------------------------------------------------------------------------

bool TqelWSServer_API_SocketIO::EndSession(const TqelSocketIOSessionPtr& aSession, bool aWhereEventsRun,
                                           const std::string& aError)
{
    {
        std::lock_guard l(FSessionsLock);
        const auto it = FSessions.find(UpperCase(aSession->Sid()));
        // Comparing the pointer makes sure that just this session's entry is removed. A session
        // that began on WebSocket has none, which is fine.
        if (it != FSessions.end() && it->second == aSession)
            FSessions.erase(it);
    }
    // The caller that really ended the session raises the events; others stop here.
    if (!aSession->End())
        return false;
    // The error is reported before the end, while the session's data is still in place. The
    // captured pointer keeps the session alive until queued work has run.
    auto ended = [this, aSession, aError] {
        if (!aError.empty())
            DoSessionError(aSession, aError);
        DoSessionEnded(aSession);
    };
    if (aWhereEventsRun)
        ended();
    else
        RunWhereEventsRun(std::move(ended));
    return true;
}

void TqelWSServer_API_SocketIO::Refuse(const TqelSocketIOSessionPtr& aSession, const std::string& aError,
                                       std::uint32_t aCloseCode, bool aWhereEventsRun)
{
    // Taken before the session ends, so the socket stays reachable for the close below whatever
    // the end handlers do.
    const auto socket = aSession->Connection();
    // A caller that did not end the session leaves the socket alone, so two refusals do not both
    // close it.
    if (!EndSession(aSession, aWhereEventsRun, aError) || !socket)
        return;
    try {
        socket->Disconnect(aCloseCode);
    } catch (...) {
    }
}

void TqelWSServer_API_SocketIO::DoSessionError(const TqelSocketIOSessionPtr& aSession, const std::string& aText)
{
    // The connection is null for a client on polling, so an error handler must expect that. The
    // temporary pointer keeps the socket alive during the call.
    DoEventError(aSession->Connection().get(), aText);
}

std::chrono::milliseconds TqelWSServer_API_SocketIO::IdleLimit() const
{
    // An interval of 25000 and a timeout of 5000 give 30 seconds; negative settings count as zero.
    return std::chrono::milliseconds(std::max(0, FSocketIO.PingInterval) + std::max(0, FSocketIO.PingTimeout));
}

void TqelWSServer_API_SocketIO::StartReaper()
{
    std::lock_guard l(FReaperLock);
    // Started with the first session and not again: the thread stays joinable until Shutdown joins
    // it, and FStopping prevents a start after that.
    if (!FReaper.joinable() && !FStopping)
        FReaper = std::thread([this] { Reap(); });
}

// Ends the sessions whose client stopped polling without ever taking a WebSocket, those whose
// WebSocket client stopped pinging, and those whose queue overflowed through a send that did
// not end them itself.
void TqelWSServer_API_SocketIO::Reap()
{
    std::unique_lock l(FReaperLock);
    while (!FStopping) {
        // Looks four times per idle limit, within bounds: 30000 ms would give 7500 and is cut to
        // 1000, while 120 ms would give 30 and is raised to 50.
        const auto step = std::clamp(IdleLimit() / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
        FReaperWake.wait_for(l, step, [this] { return FStopping; });
        if (FStopping)
            break;
        // Released while sessions are ended, so Shutdown can set its flag and new sessions can
        // call StartReaper meanwhile.
        l.unlock();
        // Collected first and ended afterwards, because EndSession takes FSessionsLock itself and
        // erases from the map being walked here.
        std::vector<TqelSocketIOSessionPtr> expired, silent;
        {
            std::lock_guard s(FSessionsLock);
            for (const auto& [sid, session] : FSessions)
                if (session->Expired(IdleLimit()) || session->Overflowed())
                    expired.push_back(session);
            for (const auto& [socket, session] : FSocketSessions)
                if (session->Silent(IdleLimit()))
                    silent.push_back(session);
        }
        // Like polling, a WebSocket client pings at least every PingInterval: one silent for
        // PingInterval + PingTimeout is gone, and its socket is closed.
        for (const auto& session : silent)
            Refuse(session, std::string(kEngineIOPingTimeout), kWSCloseNormal, false);
        for (const auto& session : expired) {
            // An overflowed session is refused with its error text, while an expired one just
            // ends: it has no live socket to close.
            if (session->Overflowed())
                Refuse(session, ErrorText(kSocketIOQueueFull, kSocketIOMaxQueuedPackets, kSocketIOMaxQueuedBytes),
                       kWSClosePolicyViolation, false);
            else
                EndSession(session, false);
        }
        l.lock();
    }
}

void TqelWSServer_API_SocketIO::RunWhereEventsRun(std::function<void()> aWork)
{
    // Holds a share of the flag rather than reading it through this object, which may be destroyed
    // before queued work runs.
    auto guarded = [alive = FAlive, work = std::move(aWork)] {
        if (!alive->load())
            return;
        try {
            work();
        } catch (...) {
            // A handler's failure stays with that packet.
        }
    };
    auto& dispatcher = platform::gui::MainDispatcher();
    switch (NotifyEvents()) {
    case neAsynchronous:
        // Returns before the work has run, so callers must not count on its effects and the work
        // must own what it uses.
        dispatcher.Queue(std::move(guarded));
        break;
    case neSynchronous:
        // An event loop never waits for the main thread; what it raises is queued there.
        if (platform::core::RunsInPasses())
            dispatcher.Queue(std::move(guarded));
        else
            dispatcher.Synchronize(std::move(guarded));
        break;
    default:
        // Runs on the calling thread, which can be a request thread or the reaper.
        guarded();
        break;
    }
}

} // namespace qel
