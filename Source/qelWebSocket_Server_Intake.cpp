// The server component's per-connection hooks: creating the connection object, the read loop,
// classification of the first bytes and the fallbacks.
#include "qelWebSocket_Server.h"

#include "platform/core/TextMatch.h"
#include "platform/http/RequestHead.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace qel {

using platform::core::MatchesMask;
using platform::net::ConnectionPtr;

namespace {

// An idle pass may sleep this long: anything that needs the thread sooner wakes it.
constexpr std::chrono::milliseconds kIdleWait{10000};
constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kFlashPolicyRequest = "<policy-file-request/>";
// A connection that is closing (a close frame sent) waits this long for its peer to close.
constexpr std::chrono::milliseconds kCloseGrace{5000};

std::vector<std::string> SplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
            ++end;
        start = end + 1;
    }
    return lines;
}

std::string_view AsText(const std::vector<std::uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool IsPostTo(const platform::http::Request* head, std::string_view pathMask)
{
    return head && head->RawMethod == "POST" && MatchesMask(head->Target, pathMask);
}

// An opening handshake of RFC 6455 or Hixie-76 (which the handshake refuses on HTTP/1.0).
bool AsksForWebSocket(const platform::http::Request& head)
{
    return head.RawMethod == "GET" && platform::http::AsksToUpgradeTo(head, "websocket");
}

} // namespace

TqelWSConnectionServerPtr TqelWSServer_Indy_Base::ConnectionOf(const ConnectionPtr& aContext)
{
    return std::static_pointer_cast<TqelWSConnectionServer>(aContext->Data());
}

TqelWSConnectionServerPtr TqelWSServer_Indy_Base::DoCreateConnection()
{
    return std::make_shared<TqelWSConnectionServer>();
}

// ---- Connect --------------------------------------------------------------------------------

void TqelWSServer_Indy_Base::CopySettingsInto(TqelWSConnectionServer& c, const ConnectionPtr& aContext)
{
    c.SetServerSSL(SSL());
    c.SetServerOriginsAllowed(FSecurityOptions.OriginsAllowed);
    c.SetValidateUTF8(FOptions.ValidateUTF8);
    c.SetCleanDisconnect(FOptions.CleanDisconnect);
    c.SetRaiseDisconnectExceptions(FOptions.RaiseDisconnectExceptions);
    c.SetQueueOptions(FQueueOptions);
    c.SetFragmentedMessages(FOptions.FragmentedMessages);
    c.SetExtensions(FExtensions);
    c.SetMasked(false);
    c.SetProtocol(DoProtocolList());
    c.SetReadTimeOut(FOptions.ReadTimeOut());
    c.SetMaxMessageSize(FOptions.MaxMessageSize);
    c.BindTCPConnection(aContext);
    // The connection's events hold it weakly: it owns them.
    auto self = std::weak_ptr<TqelWSConnectionServer>(std::static_pointer_cast<TqelWSConnectionServer>(
        c.shared_from_this()));
    c.SetOnUpdate([this, self](TqelWSConnection*, std::int32_t aType) {
        if (auto conn = self.lock())
            DoConnectionUpdate(conn, aType);
    });
    c.SetOnMessage([this, self](TqelWSConnection* conn, const std::string& aText) {
        conn->SetMsgReceived(aText);
        RouteMessage(self.lock(), aText);
    });
    c.SetOnBinary([this, self](TqelWSConnection* conn, const std::vector<std::uint8_t>& aData) {
        conn->SetMsgBinaryReceived(aData);
        RouteBinary(self.lock(), aData);
    });
    c.SetOnFragmented([this, self](TqelWSConnection*, const std::vector<std::uint8_t>& aData, TOpcode aOpCode,
                                   bool aContinuation) { RouteFragmented(self.lock(), aData, aOpCode, aContinuation); });
    c.SetOnHandshake(FOnHandshake);
    if (FOptimizations.Channels.Enabled) {
        c.SetOnSubscription([this, self](TqelWSConnection*, const std::string& aChannel) {
            DoNotifySubscription(self.lock(), aChannel);
        });
        c.SetOnUnSubscription([this, self](TqelWSConnection*, const std::string& aChannel) {
            DoNotifyUnSubscription(self.lock(), aChannel);
        });
    }
    if (SSL() && FHTTP2Options.Enabled && FHTTP2Options.AltSvc.Enabled) {
        // Without a TLS port of its own the server takes TLS on the port the client came to.
        const std::uint16_t port = FSSLOptions.Port != 0 ? FSSLOptions.Port : aContext->Local().Port;
        c.SetAltSvc("Alt-Svc: h2=\":" + std::to_string(port) + "\"");
    }
}

