#pragma once
// The HTTP/2 side of one server connection as a state machine fed with octets (RFC 7540): the
// SETTINGS exchange, PING and WINDOW_UPDATE, stream states and identifiers, header blocks across
// CONTINUATION frames, request bodies, flow control in both directions, server push, and the
// errors turned into GOAWAY or RST_STREAM. It never touches a socket: the driver feeds Put(),
// sends what TakeOutput() returns, serves TakeRequests() and answers with Respond().
//
// Not thread-safe: the connection guards it with its own lock.
#include "qelHTTP2_Frame.h"
#include "qelHTTP2_Frame_Reader.h"
#include "qelHTTP2_HPACK.h"
#include "qelHTTP2_ResponseBody.h"
#include "qelHTTP2_Stream.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

inline constexpr std::string_view kH2ErrFirstFrameSettings = "First frame received must be settings.";
inline constexpr std::string_view kH2ErrConcurrentStreams = "CONCURRENT STREAM limit has been exceeded.";
inline constexpr std::string_view kH2ErrIdleStream = "Idle Stream only accepts HEADERS or PUSHPROMISE frames.";
inline constexpr std::string_view kH2ErrHalfClosedRemote =
    "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
inline constexpr std::string_view kH2ErrClosedStream = "Half Closed Remote Stream only accepts PRIORITY Frames.";
inline constexpr std::string_view kH2ErrStreamEven = "Received Stream Identifier is Even.";
inline constexpr std::string_view kH2ErrSecondHeaders = "HEADER Frame cannot be received after receive EndHeaders = True.";
inline constexpr std::string_view kH2ErrContentLength = "CONTENT-LENGTH is not equal the DATA frame payload length";
inline constexpr std::string_view kH2ErrWindowOverflow = "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
inline constexpr std::string_view kH2ErrPseudoInTrailers = "PSEUDO-HEADER fields cannot appear in trailers.";
inline constexpr std::string_view kH2ErrPushFromClient = "PUSH_PROMISE cannot be received by a server.";
inline constexpr std::string_view kH2ErrFlowControl = "DATA FRAME: received beyond the flow-control window.";
inline constexpr std::string_view kH2ErrHeaderBlockTooLong = "Header block is too long.";
inline constexpr std::string_view kH2ErrEmptyDataFlood = "Too many empty DATA frames.";
inline constexpr std::string_view kH2ErrRapidReset = "Too many streams reset.";
inline constexpr std::string_view kH2ErrControlFlood = "Too many SETTINGS or PING frames.";
inline constexpr std::string_view kH2ErrBodyTooLarge = "Request body is too large.";
inline constexpr std::string_view kH2ErrConnectionBodies = "Request bodies held for this connection are too large.";

struct TqelHTTP2_SessionOptions {
    TqelHTTP2_Frame_Settings Settings;   // what the server advertises
    std::uint32_t MaxActiveStreams = 256; // streams beyond it are refused when Settings allows more
    std::uint64_t MaxBodySize = 16 * 1024 * 1024; // a request body kept in memory
    // Request bodies kept in memory for the connection's streams until they are answered, all
    // together: a stream whose DATA would pass it is refused (RST_STREAM REFUSED_STREAM).
    std::uint64_t MaxConnectionBodySize = 32 * 1024 * 1024;
    // A tighter bound for one request's body, told from its head (what its endpoint takes at
    // most): a request announcing more is answered 413 before its body comes.
    std::function<std::optional<std::uint64_t>(const TqelHTTP2HeaderList& aHeaders)> BodyLimitFor;
    std::size_t MaxHeaderListSize = kHPackDefaultMaxHeaderListSize; // decoded; past it: 431
    std::size_t MaxHeaderBlockSize = 256 * 1024;  // encoded octets of one block, CONTINUATION included
    std::uint32_t MaxContinuationFrames = 1024;   // frames of one block
    std::uint32_t MaxEmptyDataFrames = 1024;      // DATA frames with no octets and no END_STREAM
    // Streams the peer resets before their answer is out, and SETTINGS and PING frames, each
    // spend a token of a bucket of Burst refilled at Rate per second; an empty bucket ends the
    // connection with ENHANCE_YOUR_CALM.
    std::uint32_t ResetBurst = 1000;
    std::uint32_t ResetRate = 100;
    std::uint32_t ControlBurst = 10000;
    std::uint32_t ControlRate = 1000;
};

