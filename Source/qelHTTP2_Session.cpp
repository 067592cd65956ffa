/*
 * Turns received octets into frames, checks them against stream and connection state, and collects
 * finished requests. Put() passes frames to OnFrame(), whose handlers update FStreams, the windows
 * and the FBlock fields; a request goes from OnHeaders() through OnHeaderBlockEnd() and
 * OnRequestHeaders() to EndRequest() and Complete(), which queues it for TakeRequests(). Frames to
 * send gather in FOutput. Fail() either resets one stream or ends the connection by setting
 * FEnded, while some refusals are answered with a status instead. Many of these calls can erase
 * the stream at hand, so a Stream reference must not be used after them.
 */
#include "qelHTTP2_Session.h"

#include "platform/http/PostStream.h"

#include <algorithm>

namespace qel {

namespace {

// The largest flow-control window, 2^31-1 (RFC 7540 section 6.9.1). Windows are kept in 64 bits,
// so a sum past it can be compared before anything wraps.
constexpr std::int64_t kMaxWindow = 2147483647;
// Streams we reset whose late frames are still ignored rather than taken as errors.
constexpr std::size_t kRememberedResets = 128;

bool IsPost(const TqelHTTP2HeaderList& aHeaders)
{
    return HeaderValue(aHeaders, ":method") == "POST";
}

} // namespace

// Refills by the time passed, up to the burst, then takes one token. With a burst of 1000 and a
// rate of 100, a thousand calls at once empty the bucket and 10 ms earn one more. The first call
// refills nothing, as the bucket starts full.
bool TqelHTTP2_RateBudget::Spend(Clock::time_point aNow)
{
    if (FLast != Clock::time_point{}) {
        const double seconds = std::chrono::duration<double>(aNow - FLast).count();
        // A clock that steps back adds nothing rather than draining the bucket.
        FTokens = std::min(FBurst, FTokens + std::max(0.0, seconds) * FRate);
    }
    // Moved on refusal too; the fraction earned stays in FTokens. At 100 per second, 6 ms after
    // empty gives 0.6 and a refusal, and another 6 ms gives 1.2 and a pass.
    FLast = aNow;
    if (FTokens < 1.0)
        return false;
    FTokens -= 1.0;
    return true;
}

// The budgets read FOptions and not aOptions, which has been moved from by then; this relies on
// FOptions being declared before them.
TqelHTTP2_ServerSession::TqelHTTP2_ServerSession(TqelHTTP2_SessionOptions aOptions)
    : FOptions(std::move(aOptions)), FResetBudget(FOptions.ResetBurst, FOptions.ResetRate),
      FControlBudget(FOptions.ControlBurst, FOptions.ControlRate)
{
    // Past this size the decoder reports hpdsListTooLarge, which leads to a 431 for that request
    // and not to the end of the connection.
    FDecoder.SetMaxHeaderListSize(FOptions.MaxHeaderListSize);
}

void TqelHTTP2_ServerSession::Start()
{
    TqelHTTP2_Frame_Settings settings = FOptions.Settings;
    // SETTINGS belong to the connection, hence stream 0, and this frame is no acknowledgement,
    // whatever the options hold.
    settings.ACK = false;
    settings.StreamIdentifier = 0;
    WriteFrame(settings, FOutput);
}

// ---- Reading ----------------------------------------------------------------------------------

bool TqelHTTP2_ServerSession::Put(std::span<const std::uint8_t> aBytes)
{
    // One call may carry several frames or a part of one: the reader says how many octets it used,
    // and a result that is neither frame nor error just goes on. An error limited to one stream
    // lets the loop continue; once FEnded is set, the remaining octets are dropped.
    std::size_t pos = 0;
    while (!FEnded && pos < aBytes.size()) {
        TqelHTTP2ReadResult result;
        pos += FReader.Put(aBytes.subspan(pos), result);
        if (result.Event == h2rdFrame)
            OnFrame(result.Frame);
        else if (result.Event == h2rdError)
            Fail(result.Error);
    }
    return !FEnded;
}

void TqelHTTP2_ServerSession::OnFrame(TqelHTTP2AnyFrame& aFrame)
{
    // CONTINUATION and RST_STREAM are let through before SETTINGS so that their own handlers judge
    // them: a CONTINUATION without an open block, for instance, fails there with PROTOCOL_ERROR.
    const Th2FrameType type = FrameTypeOf(aFrame);
    // The connection preface goes on with the client's SETTINGS (RFC 7540 section 3.5).
    if (!FSettingsReceived && type != h2ftSETTINGS && type != h2ftRST_STREAM && type != h2ftCONTINUATION)
        return Fail(h2erNO_ERROR, kH2ErrFirstFrameSettings);
    switch (type) {
    case h2ftDATA: return OnData(std::get<TqelHTTP2_Frame_Data>(aFrame));
    case h2ftHEADERS: return OnHeaders(std::get<TqelHTTP2_Frame_Headers>(aFrame));
    case h2ftPRIORITY: return OnPriority(std::get<TqelHTTP2_Frame_Priority>(aFrame));
    case h2ftRST_STREAM: return OnRSTStream(std::get<TqelHTTP2_Frame_RSTStream>(aFrame));
    case h2ftSETTINGS: return OnSettings(std::get<TqelHTTP2_Frame_Settings>(aFrame));
    case h2ftPUSH_PROMISE: return Fail(h2erPROTOCOL_ERROR, kH2ErrPushFromClient); // RFC 7540 section 8.2
    case h2ftPING: return OnPing(std::get<TqelHTTP2_Frame_Ping>(aFrame));
    // Only noted: streams already open are still served.
    case h2ftGOAWAY: FPeerGoAway = true; return;
    case h2ftWINDOW_UPDATE: return OnWindowUpdate(std::get<TqelHTTP2_Frame_WindowUpdate>(aFrame));
    case h2ftCONTINUATION: return OnContinuation(std::get<TqelHTTP2_Frame_Continuation>(aFrame));
    // Frames of other types are ignored, as RFC 7540 section 4.1 asks.
    default: return;
    }
}

void TqelHTTP2_ServerSession::OnData(TqelHTTP2_Frame_Data& aFrame)
{
    const std::uint32_t id = aFrame.StreamIdentifier;
    // Every DATA frame counts against the connection's window, whatever its stream.
    if (aFrame.FrameLength > FRecvWindow)
        return Fail(h2erFLOW_CONTROL_ERROR, kH2ErrFlowControl);
    // Charged before the stream is looked up, so the paths below that drop the frame but keep the
    // connection have to give the octets back through ReplenishConnectionWindow().
    FRecvWindow -= aFrame.FrameLength;
    // Counted over all streams of the connection: with the default of 1024, the 1025th such frame
    // ends it.
    if (aFrame.FrameLength == 0 && !aFrame.EndStream && ++FEmptyDataFrames > FOptions.MaxEmptyDataFrames)
        return Fail(h2erENHANCE_YOUR_CALM, kH2ErrEmptyDataFlood);
    Stream* s = Find(id);
    if (!s) {
        if (IsIdle(id))
            return Fail(h2erPROTOCOL_ERROR, kH2ErrIdleStream);
        // The octets are dropped, but their credit is returned, or late DATA on reset streams
        // would slowly shut the window for the others. A stream we reset lately is then left in
        // peace; another closed one ends the connection.
        ReplenishConnectionWindow(aFrame.FrameLength);
        if (!RecentlyReset(id))
            Fail(h2erSTREAM_CLOSED, kH2ErrClosedStream);
        return;
    }
    // A stream promised by us carries only our answer, so the client may not send a body on it.
    if (s->StreamState == h2ssReservedLocal)
        return Fail(h2erPROTOCOL_ERROR, kH2ErrStreamEven);
    if (s->RemoteClosed())
        return Fail(h2erSTREAM_CLOSED, kH2ErrHalfClosedRemote);
    // Going past the stream's own window costs only this stream, unlike the connection's window
    // above.
    if (aFrame.FrameLength > s->RecvWindow) {
        ReplenishConnectionWindow(aFrame.FrameLength);
        return Fail(h2erFLOW_CONTROL_ERROR, kH2ErrFlowControl, h2errRST_STREAM, id);
    }
    ReceiveBody(*s, aFrame.Data, aFrame.FrameLength);
    s = Find(id); // an answered or failed body closes the stream
    if (s && aFrame.EndStream)
        EndRequest(*s);
}

// Windows are charged with the frame's length and BodyLength with the data alone, because padding
// counts for flow control but is no part of the body. On the early returns the stream has been
// answered or reset, and aStream may be gone.
void TqelHTTP2_ServerSession::ReceiveBody(Stream& aStream, std::span<const std::uint8_t> aData,
                                          std::uint32_t aFrameLength)
{
    const std::uint32_t id = aStream.StreamIdentifier;
    aStream.RecvWindow -= aFrameLength;
    aStream.BodyLength += static_cast<std::int64_t>(aData.size());
    // Done before the body is stored, since the paths that give up on the stream return early and
    // the connection goes on without it.
    ReplenishConnectionWindow(aFrameLength);
    if (!aData.empty()) {
        if (aStream.PostStream) {
            try {
                aStream.PostStream->Write(aData);
            } catch (const std::exception& e) {
                FLastError = MakeHTTP2Error(h2erINTERNAL_ERROR, e.what(), h2errRST_STREAM, id);
                WriteStatusOnly(id, 500);
                return;
            }
        } else if (!HoldBody(aStream, aData)) {
            return;
        }
    }
    OpenStreamWindow(aStream, aFrameLength);
}

// Checks both bounds before storing anything. BodyLength already includes aData, added by
// ReceiveBody(), while FHeldBodyBytes does not, hence the sum in the second check.
bool TqelHTTP2_ServerSession::HoldBody(Stream& aStream, std::span<const std::uint8_t> aData)
{
    const std::uint32_t id = aStream.StreamIdentifier;
    if (static_cast<std::uint64_t>(aStream.BodyLength) > aStream.BodyLimit) {
        FLastError = MakeHTTP2Error(h2erNO_ERROR, kH2ErrBodyTooLarge, h2errRST_STREAM, id);
        WriteStatusOnly(id, 413);
        return false;
    }
    // Bodies that never end on many streams would otherwise hold the stream bound that many times.
    if (FHeldBodyBytes + aData.size() > FOptions.MaxConnectionBodySize) {
        Fail(h2erREFUSED_STREAM, kH2ErrConnectionBodies, h2errRST_STREAM, id);
        return false;
    }
    aStream.Body.insert(aStream.Body.end(), aData.begin(), aData.end());
    // HeldBody remembers this stream's share of FHeldBodyBytes; both must grow together, as
    // CloseStream() subtracts the one from the other. The share stays counted after Complete() has
    // moved the body out, until the stream closes.
    aStream.HeldBody += aData.size();
    FHeldBodyBytes += aData.size();
    return true;
}

void TqelHTTP2_ServerSession::OpenStreamWindow(Stream& aStream, std::uint32_t aFrameLength)
{
    const std::uint32_t id = aStream.StreamIdentifier;
    // The stream's window is opened again once half of it is used (and only while more can come).
    aStream.RecvUnacked += aFrameLength;
    // Must be the same value RecvWindow starts with in OnRequestHeaders(). At 65535 the threshold
    // is 32767: a first frame of 16384 octets waits, a second brings 32768 and sends one
    // WINDOW_UPDATE for all of them.
    const std::int64_t initial = std::max<std::int64_t>(65535, FOptions.Settings.InitialWindowSize);
    if (aStream.RecvUnacked >= initial / 2 && aStream.RecvUnacked > 0) {
        WriteFrame(TqelHTTP2_Frame_WindowUpdate{{id, 0}, static_cast<std::int32_t>(aStream.RecvUnacked)}, FOutput);
        aStream.RecvWindow += aStream.RecvUnacked;
        aStream.RecvUnacked = 0;
    }
}

// Gives octets back to the connection's window in batches, so that small frames do not each cause
// a WINDOW_UPDATE. The total is announced once it reaches 32767, and FRecvWindow grows by just
// what was announced, keeping our count equal to the peer's.
void TqelHTTP2_ServerSession::ReplenishConnectionWindow(std::uint32_t aOctets)
{
    FRecvUnacked += aOctets;
    if (FRecvUnacked < 65535 / 2 || FRecvUnacked == 0)
        return;
    WriteFrame(TqelHTTP2_Frame_WindowUpdate{{0, 0}, static_cast<std::int32_t>(FRecvUnacked)}, FOutput);
    FRecvWindow += FRecvUnacked;
    FRecvUnacked = 0;
}

// The client's side is finished, by END_STREAM on DATA, on the request's HEADERS or on trailers.
// The length check has to come before Complete(), which moves the headers away. A request
// announcing 10 octets that ends with its HEADERS has a BodyLength of 0 and fails the connection.
void TqelHTTP2_ServerSession::EndRequest(Stream& aStream)
{
    const std::string declared = HeaderValue(aStream.Headers, "content-length");
    if (!declared.empty() && HeaderContentLength(aStream.Headers) != aStream.BodyLength)
        return Fail(h2erPROTOCOL_ERROR, kH2ErrContentLength);
    // Our side had already ended, so both are closed now and there is nothing left to dispatch.
    if (aStream.StreamState == h2ssHalfClosedLocal) {
        CloseStream(aStream.StreamIdentifier);
        return;
    }
    aStream.StreamState = h2ssHalfClosedRemote;
    Complete(aStream);
}

// Queues the request once, guarded by RequestDispatched. The stream record stays in FStreams,
// since the answer still needs its state and send window; a sink is shared between the record and
// the request.
void TqelHTTP2_ServerSession::Complete(Stream& aStream)
{
    if (aStream.RequestDispatched)
        return;
    aStream.RequestDispatched = true;
    if (aStream.PostStream) {
        // The sink is finished before the request is queued, so a failure here is answered with
        // 500 and the request never reaches TakeRequests().
        try {
            aStream.PostStream->Finish();
        } catch (const std::exception& e) {
            FLastError = MakeHTTP2Error(h2erINTERNAL_ERROR, e.what(), h2errRST_STREAM, aStream.StreamIdentifier);
            WriteStatusOnly(aStream.StreamIdentifier, 500);
            return;
        }
    }
    TqelHTTP2_CompletedRequest request;
    request.StreamIdentifier = aStream.StreamIdentifier;
    request.StreamIdentifierRequest = aStream.StreamIdentifier;
    request.Headers = std::move(aStream.Headers); // the stream needs them no more
    request.Body = std::move(aStream.Body);
    request.PostStream = aStream.PostStream;
    FCompleted.push_back(std::move(request));
}

// ---- Header blocks ----------------------------------------------------------------------------

void TqelHTTP2_ServerSession::OnHeaders(TqelHTTP2_Frame_Headers& aFrame)
{
    const std::uint32_t id = aFrame.StreamIdentifier;
    if (id % 2 == 0)
        return Fail(h2erPROTOCOL_ERROR, kH2ErrStreamEven);
    bool ignore = false;
    bool trailers = false;
    if (Stream* s = Find(id)) {
        if (s->RemoteClosed())
            return Fail(h2erSTREAM_CLOSED, kH2ErrHalfClosedRemote);
        // A second block on an open stream is only allowed as trailers (RFC 7540 section 8.1).
        if (!aFrame.EndStream)
            return Fail(h2erPROTOCOL_ERROR, kH2ErrSecondHeaders);
        trailers = true;
    } else if (!IsIdle(id)) {
        if (!RecentlyReset(id))
            return Fail(h2erSTREAM_CLOSED, kH2ErrClosedStream);
        ignore = true; // decoded all the same: the table has to stay in step
    }
    FBlockOpen = true;
    FBlockStream = id;
    FBlockEndStream = aFrame.EndStream;
    FBlockTrailers = trailers;
    FBlockIgnore = ignore;
    FBlockTooLarge = false;
    FBlockOctets = 0;
    FBlockFrames = 0;
    FBlockHeaders.clear();
    // Starts the decoder's block before the first fragment; OnHeaderBlockEnd() closes it with
    // EndBlock().
    FDecoder.BeginBlock();
    DecodeFragment(aFrame.HeaderBlockFragment);
    // Without END_HEADERS the block stays open, and OnContinuation() takes the next fragments.
    if (!FEnded && aFrame.EndHeaders)
        OnHeaderBlockEnd();
}

void TqelHTTP2_ServerSession::OnContinuation(TqelHTTP2_Frame_Continuation& aFrame)
{
    if (!FBlockOpen)
        return Fail(h2erPROTOCOL_ERROR, kH2ErrContinuationWithoutBlock);
    DecodeFragment(aFrame.PayLoad);
    if (!FEnded && aFrame.EndHeaders)
        OnHeaderBlockEnd();
}

// Both bounds are tested before decoding, so a fragment past them costs no decoding work. The
// HEADERS frame counts as one, hence the + 1: with the default of 1024, 1025 frames pass and the
// next one fails.
void TqelHTTP2_ServerSession::DecodeFragment(std::span<const std::uint8_t> aFragment)
{
    FBlockOctets += aFragment.size();
    if (FBlockOctets > FOptions.MaxHeaderBlockSize || ++FBlockFrames > FOptions.MaxContinuationFrames + 1)
        return Fail(h2erENHANCE_YOUR_CALM, kH2ErrHeaderBlockTooLong);
    const auto result = FDecoder.DecodeFragment(aFragment, FBlockHeaders);
    // A failed block leaves the compression table in doubt for the blocks after it, so the error
    // is raised at once; a list that is merely too large is noted and decoding goes on.
    if (result.Status == hpdsFailed)
        return Fail(result.ToHTTP2Error());
    if (result.Status == hpdsListTooLarge)
        FBlockTooLarge = true;
}

// Control comes here once per block, from the frame with END_HEADERS. Ignored blocks stop after
// EndBlock(), having served the table. Trailer fields are checked but not kept; their arrival just
// ends the request.
void TqelHTTP2_ServerSession::OnHeaderBlockEnd()
{
    FBlockOpen = false;
    const auto result = FDecoder.EndBlock();
    if (result.Status == hpdsFailed)
        return Fail(result.ToHTTP2Error());
    if (result.Status == hpdsListTooLarge)
        FBlockTooLarge = true;
    if (FBlockIgnore)
        return;
    if (FBlockTrailers) {
        // Trailers carry no pseudo-header fields (RFC 7540 section 8.1.2.1).
        const bool pseudo = std::any_of(FBlockHeaders.begin(), FBlockHeaders.end(),
                                        [](const auto& f) { return f.Name.starts_with(':'); });
        if (pseudo)
            return Fail(h2erPROTOCOL_ERROR, kH2ErrPseudoInTrailers, h2errRST_STREAM, FBlockStream);
        // Looked up again by number, as the driver may have called ResetStream() between two Put()
        // calls while the block was still open.
        if (Stream* s = Find(FBlockStream))
            EndRequest(*s);
        return;
    }
    OnRequestHeaders(FBlockStream, std::move(FBlockHeaders), FBlockEndStream);
}

void TqelHTTP2_ServerSession::OnRequestHeaders(std::uint32_t aStreamIdentifier, TqelHTTP2HeaderList&& aHeaders,
                                               bool aEndStream)
{
    // Set before the checks, so a GOAWAY they cause names this stream. It also closes the lower
    // numbers: after stream 5, an unused stream 3 is no longer idle.
    FLastClientStream = aStreamIdentifier;
    // A list that passed its bound may be incomplete, so its fields are not judged; it gets its
    // 431 below.
    if (!FBlockTooLarge)
        if (auto error = CheckHeaderList(aHeaders, h2frServerRead))
            return Fail(*error);
    const auto advertised = FOptions.Settings.MaxConcurrentStreams;
    // Counted before the new record exists, so reaching a limit already refuses this stream.
    // Passing the advertised limit breaks our SETTINGS and ends the connection. MaxActiveStreams
    // was not announced, so it costs only this stream, with a code that tells the client it may
    // try again.
    const std::size_t active = ActiveStreams();
    if (advertised != 2147483647 && active >= advertised)
        return Fail(h2erPROTOCOL_ERROR, kH2ErrConcurrentStreams);
    if (active >= FOptions.MaxActiveStreams)
        return Fail(h2erREFUSED_STREAM, kH2ErrConcurrentStreams, h2errRST_STREAM, aStreamIdentifier);
    Stream& s = FStreams[aStreamIdentifier];
    s.StreamIdentifier = aStreamIdentifier;
    s.StreamState = aEndStream ? h2ssHalfClosedRemote : h2ssOpen;
    // Each direction starts from the receiver's setting: sending from the peer's, receiving from
    // ours, though not below the protocol's default of 65535.
    s.SendWindow = FPeerSettings.InitialWindowSize;
    s.RecvWindow = std::max<std::int64_t>(65535, FOptions.Settings.InitialWindowSize);
    s.BodyLimit = FOptions.MaxBodySize;
    s.Headers = std::move(aHeaders);
    if (FBlockTooLarge) {
        // The list passed its bound but the table is in step: refuse this request only.
        FLastError = MakeHTTP2Error(h2erNO_ERROR, "Request header fields too large", h2errRST_STREAM, aStreamIdentifier);
        return WriteStatusOnly(aStreamIdentifier, 431);
    }
    // Only a POST with a body still to come asks for a sink. The hook may return null; the body is
    // then held in memory and LimitBody() applies.
    if (!aEndStream && IsPost(s.Headers) && FOnCreatePostStream) {
        try {
            s.PostStream = FOnCreatePostStream(s.Headers);
        } catch (const std::exception& e) {
            FLastError = MakeHTTP2Error(h2erINTERNAL_ERROR, e.what(), h2errRST_STREAM, aStreamIdentifier);
            return WriteStatusOnly(aStreamIdentifier, 500);
        }
    }
    if (!aEndStream && !s.PostStream && !LimitBody(s))
        return;
    if (aEndStream) {
        // Back to open, so that EndRequest() makes the move to half-closed itself and also checks
        // a declared length against the empty body.
        s.StreamState = h2ssOpen;
        EndRequest(s);
    }
}

// The hook can only tighten the bound: with 16 MiB in the options, an answer of 1 MiB gives 1 MiB
// and one of 64 MiB leaves 16 MiB. On false the stream has been answered, and the caller must not
// go on with it.
bool TqelHTTP2_ServerSession::LimitBody(Stream& aStream)
{
    const std::uint32_t id = aStream.StreamIdentifier;
    try {
        if (FOptions.BodyLimitFor)
            if (const auto tighter = FOptions.BodyLimitFor(aStream.Headers))
                aStream.BodyLimit = std::min(aStream.BodyLimit, *tighter);
    } catch (const std::exception& e) {
        FLastError = MakeHTTP2Error(h2erINTERNAL_ERROR, e.what(), h2errRST_STREAM, id);
        WriteStatusOnly(id, 500);
        return false;
    }
    // Refused before any of the body comes (RFC 9110 section 15.5.14).
    const std::int64_t announced = HeaderContentLength(aStream.Headers);
    // An absent length reads as 0 and passes; HoldBody() then applies the bound as the octets
    // come. The test for negative values keeps the cast from turning one into a huge number.
    if (announced < 0 || static_cast<std::uint64_t>(announced) <= aStream.BodyLimit)
        return true;
    FLastError = MakeHTTP2Error(h2erNO_ERROR, kH2ErrBodyTooLarge, h2errRST_STREAM, id);
    WriteStatusOnly(id, 413);
    return false;
}

// ---- Other frames -----------------------------------------------------------------------------

void TqelHTTP2_ServerSession::OnPriority(const TqelHTTP2_Frame_Priority&)
{
    // Accepted in every state, idle included (RFC 7540 section 5.1); the order of answers is ours.
}

void TqelHTTP2_ServerSession::OnRSTStream(const TqelHTTP2_Frame_RSTStream& aFrame)
{
    const std::uint32_t id = aFrame.StreamIdentifier;
    if (IsIdle(id))
        return Fail(h2erPROTOCOL_ERROR, kH2ErrIdleStream);
    // A stream no longer held has nothing to cancel and spends no token.
    if (!Find(id))
        return;
    // Streams opened and reset before their answer is out cost work for nothing (CVE-2023-44487).
    if (!FResetBudget.Spend(Now()))
        return Fail(h2erENHANCE_YOUR_CALM, kH2ErrRapidReset);
    // The number is not put in FResetByUs: that list is for frames already on their way when we
    // reset, and a peer that reset the stream itself should send no more DATA on it.
    CloseStream(id);
}

void TqelHTTP2_ServerSession::OnSettings(const TqelHTTP2_Frame_Settings& aFrame)
{
    FSettingsReceived = true;
    if (aFrame.ACK)
        return;
    if (!FControlBudget.Spend(Now()))
        return Fail(h2erENHANCE_YOUR_CALM, kH2ErrControlFlood);
    // Has to run before FPeerSettings is replaced, because it needs the old value for the
    // difference. When it fails, the GOAWAY is already written and no acknowledgement may follow.
    ApplyInitialWindowSize(aFrame.InitialWindowSize);
    if (FEnded)
        return;
    FPeerSettings = aFrame;
    FPeerSettings.ACK = false;
    // Our encoder must stay within the table the peer is ready to keep for decoding.
    FEncoder.SetDynamicTableSizeLimit(aFrame.HeaderTableSize);
    TqelHTTP2_Frame_Settings ack;
    ack.ACK = true;
    WriteFrame(ack, FOutput);
}

// A window may go below zero: with an old value of 65535 and 60000 octets sent, 5535 remain, and a
// new value of 16384 makes that -43616. Sending then waits for WINDOW_UPDATE. The connection's
// window is untouched.
void TqelHTTP2_ServerSession::ApplyInitialWindowSize(std::uint32_t aValue)
{
    // A new initial window moves every stream's window by the difference (RFC 7540 section 6.9.2).
    const std::int64_t delta = static_cast<std::int64_t>(aValue) - FPeerSettings.InitialWindowSize;
    for (auto& [id, s] : FStreams) {
        s.SendWindow += delta;
        if (s.SendWindow > kMaxWindow)
            return Fail(h2erFLOW_CONTROL_ERROR, kH2ErrWindowOverflow);
    }
}

void TqelHTTP2_ServerSession::OnPing(const TqelHTTP2_Frame_Ping& aFrame)
{
    // An acknowledgement answers our own Ping(); replying to it would start an endless exchange.
    if (aFrame.ACK)
        return;
    if (!FControlBudget.Spend(Now()))
        return Fail(h2erENHANCE_YOUR_CALM, kH2ErrControlFlood);
    // Kept for Ping(), which sends this payload again.
    FPing.PayLoad = aFrame.PayLoad;
    TqelHTTP2_Frame_Ping answer;
    answer.ACK = true;
    answer.PayLoad = aFrame.PayLoad;
    WriteFrame(answer, FOutput);
}

// Only adds credit; no DATA is written here. An overflow of the connection's window ends the
// connection, one of a stream's window just that stream. From 65535, an increment of 2147483647
// gives 2147549182, past the maximum.
void TqelHTTP2_ServerSession::OnWindowUpdate(const TqelHTTP2_Frame_WindowUpdate& aFrame)
{
    const std::uint32_t id = aFrame.StreamIdentifier;
    if (id == 0) {
        FSendWindow += aFrame.WindowSizeIncrement;
        if (FSendWindow > kMaxWindow)
            Fail(h2erFLOW_CONTROL_ERROR, kH2ErrWindowOverflow);
        return;
    }
    if (IsIdle(id))
        return Fail(h2erPROTOCOL_ERROR, kH2ErrIdleStream);
    Stream* s = Find(id);
    if (!s)
        return; // a stream that closed a moment ago
    s->SendWindow += aFrame.WindowSizeIncrement;
    if (s->SendWindow > kMaxWindow)
        Fail(h2erFLOW_CONTROL_ERROR, kH2ErrWindowOverflow, h2errRST_STREAM, id);
}

// ---- Streams ----------------------------------------------------------------------------------

TqelHTTP2_ServerSession::Stream* TqelHTTP2_ServerSession::Find(std::uint32_t aStreamIdentifier)
{
    const auto it = FStreams.find(aStreamIdentifier);
    return it == FStreams.end() ? nullptr : &it->second;
}

// Odd numbers are the client's, even ones our pushes, and each side uses its numbers in rising
// order, so one counter per side is enough. With FLastClientStream at 7, stream 9 is idle and
// stream 5 is not.
bool TqelHTTP2_ServerSession::IsIdle(std::uint32_t aStreamIdentifier) const
{
    if (aStreamIdentifier % 2 == 1)
        return aStreamIdentifier > FLastClientStream;
    return aStreamIdentifier >= FNextPushStream;
}

bool TqelHTTP2_ServerSession::RecentlyReset(std::uint32_t aStreamIdentifier) const
{
    return std::find(FResetByUs.begin(), FResetByUs.end(), aStreamIdentifier) != FResetByUs.end();
}

// Erasing the record is what makes a stream closed: from then on Find() gives null while IsIdle()
// stays false. References to the record are dead afterwards; an unknown number is ignored.
void TqelHTTP2_ServerSession::CloseStream(std::uint32_t aStreamIdentifier)
{
    const auto it = FStreams.find(aStreamIdentifier);
    if (it == FStreams.end())
        return;
    // An answered or reset stream's body no longer counts against the connection.
    FHeldBodyBytes -= it->second.HeldBody;
    FStreams.erase(it);
}

bool TqelHTTP2_ServerSession::IsStreamLive(std::uint32_t aStreamIdentifier) const
{
    return !FEnded && FStreams.contains(aStreamIdentifier);
}

std::size_t TqelHTTP2_ServerSession::ActiveStreams() const
{
    return static_cast<std::size_t>(
        std::count_if(FStreams.begin(), FStreams.end(), [](const auto& entry) { return entry.second.Active(); }));
}

// Requests whose stream was reset while they waited are dropped, as nobody can receive the answer.
// After GoAway() no stream counts as live, so the result is empty.
std::vector<TqelHTTP2_CompletedRequest> TqelHTTP2_ServerSession::TakeRequests()
{
    std::vector<TqelHTTP2_CompletedRequest> taken;
    for (auto& request : FCompleted)
        if (IsStreamLive(request.StreamIdentifier))
            taken.push_back(std::move(request));
    FCompleted.clear();
    return taken;
}

// ---- Errors -----------------------------------------------------------------------------------

void TqelHTTP2_ServerSession::Fail(Th2ErrorCodes aErrorCode, std::string_view aMessage, Th2ErrorResponse aResponse,
                                   std::uint32_t aStreamIdentifier)
{
    Fail(MakeHTTP2Error(aErrorCode, aMessage, aResponse, aStreamIdentifier));
}

// The first error that ends the connection stays in FLastError, since later ones return at once.
// Callers must stop after this call: the stream or the whole connection may be finished.
void TqelHTTP2_ServerSession::Fail(const TqelHTTP2Error& aError)
{
    if (FEnded)
        return;
    FLastError = aError;
    if (aError.ErrorResponse == h2errRST_STREAM) {
        ResetStream(aError.StreamIdentifier, aError.ErrorCode);
        return;
    }
    GoAway(aError.ErrorCode);
}

// Stream 0 is the connection itself and cannot be reset. The stream needs no record: one refused
// in OnRequestHeaders() has none, but is remembered all the same, so DATA the client had already
// sent is ignored.
void TqelHTTP2_ServerSession::ResetStream(std::uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode)
{
    if (FEnded || aStreamIdentifier == 0)
        return;
    WriteFrame(TqelHTTP2_Frame_RSTStream{{aStreamIdentifier, 0}, aErrorCode}, FOutput);
    CloseStream(aStreamIdentifier);
    FResetByUs.push_back(aStreamIdentifier);
    // The oldest number goes first; a late DATA frame for it then counts as sent on a closed
    // stream and ends the connection.
    if (FResetByUs.size() > kRememberedResets)
        FResetByUs.pop_front();
}

// LastStreamid tells the client that requests above it were not handled and can be sent again
// elsewhere. The frame is written before FEnded is set, and the driver still has to send FOutput
// after Put() has returned false.
void TqelHTTP2_ServerSession::GoAway(Th2ErrorCodes aErrorCode)
{
    if (FEnded)
        return;
    TqelHTTP2_Frame_GoAway frame;
    frame.ErrorCode = aErrorCode;
    frame.LastStreamid = FLastClientStream;
    WriteFrame(frame, FOutput);
    FEnded = true;
    FBlockOpen = false;
}

void TqelHTTP2_ServerSession::Ping()
{
    if (FEnded)
        return;
    TqelHTTP2_Frame_Ping ping;
    ping.PayLoad = FPing.PayLoad;
    WriteFrame(ping, FOutput);
}

} // namespace qel