void TqelWSServer_Indy_Base::OnServerConnectEvent(const ConnectionPtr& aContext)
{
    if (IsDestroying())
        return;
    aContext->SetWriteTimeout(std::chrono::milliseconds(FOptions.WriteTimeOut));
    aContext->SetMaxQueuedBytes(static_cast<std::size_t>(std::max<std::int64_t>(0, FOptions.MaxWriteBufferSize)));
    if (FTCPKeepAlive.Enabled)
        aContext->SetKeepAlive(true, std::chrono::milliseconds(FTCPKeepAlive.Time),
                               std::chrono::milliseconds(FTCPKeepAlive.Interval));
    TqelWSConnectionServerPtr conn;
    try {
        conn = DoCreateConnection();
        CopySettingsInto(*conn, aContext);
        aContext->SetData(conn);
        bool accept = true;
        if (FOnTCPConnect)
            FOnTCPConnect(conn.get(), accept);
        if (!accept)
            throw TqelWSException(std::string(kConnectionRejected));
    } catch (const std::exception& e) {
        // The first pass finds no object and closes the socket.
        aContext->SetData(nullptr);
        DoError(conn, e.what());
    }
}

// ---- The read loop --------------------------------------------------------------------------

bool TqelWSServer_Indy_Base::QueuesEnabled() const
{
    return FQueueOptions.Text.Level != qmNone || FQueueOptions.Binary.Level != qmNone ||
           FQueueOptions.Ping.Level != qmNone;
}

void TqelWSServer_Indy_Base::DoQueueMessages(const TqelWSConnectionServerPtr& aConnection)
{
    aConnection->DoFlushQueues();
}

void TqelWSServer_Indy_Base::CloseAfterGrace(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    const auto now = std::chrono::steady_clock::now();
    if (conn->FClosingSince == std::chrono::steady_clock::time_point{})
        conn->FClosingSince = now;
    else if (now - conn->FClosingSince >= kCloseGrace)
        aContext->Disconnect();
}