// A request complete with its body, to be answered on StreamIdentifier.
struct TqelHTTP2_CompletedRequest {
    std::uint32_t StreamIdentifier = 0;
    std::uint32_t StreamIdentifierRequest = 0; // the client stream; 0 for a pushed request
    std::uint32_t StreamIdentifierPush = 0;    // the promised stream of a pushed request; 0 otherwise
    TqelHTTP2HeaderList Headers;
    std::vector<std::uint8_t> Body;
    std::shared_ptr<platform::http::BodySink> PostStream;
};

// A token bucket (the flood bounds).
class TqelHTTP2_RateBudget {
public:
    using Clock = std::chrono::steady_clock;
    TqelHTTP2_RateBudget(std::uint32_t aBurst, std::uint32_t aRate) : FBurst(aBurst), FRate(aRate), FTokens(aBurst) {}
    // Spends one token; false when none is left.
    bool Spend(Clock::time_point aNow);

private:
    double FBurst;
    double FRate;
    double FTokens;
    Clock::time_point FLast{};
};

class TqelHTTP2_ServerSession {
public:
    using Clock = std::chrono::steady_clock;
    using CreatePostStreamHook =
        std::function<std::shared_ptr<platform::http::BodySink>(const TqelHTTP2HeaderList& aHeaders)>;

    explicit TqelHTTP2_ServerSession(TqelHTTP2_SessionOptions aOptions = {});

    // The server's SETTINGS (only values that differ from the protocol's defaults).
    void Start();
    // Feeds received octets (after the client preface). False once the connection has to end:
    // a GOAWAY is in the output and nothing more is read.
    bool Put(std::span<const std::uint8_t> aBytes);
    // Octets to send, in order; the session keeps none of them.
    std::vector<std::uint8_t> TakeOutput();
    bool HasOutput() const { return !FOutput.empty(); }
    // Request body octets held in memory for streams not yet answered.
    std::uint64_t HeldBodyBytes() const { return FHeldBodyBytes; }
    // Requests completed by the octets fed so far, in the order they completed.
    std::vector<TqelHTTP2_CompletedRequest> TakeRequests();

    // Answers a stream: HEADERS (with CONTINUATION when long), then the body as windows allow.
    // aHeaders starts with ":status". No body (nullptr or empty) ends the stream with HEADERS.
    // False when the stream is gone (reset by the peer, or the connection ended).
    bool Respond(std::uint32_t aStreamIdentifier, const TqelHTTP2HeaderList& aHeaders,
                 std::unique_ptr<TqelHTTP2_ResponseBody> aBody);
    // Refuses a stream with RST_STREAM.
    void ResetStream(std::uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode);
    // PUSH_PROMISE of "GET aPath" on aStreamIdentifier; the promised stream's request is queued
    // for TakeRequests. 0 when the peer does not take pushes now.
    std::uint32_t Promise(std::uint32_t aStreamIdentifier, const std::string& aScheme, const std::string& aAuthority,
                          const std::string& aPath);
    // DATA frames within the windows, at most about aMaxOctets of payload.
    void Pump(std::size_t aMaxOctets);
    // Some response body could go out now (windows permit) but was held back by Pump's bound.
    bool HasSendableData() const;
    // GOAWAY with the last stream accepted; nothing more is read. Idempotent.
    void GoAway(Th2ErrorCodes aErrorCode);
    // A PING (ACK clear) with the payload of the last one answered.
    void Ping();

    bool Ended() const { return FEnded; }
    bool IsStreamLive(std::uint32_t aStreamIdentifier) const;
    // Streams opened by the peer and not yet answered in full.
    std::size_t ActiveStreams() const;
    // Stream records held (all non-closed streams).
    std::size_t StreamRecords() const { return FStreams.size(); }
    // The error that ended the connection or reset a stream last, for the log.
    const TqelHTTP2Error& LastError() const { return FLastError; }

    void SetOnCreatePostStream(CreatePostStreamHook aValue) { FOnCreatePostStream = std::move(aValue); }
    void SetClock(std::function<Clock::time_point()> aValue) { FClock = std::move(aValue); }

private:
    using Stream = TqelHTTP2_StreamResponse;
    // What handling one frame leads to.
    void OnFrame(TqelHTTP2AnyFrame& aFrame);
    void OnData(TqelHTTP2_Frame_Data& aFrame);
    void OnHeaders(TqelHTTP2_Frame_Headers& aFrame);
    void OnContinuation(TqelHTTP2_Frame_Continuation& aFrame);
    void DecodeFragment(std::span<const std::uint8_t> aFragment);
    void OnHeaderBlockEnd();
    void OnRequestHeaders(std::uint32_t aStreamIdentifier, TqelHTTP2HeaderList&& aHeaders, bool aEndStream);
    void OnPriority(const TqelHTTP2_Frame_Priority& aFrame);
    void OnRSTStream(const TqelHTTP2_Frame_RSTStream& aFrame);
    void OnSettings(const TqelHTTP2_Frame_Settings& aFrame);
    void OnPing(const TqelHTTP2_Frame_Ping& aFrame);
    void OnWindowUpdate(const TqelHTTP2_Frame_WindowUpdate& aFrame);
    void ApplyInitialWindowSize(std::uint32_t aValue);

