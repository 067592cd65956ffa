// The sending side of a server session: responses, DATA within the windows, server push.
#include "qelHTTP2_Session.h"

#include <algorithm>
#include <utility>

namespace qel {

namespace {

// Fills in the length and END_STREAM of a DATA frame header written at aAt.
void PatchDataFrameHeader(std::vector<std::uint8_t>& aOut, std::size_t aAt, std::uint32_t aLength, bool aLast)
{
    // The length is a 24-bit big-endian number, so a full frame of 16384 (0x4000) becomes 0x00,
    // 0x40, 0x00. Octet 3, the type, is left alone; octet 4 holds the flags.
    aOut[aAt] = static_cast<std::uint8_t>(aLength >> 16);
    aOut[aAt + 1] = static_cast<std::uint8_t>(aLength >> 8);
    aOut[aAt + 2] = static_cast<std::uint8_t>(aLength);
    aOut[aAt + 4] = aLast ? kH2FlagEndStream : 0;
}

} // namespace

std::vector<std::uint8_t> TqelHTTP2_ServerSession::TakeOutput()
{
    return std::exchange(FOutput, {});
}

void TqelHTTP2_ServerSession::WriteHeaderBlock(std::uint32_t aStreamIdentifier, const TqelHTTP2HeaderList& aHeaders,
                                               bool aEndStream)
{
    TqelHTTP2_Frame_Headers frame;
    frame.StreamIdentifier = aStreamIdentifier;
    frame.EndHeaders = true;
    frame.EndStream = aEndStream;
    // Comes before Encode because HPACK allows a table size update only at the start of a header
    // block. The encoder keeps state between blocks, so each block must reach the peer in the
    // order it was encoded.
    FEncoder.AdjustTableSize();
    FEncoder.Encode(aHeaders, frame.HeaderBlockFragment);
    WriteFrame(frame, FOutput);
}

void TqelHTTP2_ServerSession::WriteStatusOnly(std::uint32_t aStreamIdentifier, std::int32_t aStatus)
{
    Stream* s = Find(aStreamIdentifier);
    if (!s || s->ResponseStarted)
        return;
    WriteHeaderBlock(aStreamIdentifier, {{":status", std::to_string(aStatus)}}, true);
    // Both marks are set before AfterLocalEnd, which may close the stream; s is not used after it.
    s->ResponseStarted = true;
    s->RequestDispatched = true;
    AfterLocalEnd(*s);
}

// Our side of the stream has ended: a request still arriving is cut short (RFC 7540 section 8.1).
void TqelHTTP2_ServerSession::AfterLocalEnd(Stream& aStream)
{
    if (aStream.RemoteClosed())
        CloseStream(aStream.StreamIdentifier);
    else
        ResetStream(aStream.StreamIdentifier, h2erNO_ERROR);
}

bool TqelHTTP2_ServerSession::Respond(std::uint32_t aStreamIdentifier, const TqelHTTP2HeaderList& aHeaders,
                                      std::unique_ptr<TqelHTTP2_ResponseBody> aBody)
{
    Stream* s = Find(aStreamIdentifier);
    if (FEnded || !s || s->ResponseStarted)
        return false;
    // Has to come before AfterLocalEnd: RemoteClosed() is false for h2ssReservedLocal, so a pushed
    // answer without a body would be reset instead of closed.
    if (s->StreamState == h2ssReservedLocal)
        s->StreamState = h2ssHalfClosedRemote; // a pushed stream opens with its answer
    // An empty body counts as none: END_STREAM goes on the HEADERS frame and no DATA follows. A
    // real body is only parked in Pending, for Pump to send.
    const bool hasBody = aBody && aBody->Length() > 0;
    WriteHeaderBlock(aStreamIdentifier, aHeaders, !hasBody);
    s->ResponseStarted = true;
    if (!hasBody)
        AfterLocalEnd(*s);
    else
        s->Pending = std::move(aBody);
    return true;
}

std::size_t TqelHTTP2_ServerSession::SendFrame(Stream& aStream, std::size_t aRoom)
{
    // The smallest limit wins. With a stream window of 65535, a connection window of 20000 and
    // room for 50000, the first frame may take 16384 octets and the next the remaining 3616.
    const std::int64_t window =
        std::min({aStream.SendWindow, FSendWindow, static_cast<std::int64_t>(kH2MaxFrameSize),
                  static_cast<std::int64_t>(aRoom)});
    if (window <= 0 || !aStream.Pending)
        return 0;
    // The frame header goes in first and learns its length once the payload is in.
    const std::size_t header = FOutput.size();
    AppendFrameHeader(FOutput, 0, h2ftDATA, 0, aStream.StreamIdentifier);
    std::size_t length = 0;
    try {
        length = aStream.Pending->AppendTo(FOutput, static_cast<std::size_t>(window));
    } catch (...) {
        // Drops the unfinished frame. The windows have not been charged yet, so output and
        // counters still agree.
        FOutput.resize(header);
        throw;
    }
    const bool last = aStream.Pending->Done();
    PatchDataFrameHeader(FOutput, header, static_cast<std::uint32_t>(length), last);
    aStream.SendWindow -= static_cast<std::int64_t>(length);
    FSendWindow -= static_cast<std::int64_t>(length);
    // Zero is kept for "nothing written", so an empty DATA frame counts as one octet. Pump then
    // sees progress and its budget still shrinks.
    const std::size_t sent = std::max<std::size_t>(1, length);
    if (last) {
        aStream.Pending.reset();
        AfterLocalEnd(aStream);
    }
    return sent;
}

void TqelHTTP2_ServerSession::Pump(std::size_t aMaxOctets)
{
    if (FEnded)
        return;
    // Streams take turns a frame at a time, starting after the one served last.
    std::vector<std::uint32_t> order;
    // SendFrame may close a stream with its last frame, so the loop below works from copied ids
    // and looks each one up again.
    for (const auto& [id, s] : FStreams)
        if (s.Pending)
            order.push_back(id);
    // With ids 1, 3, 5 and FPumpAfter at 3, this finds 5 and the rotation gives 5, 1, 3. The
    // search needs the ids in ascending order.
    const auto first = std::upper_bound(order.begin(), order.end(), FPumpAfter);
    std::rotate(order.begin(), first, order.end());
    if (order.empty())
        return;
    // One buffer for the whole pass: frames of at most 16384 octets, each with its header.
    const std::size_t frames = aMaxOctets / kH2MaxFrameSize + order.size() + 1;
    FOutput.reserve(FOutput.size() + std::min<std::size_t>(aMaxOctets, 1 << 20) + frames * kH2FrameHeaderSize);
    std::size_t sent = 0;
    bool progress = true;
    while (progress && sent < aMaxOctets && FSendWindow > 0) {
        progress = false;
        for (const std::uint32_t id : order) {
            Stream* s = Find(id);
            if (!s)
                continue;
            const std::size_t n = SendFrame(*s, aMaxOctets - sent);
            if (n == 0)
                continue;
            progress = true;
            sent += n;
            FPumpAfter = id;
            if (sent >= aMaxOctets || FSendWindow <= 0)
                return;
        }
    }
}

bool TqelHTTP2_ServerSession::HasSendableData() const
{
    if (FEnded || FSendWindow <= 0)
        return false;
    // Applies the same window tests as SendFrame, so true means Pump could add a frame if given
    // room.
    return std::any_of(FStreams.begin(), FStreams.end(),
                       [](const auto& entry) { return entry.second.Pending && entry.second.SendWindow > 0; });
}

std::uint32_t TqelHTTP2_ServerSession::Promise(std::uint32_t aStreamIdentifier, const std::string& aScheme,
                                               const std::string& aAuthority, const std::string& aPath)
{
    Stream* s = Find(aStreamIdentifier);
    // A promise travels on the client's stream, so it must be made before our side of that stream
    // ends. 2147483646 is the largest even 31-bit stream id; past it, as in every refused case,
    // the result is 0.
    if (FEnded || FPeerGoAway || !FPeerSettings.EnablePush || !s || s->LocalClosed() ||
        FNextPushStream > 2147483646)
        return 0;
    const std::uint32_t promised = FNextPushStream;
    FNextPushStream += 2;
    TqelHTTP2_Frame_PushPromise frame;
    frame.StreamIdentifier = aStreamIdentifier;
    frame.PromisedStreamid = promised;
    frame.EndHeaders = true;
    frame.Headers = {{":method", "GET"}, {":scheme", aScheme}, {":authority", aAuthority}, {":path", aPath}};
    EncodeHeaders(FEncoder, frame);
    WriteFrame(frame, FOutput);
    Stream& pushed = FStreams[promised];
    pushed.StreamIdentifier = promised;
    pushed.StreamIdentifierRequest = aStreamIdentifier;
    pushed.StreamState = h2ssReservedLocal;
    pushed.SendWindow = FPeerSettings.InitialWindowSize;
    pushed.Headers = frame.Headers;
    // No request will arrive on this stream, so it is marked as dispatched and the promised
    // request is queued in FCompleted. Respond later answers it under the promised id.
    pushed.RequestDispatched = true;
    TqelHTTP2_CompletedRequest request;
    request.StreamIdentifier = promised;
    request.StreamIdentifierPush = promised;
    request.Headers = frame.Headers;
    FCompleted.push_back(std::move(request));
    return promised;
}

} // namespace qel