std::chrono::milliseconds TqelWSServer_Indy_Base::PassWait(const TqelWSConnectionServerPtr& aConnection) const
{
    if (!aConnection)
        return std::chrono::milliseconds(0);
    if (aConnection->Disconnected()) {
        if (aConnection->FClosingSince == std::chrono::steady_clock::time_point{})
            return std::chrono::milliseconds(0);
        const auto left = aConnection->FClosingSince + kCloseGrace - std::chrono::steady_clock::now();
        return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    if (!aConnection->Enabled() && !aConnection->Disconnected() && FReadEmptySource > 0)
        return std::chrono::milliseconds(FOptions.ReadTimeOut());
    if (aConnection->HasQueuedItems() && aConnection->Enabled())
        return std::chrono::milliseconds(0);
    return kIdleWait;
}

namespace {
// A connection cut off for its peer (queue over its bound, write time-out) ends quietly here;
// its error event is raised once, when it is gone (OnServerDisconnectEvent).
[[noreturn]] void EndQuietly()
{
    throw platform::net::SocketError(platform::net::SocketError::PeerClosed, 0,
                                     std::string(platform::net::kPeerClosedGracefully));
}
} // namespace

// Sends what waits and takes what arrives.
void TqelWSServer_Indy_Base::WaitForInput(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    try {
        aContext->CheckForData(PassWait(conn), static_cast<std::size_t>(std::max<std::int64_t>(1, FMaxReadBufferSize)));
    } catch (const platform::net::SocketError&) {
        if (!aContext->AbortReason().empty())
            EndQuietly();
        throw;
    }
}

void TqelWSServer_Indy_Base::OnServerExecuteEvent(const ConnectionPtr& aContext)
{
    if (IsDestroying())
        return;
    auto conn = ConnectionOf(aContext);
    auto& input = aContext->InputBuffer();
    if (conn && conn->FReading && !conn->Disconnected()) {
        DoResumeRequest(conn, aContext); // its loop read what the request needed
        return;
    }
    if (input.empty())
        WaitForInput(conn, aContext);
    if (!conn) {
        input.clear();
        aContext->Disconnect();
        return;
    }
    if (conn->Disconnected()) {
        // Closing: whatever still arrives is dropped until the peer closes the socket, for a while.
        input.clear();
        CloseAfterGrace(conn, aContext);
        return;
    }
    if (QueuesEnabled())
        DoQueueMessages(conn);
    DoReadPass(conn, aContext);
}

bool TqelWSServer_Indy_Base::ReadyForLoop(const ConnectionPtr& aContext) const
{
    const auto conn = ConnectionOf(aContext);
    if (!conn || conn->Disconnected())
        return false;
    // A kept-alive connection goes back once its request was served (a loop sent it here with
    // the next one in its buffer); one whose answer comes later waits there.
    return conn->Enabled() || conn->FParked || conn->FSending || conn->FHTTP2Jobs ||
           (conn->FReading && !conn->FReading->ForThread) || conn->FIntake.RequestLength != 0 ||
           (conn->FAwaitingRequest && aContext->InputBuffer().empty());
}

void TqelWSServer_Indy_Base::OnServerServeEvent(const ConnectionPtr& aContext)
{
    if (IsDestroying())
        return;
    auto conn = ConnectionOf(aContext);
    if (!conn) {
        aContext->InputBuffer().clear();
        aContext->Disconnect();
        return;
    }
    if (conn->FHTTP2Jobs) {
        DoHTTP2OnLoop(conn, aContext);
        return;
    }
    if (conn->FSending) {
        DoSendOnLoop(conn, aContext);
        return;
    }
    if (conn->FReading && !conn->Disconnected()) {
        DoReadRequestOnLoop(conn, aContext);
        return;
    }
    if (conn->Disconnected()) {
        aContext->InputBuffer().clear();
        CloseAfterGrace(conn, aContext);
    } else if (!conn->Enabled()) {
        ServeUnclassified(conn, aContext);
        return;
    } else {
        if (QueuesEnabled())
            DoQueueMessages(conn);
        DoReadPass(conn, aContext);
    }
    // What a thread would wait for before its next pass, a loop waits for with a timer; an idle
    // connection with no compression state to free needs no pass until something happens.
    if (!aContext->Connected())
        return;
    const auto wait = PassWait(conn);
    if (wait != kIdleWait || conn->Disconnected() || conn->HoldsCompression())
        aContext->ServeAgainAt(std::chrono::steady_clock::now() + wait);
}

namespace {
// An RFC 6455 upgrade: answered from its head alone (a Hixie-76 one waits for key bytes).
bool IsWebSocketUpgrade(const platform::http::Request& head)
{
    return AsksForWebSocket(head) && head.Headers.Has("Sec-WebSocket-Key");
}
} // namespace

void TqelWSServer_Indy_Base::ServeUnclassified(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    if (conn->FParked) {
        DoAnswerLater(conn, aContext);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (conn->FIntake.ServedSince == std::chrono::steady_clock::time_point{})
        conn->FIntake.ServedSince = now;
    const auto& input = aContext->InputBuffer();
    if (input.empty()) {
        // As on a thread: released after ReadEmptySource read time-outs without a byte, or
        // between kept-alive requests after the request wait.
        if (FReadEmptySource <= 0 && !conn->FAwaitingRequest)
            return;
        const auto limit = conn->FAwaitingRequest
                               ? conn->FIntake.ServedSince + platform::http::kRequestWait
                               : conn->FIntake.ServedSince + std::chrono::milliseconds(FOptions.ReadTimeOut()) * FReadEmptySource;
        if (now >= limit)
            DoReleaseConnection(conn, aContext);
        else
            aContext->ServeAgainAt(limit);
        return;
    }
    if (conn->FIntake.RequestLength != 0) {
        if (!GatherBody(conn, aContext, now))
            aContext->AskForThread();
        return;
    }
    if (conn->FIntake.InputSince == std::chrono::steady_clock::time_point{})
        conn->FIntake.InputSince = now;
    auto probe = platform::http::ProbeRequestHead(input);
    switch (probe.Kind) {
    case platform::http::HeadProbe::Waiting: {
        const auto deadline = conn->FIntake.InputSince + platform::http::kRequestHeadDeadline;
        if (now >= deadline)
            RefuseRequest(conn, aContext, 408, "Request Timeout");
        else
            aContext->ServeAgainAt(deadline);
        return;
    }
    case platform::http::HeadProbe::TooLarge: RefuseRequest(conn, aContext, 431, "Request Header Fields Too Large"); return;
    case platform::http::HeadProbe::Complete:
        conn->FRequestHeadLength = probe.HeadLength;
        conn->FRequestHead = std::move(probe.Head);
        if (!conn->FAwaitingRequest && IsWebSocketUpgrade(*conn->FRequestHead)) {
            DoReadPass(conn, aContext);
            if (aContext->Connected())
                aContext->ServeAgainAt(now + PassWait(conn));
            return;
        }
        if (WantsBodyGathered(probe) && GatherBody(conn, aContext, now, probe.HeadLength + probe.DeclaredBody))
            return;
        break;
    case platform::http::HeadProbe::Other:
        if (!InputWentQuiet(conn, aContext, now))
            return;
        break;
    }
    // HTTP requests, HTTP/2, other protocols: served on a thread (a loop comes back for WebSocket).
    aContext->AskForThread();
}

bool TqelWSServer_Indy_Base::InputWentQuiet(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext,
                                            std::chrono::steady_clock::time_point aNow)
{
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(1, FMaxReadBufferSize));
    const std::size_t have = aContext->InputBuffer().size();
    conn->FIntake.NoteInput(have, aNow);
    const auto quietAt = conn->FIntake.InputGrewAt + std::chrono::milliseconds(FOptions.ReadTimeOut());
    const auto deadline = conn->FIntake.InputSince + platform::http::kRequestHeadDeadline;
    if (have >= cap || aNow >= quietAt || aNow >= deadline) {
        conn->FIntake.InputQuiet = true;
        return true;
    }
    aContext->ServeAgainAt(std::min(quietAt, deadline));
    return false;
}

bool TqelWSServer_Indy_Base::WantsBodyGathered(const platform::http::HeadProbeResult& aProbe) const
{
    const auto room = std::min<std::uint64_t>(platform::http::kMaxGatheredRequest,
                                              static_cast<std::uint64_t>(std::max<std::int64_t>(1, FMaxReadBufferSize)));
    return aProbe.DeclaredBody > 0 && aProbe.HeadLength + aProbe.DeclaredBody <= room;
}

bool TqelWSServer_Indy_Base::GatherBody(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext,
                                        std::chrono::steady_clock::time_point aNow, std::size_t aRequestLength)
{
    const std::size_t have = aContext->InputBuffer().size();
    if (aRequestLength != 0)
        conn->FIntake.StartGather(aRequestLength, have, aNow);
    if (have >= conn->FIntake.RequestLength) {
        conn->FIntake.RequestLength = 0;
        conn->FIntake.GatherDeadline = {};
        return false;
    }
    conn->FIntake.NoteInput(have, aNow);
    const auto deadline = conn->FIntake.GatherDeadline;
    if (deadline != std::chrono::steady_clock::time_point{} && aNow >= deadline) {
        RefuseRequest(conn, aContext, 408, "Request Timeout");
        return true;
    }
    // As on a thread: a body that stops arriving for the request wait is given up.
    auto limit = conn->FIntake.InputGrewAt + platform::http::kRequestWait;
    if (aNow >= limit) {
        DoReleaseConnection(conn, aContext);
        return true;
    }
    if (deadline != std::chrono::steady_clock::time_point{})
        limit = std::min(limit, deadline);
    aContext->ServeAgainAt(limit);
    return true;
}

void TqelWSServer_Indy_Base::DoReadPass(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    auto& input = aContext->InputBuffer();
    if (input.empty()) {
        if (!conn->Enabled() && FReadEmptySource > 0 && ++conn->FReadCount >= FReadEmptySource)
            DoReleaseConnection(conn, aContext);
        else if (conn->Enabled())
            conn->DoReleaseIdleCompression();
        return;
    }
    conn->FReadCount = 0;
    try {
        if (!conn->Enabled() && !conn->FAwaitingRequest && SSL() && input.size() == 1) {
            if (++conn->FReadStartSSLCount <= FReadStartSSL) {
                // Give the rest of the request one read time-out to arrive. Only a thread gets
                // here: a loop hands unclassified input that is no upgrade head to a thread.
                aContext->CheckForData(std::chrono::milliseconds(FOptions.ReadTimeOut()));
                return;
            }
            conn->HeadersRequest().clear();
            input.clear();
            throw TqelWSException(std::string(kErrorStartingSSL));
        }
        if (conn->Enabled())
            conn->ReadData(conn->FMustBeMasked);
        else if (std::exchange(conn->FAwaitingRequest, false))
            DoHTTPRequest(conn, aContext); // the next request of a kept-alive connection
        else
            DoClassify(conn, aContext);
    } catch (const platform::net::SocketError& e) {
        if (e.PeerClosedGracefully())
            throw; // the platform closes the socket quietly
        if (!aContext->AbortReason().empty())
            EndQuietly();
        DoError(conn, e.what());
    } catch (const std::exception& e) {
        DoError(conn, e.what());
    }
}

// ---- Classification -------------------------------------------------------------------------

// Waits until the first bytes can be classified: an HTTP/1 request once its head is complete
// (answered 408 when it takes longer than kRequestHeadDeadline, 431 when it is longer than
// kMaxRequestHeadSize); anything else once no more arrives within a read time-out, or the
// buffer is full. False when the connection was answered and released here.
bool TqelWSServer_Indy_Base::GatherRequest(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(1, FMaxReadBufferSize));
    const auto quiet = std::chrono::milliseconds(FOptions.ReadTimeOut());
    const auto deadline = std::chrono::steady_clock::now() + platform::http::kRequestHeadDeadline;
    auto& input = aContext->InputBuffer();
    // A loop that found the head complete said how long it is.
    for (; conn->FRequestHeadLength == 0 || input.size() < conn->FRequestHeadLength;) {
        auto probe = platform::http::ProbeRequestHead(input);
        if (probe.Kind == platform::http::HeadProbe::Complete) {
            conn->FRequestHeadLength = probe.HeadLength;
            conn->FRequestHead = std::move(probe.Head);
            break;
        }
        if (probe.Kind == platform::http::HeadProbe::TooLarge)
            return RefuseRequest(conn, aContext, 431, "Request Header Fields Too Large");
        const auto now = std::chrono::steady_clock::now();
        if (probe.Kind == platform::http::HeadProbe::Waiting) {
            if (now >= deadline)
                return RefuseRequest(conn, aContext, 408, "Request Timeout");
            aContext->CheckForData(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), cap);
            continue;
        }
        if (input.size() >= cap || now >= deadline || std::exchange(conn->FIntake.InputQuiet, false) ||
            !aContext->CheckForData(quiet, cap))
            break;
    }
    // An HTTP/1 request is classified on its parsed head alone: lines in its body (an upgrade's
    // fields sent as the body of a GET, say) are the body's, as for any proxy in front of us.
    // The head's lines stay readable for the application as they came.
    const auto text = AsText(input);
    conn->HeadersRequest() = SplitLines(conn->FRequestHeadLength > 0 ? text.substr(0, conn->FRequestHeadLength) : text);
    return true;
}