    // Body octets received: bookkeeping, storage, WINDOW_UPDATE.
    void ReceiveBody(Stream& aStream, std::span<const std::uint8_t> aData, std::uint32_t aFrameLength);
    // Keeps body octets in memory within the stream's and the connection's bounds; false when
    // the stream was answered or refused instead.
    bool HoldBody(Stream& aStream, std::span<const std::uint8_t> aData);
    void OpenStreamWindow(Stream& aStream, std::uint32_t aFrameLength);
    // The bound of a request's in-memory body; false when its announced length is already past
    // it and it was answered 413.
    bool LimitBody(Stream& aStream);
    void ReplenishConnectionWindow(std::uint32_t aOctets);
    void EndRequest(Stream& aStream);
    void Complete(Stream& aStream);

    // The stream's state as the peer sees it: idle (never opened), open/half-closed (a record),
    // or closed.
    Stream* Find(std::uint32_t aStreamIdentifier);
    bool IsIdle(std::uint32_t aStreamIdentifier) const;
    bool RecentlyReset(std::uint32_t aStreamIdentifier) const;
    void CloseStream(std::uint32_t aStreamIdentifier);
    void AfterLocalEnd(Stream& aStream);

    void Fail(const TqelHTTP2Error& aError);
    void Fail(Th2ErrorCodes aErrorCode, std::string_view aMessage, Th2ErrorResponse aResponse = h2errGO_AWAY,
              std::uint32_t aStreamIdentifier = 0);
    void WriteHeaderBlock(std::uint32_t aStreamIdentifier, const TqelHTTP2HeaderList& aHeaders, bool aEndStream);
    void WriteStatusOnly(std::uint32_t aStreamIdentifier, std::int32_t aStatus);
    // One DATA frame of the stream's body within the windows and aRoom; its payload size.
    std::size_t SendFrame(Stream& aStream, std::size_t aRoom);
    Clock::time_point Now() const { return FClock ? FClock() : Clock::now(); }

    TqelHTTP2_SessionOptions FOptions;
    TqelHTTP2_FrameReader FReader{h2frServerRead};
    TqelHTTP2_HPACK FDecoder;
    TqelHTTP2_HPACK FEncoder;
    TqelHTTP2_Frame_Settings FPeerSettings;
    TqelHTTP2_Frame_Ping FPing;
    std::vector<std::uint8_t> FOutput;
    std::deque<TqelHTTP2_CompletedRequest> FCompleted;
    std::map<std::uint32_t, Stream> FStreams;
    std::deque<std::uint32_t> FResetByUs; // recent streams we reset: their late frames are ignored
    std::uint32_t FLastClientStream = 0;
    std::uint32_t FNextPushStream = 2;
    std::uint32_t FPumpAfter = 0; // round-robin position
    std::int64_t FSendWindow = 65535;
    std::int64_t FRecvUnacked = 0;
    std::int64_t FRecvWindow = 65535;
    std::uint64_t FHeldBodyBytes = 0;
    bool FSettingsReceived = false;
    bool FPeerGoAway = false;
    bool FEnded = false;
    // The header block being gathered.
    bool FBlockOpen = false;
    std::uint32_t FBlockStream = 0;
    bool FBlockEndStream = false;
    bool FBlockTrailers = false;
    bool FBlockIgnore = false;   // a stream we reset: decoded for the table's sake only
    bool FBlockTooLarge = false; // the decoded list passed its bound
    std::size_t FBlockOctets = 0;
    std::uint32_t FBlockFrames = 0;
    TqelHTTP2HeaderList FBlockHeaders;
    std::uint32_t FEmptyDataFrames = 0;
    TqelHTTP2_RateBudget FResetBudget;
    TqelHTTP2_RateBudget FControlBudget;
    TqelHTTP2Error FLastError;
    CreatePostStreamHook FOnCreatePostStream;
    std::function<Clock::time_point()> FClock;
};

} // namespace qel