bool TqelWSServer_Indy_Base::RefuseRequest(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext,
                                           std::int32_t aCode, const std::string& aText)
{
    conn->SetTransport(trpHTTP);
    conn->DoSendResponseStatus(aCode, aText);
    DoReleaseConnection(conn, aContext);
    return false;
}

void TqelWSServer_Indy_Base::DoClassify(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    if (!GatherRequest(conn, aContext))
        return;
    const auto& lines = conn->HeadersRequest();
    const std::string first = lines.empty() ? std::string() : lines.front();
    // No parsed head: first bytes of another protocol, or a head the HTTP engine refuses.
    const platform::http::Request* head = conn->FRequestHead ? &*conn->FRequestHead : nullptr;
    const bool http1 = head || platform::http::IsHTTP1RequestLine(first);
    const bool get = head && head->RawMethod == "GET";

    if (head && AsksForWebSocket(*head))
        DoUpgradeRequest(conn, aContext);
    else if (get && platform::core::StartsText(head->Target, "/qel/req/auth/session/") && FAuthentication.Enabled &&
             FAuthentication.Session.Enabled)
        DoSessionRequest(conn, aContext);
    else if (IsPostTo(head, "/qel/xhr/*"))
        DoXHRRequest(conn, aContext);
    else if (IsPostTo(head, "/qel/protocol/*"))
        DoProtocolRequest(conn, aContext);
    else if (SSL() && FAuthentication.Enabled && FAuthentication.OAuth.OAuth2 && http1 &&
             DoOAuth2Request(conn, aContext)) {
        if (conn->FIntake.RequestLength == 0) // else its loop gathers the body, then it comes here again
            DoReleaseConnection(conn, aContext);
    }
    else if (FHTTP2Options.Enabled && AsText(aContext->InputBuffer()).starts_with(kHTTP2Preface))
        DoStartHTTP2(conn, aContext);
    else if (get && DoBuiltInDocuments(conn, first, 0, false))
        DoReleaseConnection(conn, aContext);
    else if (first == kFlashPolicyRequest)
        DoFlashPolicy(conn, aContext);
    else if (head && head->Headers.ListsToken("Accept", "text/event-stream"))
        DoEventStream(conn, aContext);
    else if (http1)
        DoHTTPRequest(conn, aContext);
    else
        DoUnknownProtocol(conn, aContext);
}

void TqelWSServer_Indy_Base::ConsumeRequestHead(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    auto& input = aContext->InputBuffer();
    const std::size_t head = conn->FRequestHeadLength > 0 ? conn->FRequestHeadLength : input.size();
    const std::size_t take = std::min(head, input.size());
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
}

void TqelWSServer_Indy_Base::DoReleaseConnection(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    aContext->InputBuffer().clear();
    aContext->SetData(nullptr);
    conn->SetDisconnected(true);
    aContext->Disconnect();
}

void TqelWSServer_Indy_Base::DoUpgradeRequest(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    const std::string first = conn->HeadersRequest().front();
    const std::string secret = WatchDogMonitorSecret();
    if (FWatchDog.Enabled && FWatchDog.Monitor.Enabled && !secret.empty() && MatchesMask(first, "*/" + secret + "*"))
        conn->SetIsInternal(true);
    if (!DoAdmitConnection(conn, aContext))
        return;
    if (FAuthentication.Enabled && !conn->IsInternal() && !DoAuthenticateUpgrade(conn) &&
        !FAuthentication.AllowNonAuth && conn->AuthenticationCloseCode() == 1000) {
        conn->HeadersRequest().clear();
        aContext->InputBuffer().clear();
        throw TqelWSException(std::string(kAuthenticationDenied));
    }
    // Bytes behind the head (the Hixie-76 key bytes) stay for the handshake.
    ConsumeRequestHead(conn, aContext);
    conn->ReadData(true);
}

void TqelWSServer_Indy_Base::DoSessionRequest(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    DoReleaseConnection(conn, aContext);
}

void TqelWSServer_Indy_Base::DoXHRRequest(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    conn->SetTransport(trpHTTP);
    DoReleaseConnection(conn, aContext);
}

void TqelWSServer_Indy_Base::DoProtocolRequest(const TqelWSConnectionServerPtr& conn,
                                               const ConnectionPtr& aContext)
{
    conn->SetTransport(trpHTTP);
    DoReleaseConnection(conn, aContext);
}

void TqelWSServer_Indy_Base::DoStartHTTP2(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    conn->SetTransport(trpHTTP2);
    DoReleaseConnection(conn, aContext);
}

void TqelWSServer_Indy_Base::DoSendOnLoop(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    conn->FSending.reset();
    DoReleaseConnection(conn, aContext);
}

void TqelWSServer_Indy_Base::DoReadRequestOnLoop(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    conn->FReading.reset();
    DoReleaseConnection(conn, aContext);
}

void TqelWSServer_Indy_Base::DoResumeRequest(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    conn->FReading.reset();
    DoReleaseConnection(conn, aContext);
}

void TqelWSServer_Indy_Base::DoHTTP2OnLoop(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    DoReleaseConnection(conn, aContext);
}

void TqelWSServer_Indy_Base::DoAnswerLater(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    conn->FParked.reset();
    DoReleaseConnection(conn, aContext);
}

void TqelWSServer_Indy_Base::DoHTTPRequest(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    conn->SetTransport(trpHTTP);
    DoReleaseConnection(conn, aContext);
}

// ---- Fallbacks and the application's own protocols ------------------------------------------

void TqelWSServer_Indy_Base::DoFlashPolicy(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    conn->SetTransport(trpFlash);
    conn->HeadersRequest().clear();
    aContext->InputBuffer().clear();
    if (!FFallBack.Flash.Enabled) {
        DoReleaseConnection(conn, aContext);
        return;
    }
    std::string policy = "<cross-domain-policy><allow-access-from domain=\"" + FFallBack.Flash.Domain +
                         "\" to-ports=\"" + FFallBack.Flash.Ports + "\" /></cross-domain-policy>";
    policy += '\0';
    std::lock_guard l(conn->CS());
    conn->DoWriteLine(policy);
}

void TqelWSServer_Indy_Base::DoEventStream(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    conn->SetTransport(trpSSE);
    ConsumeRequestHead(conn, aContext);
    if (!FFallBack.ServerSentEvents.Enabled) {
        DoReleaseConnection(conn, aContext);
        return;
    }
    if (!DoAdmitConnection(conn, aContext))
        return;
    conn->DoProtocolFromURL();
    // The three writes go out before the connection is announced.
    conn->DoWriteEventStream("retry: " + std::to_string(static_cast<std::int64_t>(FFallBack.ServerSentEvents.Retry) * 1000));
    conn->DoWriteEventStream(conn->Guid());
    conn->DoWriteEventStream(conn->Guid());
    conn->SetEnabled(true);
    DoConnectionUpdate(conn, 1);
}

void TqelWSServer_Indy_Base::DoUnknownProtocol(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    bool accept = false;
    if (FOnUnknownProtocol)
        FOnUnknownProtocol(conn.get(), accept);
    if (!accept) {
        DoReleaseConnection(conn, aContext);
        return;
    }
    conn->SetEnabled(true);
    conn->FMustBeMasked = false;
    DoConnectionUpdate(conn, 1);
    conn->ReadData(false);
}

void TqelWSServer_Indy_Base::DoConnectionUpdate(const TqelWSConnectionServerPtr& conn, std::int32_t aType)
{
    if (aType != 1)
        return;
    const auto spec = conn->Specification();
    if ((spec == spRFC6455 && !FSpecifications.RFC6455) || (spec == spHixie76 && !FSpecifications.Drafts.Hixie76))
        conn->Disconnect();
    if (!conn->Enabled())
        return;
    DoRegisterConnection(conn);
    RouteConnect(conn);
    DoLoadBalancerAnnounce(conn, true);
}

// ---- Disconnect and exceptions --------------------------------------------------------------

void TqelWSServer_Indy_Base::OnServerDisconnectEvent(const ConnectionPtr& aContext)
{
    auto conn = ConnectionOf(aContext);
    if (!conn)
        return;
    // Why the connection was cut off, whichever pass of its thread saw it last.
    if (const auto reason = aContext->AbortReason(); !reason.empty())
        DoError(conn, reason);
    aContext->SetData(nullptr);
    conn->FParked.reset(); // a held answer nobody will take
    conn->FSending.reset();
    DoEndHTTP2OnLoop(conn);
    if (!conn->Enabled()) {
        // Channels joined before the handshake would otherwise keep the object alive.
        if (FOptimizations.Channels.Enabled && !IsDestroying() && !conn->Subscriptions().empty())
            Channels().DeleteItem(conn->Guid());
        return;
    }
    conn->SetDisconnected(true);
    if (IsDestroying())
        return;
    DoLoadBalancerAnnounce(conn, false);
    DoUnregisterConnection(conn);
    RouteDisconnect(conn);
}

void TqelWSServer_Indy_Base::OnServerExceptionEvent(const ConnectionPtr& aContext, std::exception_ptr E)
{
    DoException(aContext ? ConnectionOf(aContext) : nullptr, ExceptionText(E, "Unknown error"), E);
}

} // namespace qel
