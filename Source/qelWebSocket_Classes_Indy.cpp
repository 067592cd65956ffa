/*
 * Carries messages over one socket in several forms: RFC 6455 frames, Hixie-76 frames, raw TCP,
 * event streams and HTTP answers. Writers choose the form by Transport and Specification; apart
 * from HTTP/2 output, their bytes pass through DoWriteBytes, which sends at once or collects while
 * buffering is on, with CS() keeping each unit whole. ReadData runs the handshake until the
 * connection is Enabled, then hands input to the TCP splitter or to FeedReader, whose results are
 * delivered or answered. DoClose ends the connection, and FDoDisconnect limits it to one run.
 * BindTCPConnection has to come before any traffic.
 */
#include "qelWebSocket_Classes_Indy.h"

#include "platform/core/TextMatch.h"
#include "platform/http/Response.h"
#include "platform/net/Socket.h"
#include "platform/net/TrafficLog.h"

#include <algorithm>
#include <utility>

namespace qel {

using platform::core::MatchesMask;

namespace {

// A larger input buffer is given back once read rather than kept for the next read.
constexpr std::size_t kKeepInputCapacity = 256 * 1024;

std::span<const std::uint8_t> Bytes(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The last, empty entry ends the HTTP head, so whatever is written after these lines is already
// event data.
constexpr std::string_view kEventStreamHead[] = {
    "HTTP/1.1 200 OK",
    "Content-Type: text/event-stream",
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate",
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT",
    "Pragma: no-cache",
    "Connection: close",
    "",
};

// Text that already begins with an event-stream field is sent as it is: "id:7" passes, while
// "hello" has to become "data: hello".
bool IsEventStreamField(const std::string& text)
{
    for (const char* mask : {"data:*", "retry:*", "event:*", "id:*"})
        if (MatchesMask(text, mask))
            return true;
    return false;
}

} // namespace

// ---- Closing ------------------------------------------------------------------------------

bool TqelWSConnection_Base_Indy::IsFramedTransport() const
{
    const auto t = Transport();
    return t == trpRFC6455 || t == trpFlash || t == trpRFC8441;
}

void TqelWSConnection_Base_Indy::Close()
{
    Close(1000);
}

// With a started HTTP/2 session the GOAWAY is queued and the serving thread does the rest. A
// framed transport gets just its close frame here and the socket stays open. The other transports
// have no close frame, so DoClose ends the socket at once.
void TqelWSConnection_Base_Indy::Close(std::uint32_t aCloseCode)
{
    if (Transport() == trpHTTP2 && HTTP2Started()) {
        // The error code is the close code's low octet (1000 gives 232).
        DoHTTP2GoAway(static_cast<Th2ErrorCodes>(aCloseCode & 0xff));
        return;
    }
    SetDisconnected(true);
    if (IsFramedTransport())
        DoWriteClose(aCloseCode);
    else
        DoClose({}, aCloseCode);
}

void TqelWSConnection_Base_Indy::Disconnect()
{
    DoClose({}, 1000);
}

void TqelWSConnection_Base_Indy::Disconnect(std::uint32_t aCloseCode)
{
    DoClose({}, aCloseCode);
}

void TqelWSConnection_Base_Indy::DoWriteClose(std::uint32_t aCloseCode)
{
    // This mark stops FeedReader, so input that was still waiting is not delivered after the
    // close.
    SetDisconnected(true);
    DoClearInput();
    if (!IsFramedTransport())
        return;
    // The code goes out high byte first: 1000 is 0x03E8, so the payload is 3, 232.
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(aCloseCode >> 8), static_cast<std::uint8_t>(aCloseCode)};
    DoWriteFrame(payload, opClose, false);
}

// Ends the connection once: first the close frame if CleanDisconnect is set, then the socket, then
// aMessage as an exception if those are wanted. It still runs on a connection marked disconnected,
// because Close and DoWriteClose set that mark without ending the socket.
void TqelWSConnection_Base_Indy::DoClose(const std::string& aMessage, std::uint32_t aCloseCode)
{
    if (FDoDisconnect || (!Disconnected() && !HasTCPConnection()))
        return;
    FDoDisconnect = true;
    SetDisconnected(true);
    if (CleanDisconnect()) {
        // A close frame that cannot be written is no reason to stop: the socket still has to be
        // ended below.
        try {
            DoWriteClose(aCloseCode);
        } catch (...) {
        }
    }
    try {
        DisconnectPeer();
    } catch (const platform::net::SocketError& e) {
        // A peer that closed gracefully is an ordinary end and is passed over unless
        // RaiseDisconnectExceptions is set; other socket errors go to the caller.
        if (!e.PeerClosedGracefully() || RaiseDisconnectExceptions())
            throw;
    }
    if (!aMessage.empty() && RaiseDisconnectExceptions())
        throw TqelWSException(aMessage);
}

// Ends the socket without a close frame. On a connection already closing or marked disconnected it
// just sets the mark again and leaves the socket alone.
void TqelWSConnection_Base_Indy::DoDropConnection()
{
    if (FDoDisconnect || Disconnected()) {
        SetDisconnected(true);
        return;
    }
    FDoDisconnect = true;
    SetDisconnected(true);
    DisconnectPeer();
}

// ---- Writes by transport ------------------------------------------------------------------

void TqelWSConnection_Base_Indy::DoWriteData(const std::string& aText, std::uint32_t aSize, TwsStreaming aStreaming)
{
    // Data offered before the connection is enabled is dropped silently, not queued.
    if (!Enabled())
        return;
    switch (Transport()) {
    case trpSSE: DoWriteEventStream(aText); return;
    case trpTCP: DoWriteRaw(Bytes(aText)); return;
    default: break;
    }
    if (Specification() == spRFC6455)
        WriteStreamed(Bytes(aText), UTF16Length(aText), opText, aSize, aStreaming);
    else if (Specification() == spHixie76)
        DoWriteHixie(aText, kHixie76TextKind);
}

void TqelWSConnection_Base_Indy::DoWriteData(const std::vector<std::uint8_t>& aStream, std::uint32_t aSize,
                                             TwsStreaming aStreaming)
{
    if (!Enabled())
        return;
    if (Transport() == trpTCP)
        DoWriteRaw(aStream);
    else if (Specification() == spRFC6455)
        WriteStreamed(aStream, aStream.size(), opBinary, aSize, aStreaming);
}

void TqelWSConnection_Base_Indy::DoPing(const std::string& aText)
{
    switch (Transport()) {
    case trpRFC6455:
    case trpFlash:
    case trpRFC8441:
        RecordPing(aText, true);
        DoWriteFrame(Bytes(aText), opPing, false);
        break;
    case trpSSE:
        RecordPing(aText, false);
        // The text begins with a field name, so DoWriteEventStream puts no "data: " in front of
        // it.
        DoWriteEventStream("event: Ping\ndata: " + aText);
        break;
    case trpHTTP2: // the peer's PING ACK answers at the HTTP/2 level
        DoHTTP2Ping();
        break;
    case trpTCP:
        RecordPing(aText, false);
        DoWriteRaw(Bytes(aText));
        break;
    default:
        RecordPing(aText, false);
        break;
    }
}

// Sends the lines and the body as one write. CS() is held from open to close, so no other thread's
// bytes can land in the buffer meanwhile. The calls inside lock CS() again, so it has to be a lock
// that its holder may take repeatedly.
void TqelWSConnection_Base_Indy::WriteBuffered(const std::vector<std::string>& aLines,
                                               std::span<const std::uint8_t> aBody)
{
    std::lock_guard l(CS());
    DoWriteBufferOpen();
    try {
        for (const auto& line : aLines)
            DoWriteLine(line);
        if (!aBody.empty())
            DoWriteBytes(aBody);
        DoWriteBufferFlush();
    } catch (...) {
        // Closing discards what was collected, so a failure while collecting sends none of it, and
        // the next caller writes directly again.
        DoWriteBufferClose();
        throw;
    }
    DoWriteBufferClose();
}

void TqelWSConnection_Base_Indy::DoWriteEventStream(const std::string& aText)
{
    std::vector<std::string> lines(std::begin(kEventStreamHead), std::end(kEventStreamHead));
    lines.push_back(IsEventStreamField(aText) ? aText : "data: " + aText);
    // The empty line completes the event now; without it the browser would hold the event back
    // until the next write (the repeated head lines are fields it ignores).
    lines.emplace_back();
    WriteBuffered(lines);
}

void TqelWSConnection_Base_Indy::DoWriteRaw(std::span<const std::uint8_t> aBytes)
{
    WriteBuffered({}, aBytes);
}

// ---- HTTP answers -------------------------------------------------------------------------

void TqelWSConnection_Base_Indy::DoSendResponseHTTP(const std::vector<std::uint8_t>& aStream,
                                                    const std::string& aContentType, std::uint32_t aStreamId,
                                                    const std::vector<std::string>& aHeaders)
{
    // aStreamId matters for HTTP/2 alone, where several answers share the connection. The :status
    // pseudo-header has to stand before the regular fields, so extra headers are appended after
    // it.
    if (Transport() == trpHTTP2) {
        std::vector<std::string> lines = {":status: 200", "cache-control: no-cache", "content-type: " + aContentType};
        lines.insert(lines.end(), aHeaders.begin(), aHeaders.end());
        WriteHTTP2Answer(aStreamId, std::move(lines), aStream);
        return;
    }
    std::vector<std::string> lines = {"HTTP/1.1 200 OK", "Cache-Control: no-cache", "Content-Type: " + aContentType};
    if (!FAltSvc.empty())
        lines.push_back(FAltSvc);
    lines.insert(lines.end(), aHeaders.begin(), aHeaders.end());
    lines.emplace_back(kServerHeader);
    // The empty line ends the head; the body must follow it directly.
    lines.emplace_back();
    WriteBuffered(lines, aStream);
}

void TqelWSConnection_Base_Indy::SendResponseHTTP(const std::string& aContent, const std::string& aContentType)
{
    DoSendResponseHTTP(std::vector<std::uint8_t>(aContent.begin(), aContent.end()), aContentType, 0, {});
}

void TqelWSConnection_Base_Indy::DoSendResponseStatus(std::int32_t aCode, const std::string& aText)
{
    WriteBuffered({"HTTP/1.1 " + std::to_string(aCode) + " " + aText, ""});
}

void TqelWSConnection_Base_Indy::DoSendResponseText(std::int32_t aCode, const std::string& aText,
                                                    std::uint32_t aStreamId)
{
    const std::string code = std::to_string(aCode);
    const std::string type = "Content-Type: text/plain; charset=utf-8";
    // Content-Length below is taken from these bytes, not from characters: "é" in UTF-8 counts 2.
    const auto body = Bytes(aText);
    // HTTP/2 framing marks the end of the body and the protocol forbids the Connection field, so
    // this answer goes without a length or a Connection line.
    if (Transport() == trpHTTP2) {
        WriteHTTP2Answer(aStreamId, {":status: " + code, type}, body);
        return;
    }
    WriteBuffered({"HTTP/1.1 " + code + " " + std::string(platform::http::StatusText(aCode)), type,
                   "Content-Length: " + std::to_string(body.size()), "Connection: close", std::string(kServerHeader), ""},
                  body);
}

void TqelWSConnection_Base_Indy::WriteHTTP2Answer(std::uint32_t aStreamId, std::vector<std::string> aLines,
                                                  std::span<const std::uint8_t> aBody)
{
    aLines.emplace_back(kServerHeader);
    // The body is copied because the session sends it later, from the serving thread, when the
    // memory behind aBody may be gone. An empty answer passes null instead of a body object.
    auto body = aBody.empty() ? nullptr
                              : std::make_unique<TqelHTTP2_ResponseBody>(std::vector<std::uint8_t>(aBody.begin(), aBody.end()));
    DoHTTP2WriteResponse(aStreamId, HeaderEntriesFromLines(aLines), std::move(body));
}

void TqelWSConnection_Base_Indy::DoSendRedirect(const std::string& aURL)
{
    WriteBuffered({"HTTP/1.1 302 Moved Temporarily", "Connection: close", "Location: " + aURL,
                   std::string(kServerHeader), ""});
}

// ---- Reading ------------------------------------------------------------------------------

void TqelWSConnection_Base_Indy::ReadData(bool aMustBeMasked)
{
    // Before the connection is enabled the input belongs to the handshake. Dropping the Hixie-76
    // reader here makes the first frame start with a fresh one, free of earlier state.
    if (!Enabled()) {
        DoHandshake();
        FHixie76Reader.reset();
        return;
    }
    switch (Transport()) {
    case trpTCP: DoReadTCP(); return;
    case trpSSE:
    case trpHTTP:
    case trpHTTP2: DoClearInput(); return; // nothing of these is read as frames
    default: break;
    }
    if (Specification() == spRFC6455)
        DoReadFrames(aMustBeMasked);
    else if (Specification() == spHixie76)
        DoReadHixie76();
    else
        DoClearInput();
}

void TqelWSConnection_Base_Indy::DeliverTCPMessage(std::vector<std::uint8_t> aMessage)
{
    DoLogRecv(opBinary, aMessage);
    if (FOnBinary)
        FOnBinary(this, aMessage);
}

// A negative limit counts as 0, since converting it straight to unsigned would turn it into a huge
// one. A size equal to the limit passes, and a marked message is measured with its marker.
void TqelWSConnection_Base_Indy::CheckTCPMessageSize(std::size_t aSize) const
{
    const auto max = static_cast<std::uint64_t>(std::max<std::int64_t>(0, MaxMessageSize()));
    if (aSize > max) // reported as an error; the connection drops
        throw TqelWSException(std::string(kWSErrMessageTooBig) + " (over MaxMessageSize, " + std::to_string(max) +
                              " bytes)");
}

// Collects input in FTCPMessage and cuts it by the scan mode. With the marker "##" and reads of
// "ab##cd" and then "##", eofScanNone delivers each read as it comes, eofScanLatestBytes delivers
// "ab##cd##" once, and eofScanAllBytes delivers "ab##" and then "cd##".
void TqelWSConnection_Base_Indy::DoReadTCP()
{
    const auto& marker = TCPEndOfFrame();
    std::vector<std::uint8_t> chunk;
    DoReadBytes(chunk, DoReadCount());
    if (chunk.empty() && FTCPMessage.empty())
        return;
    FTCPMessage.insert(FTCPMessage.end(), chunk.begin(), chunk.end());
    switch (TCPEndOfFrameScanBuffer()) {
    case eofScanNone:
        CheckTCPMessageSize(FTCPMessage.size());
        // The message is moved out before the handler runs, so FTCPMessage is already empty if the
        // handler throws.
        DeliverTCPMessage(std::exchange(FTCPMessage, {}));
        return;
    case eofScanLatestBytes:
        CheckTCPMessageSize(FTCPMessage.size());
        // The message ends where the input that just came ends with the marker (which may have
        // begun in an earlier read).
        if (!marker.empty() && !chunk.empty() && FTCPMessage.size() >= marker.size() &&
            std::equal(marker.begin(), marker.end(), FTCPMessage.end() - static_cast<std::ptrdiff_t>(marker.size())))
            DeliverTCPMessage(std::exchange(FTCPMessage, {}));
        return;
    case eofScanAllBytes: TakeMarkedTCPMessages(); return;
    }
}

// Delivers each marked message together with its marker and keeps the unfinished rest. FTCPScanned
// remembers how far the search has got, so a long message arriving in small reads is not searched
// from its start every time.
void TqelWSConnection_Base_Indy::TakeMarkedTCPMessages()
{
    const auto& marker = TCPEndOfFrame();
    // An empty marker would match without moving forward and the loop below would not end, so the
    // bytes just gather, up to the size limit.
    if (marker.empty()) {
        CheckTCPMessageSize(FTCPMessage.size());
        return;
    }
    const auto begin = FTCPMessage.begin();
    std::size_t from = 0; // where the next message begins
    // The other scan modes empty FTCPMessage without resetting FTCPScanned, so after a change of
    // mode it could point past the end.
    FTCPScanned = std::min(FTCPScanned, FTCPMessage.size());
    for (;;) {
        const auto at = std::search(begin + static_cast<std::ptrdiff_t>(FTCPScanned), FTCPMessage.end(),
                                    marker.begin(), marker.end());
        if (at == FTCPMessage.end())
            break;
        const std::size_t end = static_cast<std::size_t>(at - begin) + marker.size();
        CheckTCPMessageSize(end - from);
        DeliverTCPMessage(std::vector<std::uint8_t>(begin + static_cast<std::ptrdiff_t>(from),
                                                    begin + static_cast<std::ptrdiff_t>(end)));
        from = FTCPScanned = end;
        if (InputHeld()) { // the rest is read again once the connection resumes
            DoReturnInput(std::span<const std::uint8_t>(FTCPMessage).subspan(from));
            // The returned bytes will come through DoReadTCP again, so keeping them here as well
            // would deliver them twice.
            FTCPMessage.clear();
            FTCPScanned = 0;
            return;
        }
    }
    // A marker cut by the end of the input begins in its last marker.size() - 1 bytes.
    const std::size_t tail = std::min(FTCPMessage.size() - from, marker.size() - 1);
    // Counted from the start of what is kept. With the marker "##" and "ab##cd#" collected, from
    // is 4, the size 7 and tail 1: "cd#" stays and the next search starts at 2, on the single "#".
    FTCPScanned = FTCPMessage.size() - tail - from;
    FTCPMessage.erase(begin, begin + static_cast<std::ptrdiff_t>(from));
    CheckTCPMessageSize(FTCPMessage.size());
}

// ---- Hixie-76 frames -----------------------------------------------------------------------

void TqelWSConnection_Base_Indy::DoWriteHixie(const std::string& aText, std::int32_t aKind)
{
    const auto frame = BuildHixie76Frame(aText, aKind);
    if (!frame.empty())
        WriteBuffered({}, frame);
}

// No reader is created for a connection that is going away, and FeedReader stops on the null. The
// size limit is set on each call, so a changed MaxMessageSize applies from the next chunk on.
TqelHixie76Reader* TqelWSConnection_Base_Indy::Hixie76Reader()
{
    if (!FHixie76Reader) {
        if (Disconnected() || Freed())
            return nullptr;
        FHixie76Reader = std::make_unique<TqelHixie76Reader>();
    }
    FHixie76Reader->SetMaxMessageSize(MaxMessageSize());
    return FHixie76Reader.get();
}

void TqelWSConnection_Base_Indy::DoReadHixie76()
{
    FeedReader<TqelHixie76ReadResult>([this] { return Hixie76Reader(); },
                                      [this](const TqelHixie76ReadResult& aFrame) { DeliverHixie76(aFrame); });
}

void TqelWSConnection_Base_Indy::DeliverHixie76(const TqelHixie76ReadResult& aFrame)
{
    static const std::vector<std::uint8_t> kNoPayload;
    switch (aFrame.Event) {
    case hxText:
        DoLogRecv(opText, *aFrame.Payload);
        // An empty frame (0x00 0xFF) is an empty message, as an empty RFC 6455 text message is.
        // Text is not validated here: malformed UTF-8 turns into replacement characters.
        if (FOnMessage)
            FOnMessage(this, DecodeUTF8Lenient(*aFrame.Payload));
        return;
    case hxClose:
        // Answered in kind; the socket stays open until the peer closes it or we disconnect.
        DoLogRecv(opClose, kNoPayload);
        DoWriteHixie({}, kHixie76CloseKind);
        return;
    case hxError:
        // No close frame or code exists for this: the socket is dropped and the text reported.
        DoClose(std::string(aFrame.Error), kWSCloseTooBig);
        return;
    case hxNone: return;
    }
}

// ---- RFC 6455 frames: writing ------------------------------------------------------------

void TqelWSConnection_Base_Indy::WriteStreamed(std::span<const std::uint8_t> aPayload, std::size_t aCount,
                                               TOpcode aOpCode, std::uint32_t aSize, TwsStreaming aStreaming)
{
    // aCount is what aSize measures: UTF-16 units of a text, bytes of a stream.
    const bool whole = aSize == 0 || aCount <= aSize;
    // The choice to split goes by aCount, but the pieces are cut by bytes. Ten characters of two
    // UTF-8 bytes and one UTF-16 unit each go out as one 20-byte frame with aSize 10; with aSize 8
    // they become pieces of 8, 8 and 4 bytes.
    switch (aStreaming) {
    case stmNone:
        if (whole)
            DoWriteFrame(aPayload, aOpCode, false);
        else
            DoWriteFragmented(aPayload, aOpCode, false, aSize);
        break;
    // The caller does the splitting in these modes, so aSize plays no part. The first frame
    // carries the real opcode, later ones are continuations, and the message stays open until
    // stmLast or stmContinueAndLast.
    case stmFirst: DoWriteFrame(aPayload, aOpCode, true); break;
    case stmContinue: DoWriteFrame(aPayload, opContinuation, true); break;
    case stmLast: DoWriteFrame(aPayload, opContinuation, false); break;
    // This ends a message begun earlier, so if the rest is split, even its first piece has to be a
    // continuation; the true argument asks for that.
    case stmContinueAndLast:
        if (whole)
            DoWriteFrame(aPayload, opContinuation, false);
        else
            DoWriteFragmented(aPayload, aOpCode, true, aSize);
        break;
    }
}

void TqelWSConnection_Base_Indy::DoWriteFrame(const std::string& aText, TOpcode aOpCode, bool aNotFinal)
{
    DoWriteFrame(Bytes(aText), aOpCode, aNotFinal);
}

void TqelWSConnection_Base_Indy::DoWriteFrame(std::span<const std::uint8_t> aStream, TOpcode aOpCode,
                                              bool aNotFinal)
{
    try {
        TqelWSMaskKey key{};
        TqelWSFrameHead head{aOpCode, aNotFinal, false, nullptr};
        if (Masked()) {
            key = NewMaskKey(); // RFC 6455 section 5.3: a fresh key for every frame
            head.Mask = &key;
        }
        // Control frames go past the extension, as do all frames when none was negotiated. Where
        // there is one, the payload is encoded first and masked afterwards, since the mask covers
        // the bytes that really go out.
        if (IsControlOpcode(aOpCode) || !DoExtensionNegotiated()) {
            // Masking changes the payload, so a masked frame is built in a buffer of its own. An
            // unmasked one passes header and payload separately and spares that copy.
            if (head.Mask) {
                std::vector<std::uint8_t> frame;
                AppendFrame(frame, aStream, head);
                std::lock_guard l(CS());
                DoWriteBytes(frame);
            } else {
                const auto header = EncodeFrameHeader(aStream.size(), head);
                std::lock_guard l(CS());
                DoWriteBytes(header.View(), aStream);
            }
            return;
        }
        // An extension's state follows the order of the frames on the wire.
        std::lock_guard l(CS());
        std::vector<std::uint8_t> encoded;
        // A continuation opcode means the message began in an earlier frame; with the final flag,
        // this tells the encoder where messages begin and end.
        head.RSV1 = DoEncodePayload(aStream, aOpCode != opContinuation, !aNotFinal, encoded);
        std::vector<std::uint8_t> frame;
        AppendFrame(frame, encoded, head);
        DoWriteBytes(frame);
    } catch (const std::exception& e) {
        throw TqelWSException(std::string(kWSErrWritingPrefix) + e.what() + ".");
    }
}

bool TqelWSConnection_Base_Indy::DoEncodePayload(std::span<const std::uint8_t> aPayload, bool aFirstFrame,
                                                 bool aFinalFrame, std::vector<std::uint8_t>& aEncoded)
{
    auto& extensions = Extensions();
    extensions.WriteStream(aPayload, aFinalFrame, aEncoded);
    std::uint8_t head = 0;
    // Compression marks RSV1 on the first frame of a message alone (RFC 7692), so the extension
    // has to know which frame this is. Its bits are added to an empty header byte, from which just
    // RSV1 is used.
    extensions.EncodeHeader(head, aFirstFrame);
    return (head & kRSV1) != 0;
}

void TqelWSConnection_Base_Indy::DoWriteFragmented(const std::string& aText, TOpcode aOpCode, bool aAllContinuation,
                                                   std::uint32_t aFragmentSize)
{
    // Pieces are cut by bytes, so one may end inside a UTF-8 sequence.
    DoWriteFragmented(Bytes(aText), aOpCode, aAllContinuation, aFragmentSize);
}

void TqelWSConnection_Base_Indy::DoWriteFragmented(std::span<const std::uint8_t> aStream, TOpcode aOpCode,
                                                   bool aAllContinuation, std::uint32_t aFragmentSize)
{
    const TOpcode firstOpCode = aAllContinuation ? opContinuation : aOpCode;
    // A fragment size of 0 means no splitting; without this test the loop below would not advance.
    // An empty stream also ends here and so still yields one frame.
    if (aFragmentSize == 0 || aStream.size() <= aFragmentSize) {
        DoWriteFrame(aStream, firstOpCode, false);
        return;
    }
    // Ten bytes with a fragment size of 4 leave as 4, 4 and 2 bytes from offsets 0, 4 and 8, and
    // the last frame alone is final.
    for (std::size_t at = 0; at < aStream.size(); at += aFragmentSize) {
        const auto piece = aStream.subspan(at, std::min<std::size_t>(aFragmentSize, aStream.size() - at));
        const bool last = at + piece.size() == aStream.size();
        DoWriteFrame(piece, at == 0 ? firstOpCode : opContinuation, !last);
    }
}

// ---- RFC 6455 frames: reading ------------------------------------------------------------

void TqelWSConnection_Base_Indy::DoReleaseIdleCompression(std::chrono::steady_clock::duration aIdleFor)
{
    if (!DoExtensionNegotiated())
        return;
    std::lock_guard l(CS()); // the compressing side is the writers'
    Extensions().ReleaseIdle(std::chrono::steady_clock::now() - aIdleFor);
}

TqelWSFrameReader* TqelWSConnection_Base_Indy::Reader(bool aMustBeMasked)
{
    if (!FReader) {
        if (Disconnected() || Freed())
            return nullptr;
        FReader = std::make_unique<TqelWSFrameReader>();
    }
    // The settings are refreshed on each call because they can change between chunks. The reader
    // itself is kept, since it may be holding a half-received frame or message.
    auto& settings = FReader->Settings();
    settings.MustBeMasked = aMustBeMasked;
    settings.ExtensionNegotiated = DoExtensionNegotiated();
    settings.Decoder = settings.ExtensionNegotiated ? &Extensions() : nullptr;
    settings.FragmentedMessages = FragmentedMessages();
    settings.MaxMessageSize = MaxMessageSize();
    return FReader.get();
}

// Feeds the waiting input to a codec's reader and hands on what it completes, while the
// connection stays usable; a failed reader leaves the rest, which goes with the connection.
// Once an event held the connection's input (the main thread is behind), the rest goes back to
// wait for it.
template <class Result, class GetReader, class OnResult>
void TqelWSConnection_Base_Indy::FeedReader(GetReader aReader, OnResult aOnResult)
{
    // Tested before each item as well as each chunk, because a handler may close the connection or
    // hold its input.
    const auto usable = [this] {
        return HasTCPConnection() && !Disconnected() && !FMustDisconnect && !InputHeld();
    };
    while (usable() && DoReadCount() > 0) {
        auto* reader = aReader();
        if (!reader)
            return;
        // FInputChunk trades buffers with the socket's input, so neither is allocated again.
        FInputChunk.clear();
        DoTakeInput(FInputChunk);
        std::span<const std::uint8_t> rest(FInputChunk);
        // Put returns how many bytes it took and fills at most one result. It has to take at least
        // one byte or fail, or this loop would not end. Two frames and the start of a third in one
        // chunk need at least three passes, the last without an event.
        while (!rest.empty() && usable() && !reader->Failed()) {
            Result item;
            rest = rest.subspan(reader->Put(rest, item));
            aOnResult(item);
        }
        if (reader->Failed())
            return;
        // Unread bytes go back only for a held connection; after a disconnect they are dropped
        // with the chunk.
        if (!rest.empty() && InputHeld())
            DoReturnInput(rest);
    }
    // Swapping with a new vector frees the memory, which clear would keep.
    if (FInputChunk.capacity() > kKeepInputCapacity)
        std::vector<std::uint8_t>().swap(FInputChunk);
}

void TqelWSConnection_Base_Indy::DoReadFrames(bool aMustBeMasked)
{
    FeedReader<TqelWSReadResult>([this, aMustBeMasked] { return Reader(aMustBeMasked); },
                                 [this](TqelWSReadResult& aFrame) {
                                     // A chunk that ends inside a frame gives rdNone. Skipping it
                                     // here keeps DoReadMessage from resetting the close code for
                                     // something that is not a frame.
                                     if (aFrame.Event != rdNone)
                                         DoReadMessage(aFrame);
                                 });
}

void TqelWSConnection_Base_Indy::DoReadMessage(TqelWSReadResult& aFrame)
{
    // The peer's close code describes the latest frame only.
    if (aFrame.ReceivedCloseCode != 0 || CloseCode() != 0) {
        SetCloseCode(aFrame.ReceivedCloseCode);
        SetCloseReason({});
    }
    switch (aFrame.Event) {
    case rdError:
        // A reply code of 0 means there is no close frame to send, so the exception leaves the
        // read loop. Otherwise DoClose uses the code, and throws the text if disconnect exceptions
        // are wanted.
        if (aFrame.ReplyCode == 0)
            throw TqelWSException(std::string(aFrame.Error)); // reported as an error; the connection drops
        DoClose(std::string(aFrame.Error), aFrame.ReplyCode);
        return;
    case rdFragment:
        DeliverFragment(aFrame);
        // The last fragment may also complete the message, so the fragment handler sees its piece
        // before the message handler gets the whole.
        if (aFrame.ThenMessage)
            DeliverMessage(aFrame);
        return;
    case rdMessage: DeliverMessage(aFrame); return;
    case rdNone: return;
    }
}

// Compressed payloads reach here already inflated: the reader decompresses each frame as it
// completes (a stream per direction), so fragments delivered alone are plain bytes too.
void TqelWSConnection_Base_Indy::DeliverFragment(const TqelWSReadResult& aFrame)
{
    if (FOnFragmented)
        FOnFragmented(this, *aFrame.Payload, aFrame.OpCode, aFrame.Continuation);
}

void TqelWSConnection_Base_Indy::DeliverMessage(TqelWSReadResult& aFrame)
{
    auto& payload = *aFrame.Payload;
    // DeliverClose makes its own log entry once the reason has been checked, so a close leaves
    // before the log call below.
    if (aFrame.OpCode == opClose) {
        DeliverClose(aFrame);
        return;
    }
    DoLogRecv(aFrame.OpCode, payload);
    switch (aFrame.OpCode) {
    case opText: {
        std::string text;
        // Decoding stands first in the condition, so invalid text closes the connection even when
        // no FOnMessage handler is set.
        if (DoDecodeUTF8(payload, text) && FOnMessage)
            FOnMessage(this, text);
        break;
    }
    case opBinary:
        if (FOnBinary)
            FOnBinary(this, payload);
        break;
    case opPing: DoWriteFrame(payload, opPong, false); break; // RFC 6455 section 5.5.2
    case opPong: DeliverPong(aFrame); break;
    default: break;
    }
}

void TqelWSConnection_Base_Indy::DeliverClose(const TqelWSReadResult& aFrame)
{
    const auto& payload = *aFrame.Payload;
    // The first two bytes are the close code and the rest is the reason: 3, 232, 'b', 'y', 'e'
    // means code 1000 and "bye".
    if (payload.size() > 2) {
        std::string reason;
        // DoDecodeUTF8 has already closed the connection with the invalid-payload code, so no
        // second answer is due.
        if (!DoDecodeUTF8(std::span(payload).subspan(2), reason))
            return;
        SetCloseReason(reason);
    }
    DoLogRecv(opClose, payload);
    // RFC 6455 section 5.5.1: a close frame is answered by one. CleanDisconnect only decides
    // for closes this side starts.
    if (!CleanDisconnect()) {
        // DoClose below writes the close frame itself when CleanDisconnect is set. This covers the
        // other case, so the peer is sent one answer either way; if it fails, the socket is still
        // ended.
        try {
            DoWriteClose(kWSCloseNormal);
        } catch (...) {
        }
    }
    DoClose({}, kWSCloseNormal); // the peer's code is never echoed
}

void TqelWSConnection_Base_Indy::DeliverPong(const TqelWSReadResult& aFrame)
{
    // Set before the checks, so an unsolicited or mismatched pong also counts as a sign of life.
    SetLastPong(std::chrono::system_clock::now());
    if (PendingPings().empty())
        return; // unsolicited pongs are allowed (RFC 6455 section 5.5.3)
    if (!MatchPong(DecodeUTF8Lenient(*aFrame.Payload)))
        DoClose(std::string(kWSErrPongMismatch), kWSCloseNormal);
}

// False means the connection has been closed here, so callers must stop. With ValidateUTF8 off,
// malformed input is accepted and decoded with replacement characters.
bool TqelWSConnection_Base_Indy::DoDecodeUTF8(std::span<const std::uint8_t> aStream, std::string& aText)
{
    // RFC 6455 section 8.1: text must be valid UTF-8.
    if (ValidateUTF8() && !IsWellFormedUTF8(aStream)) {
        DoClose(std::string(kWSErrInvalidUTF8), kWSCloseInvalidPayload);
        return false;
    }
    aText = DecodeUTF8Lenient(aStream);
    return true;
}

// ---- Socket operations --------------------------------------------------------------------

void TqelWSConnection_Indy::BindTCPConnection(std::shared_ptr<platform::net::TcpConnection> aConnection)
{
    FTCPConnection = std::move(aConnection);
    // The calling thread is recorded as the reader, so binding has to happen on the thread that
    // will read; on other threads DoClearInput leaves the input alone.
    FReaderThread = std::this_thread::get_id();
}

bool TqelWSConnection_Indy::GetActive() const
{
    return FTCPConnection && FTCPConnection->Connected();
}

std::string TqelWSConnection_Indy::GetIP() const
{
    return FTCPConnection ? FTCPConnection->Peer().IP : std::string();
}

std::string TqelWSConnection_Indy::GetLocalIP() const
{
    return FTCPConnection ? FTCPConnection->Local().IP : std::string();
}

std::uint32_t TqelWSConnection_Indy::GetPort() const
{
    return FTCPConnection ? FTCPConnection->Peer().Port : 0;
}

std::uint32_t TqelWSConnection_Indy::GetLocalPort() const
{
    return FTCPConnection ? FTCPConnection->Local().Port : 0;
}

TwsIPVersion TqelWSConnection_Indy::GetIPVersion() const
{
    // The version is that of the local end; without a connection the answer is ipV4.
    return FTCPConnection && FTCPConnection->Local().IPv6 ? ipV6 : ipV4;
}

void TqelWSConnection_Indy::DoWakeReader()
{
    if (FTCPConnection)
        FTCPConnection->Wake();
}

void TqelWSConnection_Indy::DoLogRecv(TOpcode aOpCode, const std::vector<std::uint8_t>& aData)
{
    // Indexed by the opcode's value, so the order of the names must match TOpcode. Values above
    // opPong are logged as "none".
    static constexpr const char* kKindNames[] = {"continuation", "text", "binary", "close", "ping", "pong", "none"};
    // A missing intercept, or one that is not a TrafficLog, leaves log null and nothing is
    // written.
    auto* log = FTCPConnection ? dynamic_cast<platform::net::TrafficLog*>(FTCPConnection->GetIntercept()) : nullptr;
    if (!log || !log->UnMaskFrames())
        return;
    const char* kind = aOpCode <= opPong ? kKindNames[aOpCode] : kKindNames[opNone];
    log->Message(*FTCPConnection, "[" + std::string(kind) + "] " + std::string(aData.begin(), aData.end()));
}

void TqelWSConnection_Indy::DisconnectPeer()
{
    if (!FTCPConnection)
        return;
    // The mark comes first so that the reader stops. Unsent buffered bytes are then discarded, and
    // CS() is released again before the socket is disconnected.
    SetDisconnected(true);
    {
        std::lock_guard l(CS());
        FWriteBuffer.clear();
    }
    DoClearInput();
    FTCPConnection->Disconnect();
}

void TqelWSConnection_Indy::DoClearInput()
{
    // Only the reader thread owns the input; elsewhere the reader drops it once it sees Disconnected.
    if (FTCPConnection && OnReaderThread())
        FTCPConnection->InputBuffer().clear();
}

std::size_t TqelWSConnection_Indy::DoReadCount()
{
    return FTCPConnection ? FTCPConnection->InputBuffer().size() : 0;
}

void TqelWSConnection_Indy::DoReadBytes(std::vector<std::uint8_t>& aBytes, std::size_t aCount)
{
    if (!FTCPConnection)
        return;
    auto& input = FTCPConnection->InputBuffer();
    // Asking for more than has arrived gives what there is, appended to aBytes.
    aCount = std::min(aCount, input.size());
    aBytes.insert(aBytes.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(aCount));
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(aCount));
    FRecBytes += static_cast<std::int64_t>(aCount);
}

void TqelWSConnection_Indy::DoTakeInput(std::vector<std::uint8_t>& aBytes)
{
    if (!FTCPConnection)
        return;
    auto& input = FTCPConnection->InputBuffer();
    // Counted before the swap, after which input is the caller's old buffer.
    FRecBytes += static_cast<std::int64_t>(input.size());
    // Swapping hands over the bytes without a copy and leaves the caller's spare capacity with the
    // socket. It needs an empty aBytes, because bytes already there have to stay in front of the
    // new ones.
    if (aBytes.empty())
        aBytes.swap(input);
    else
        aBytes.insert(aBytes.end(), input.begin(), input.end());
    input.clear();
}

void TqelWSConnection_Indy::DoReturnInput(std::span<const std::uint8_t> aBytes)
{
    if (!FTCPConnection)
        return;
    auto& input = FTCPConnection->InputBuffer();
    FRecBytes -= static_cast<std::int64_t>(aBytes.size()); // counted again when taken again
    // These go in front, because bytes that arrived later may already be waiting and must be read
    // after them.
    input.insert(input.begin(), aBytes.begin(), aBytes.end());
}

std::shared_ptr<void> TqelWSConnection_Indy::HoldInput()
{
    return FTCPConnection ? platform::net::HoldInput(FTCPConnection) : nullptr;
}

void TqelWSConnection_Indy::DoWriteBytes(std::span<const std::uint8_t> aBytes)
{
    DoWriteBytes({}, aBytes);
}

void TqelWSConnection_Indy::DoWriteBytes(std::span<const std::uint8_t> aHead, std::span<const std::uint8_t> aBody)
{
    // A missing connection is reported like a graceful close by the peer, so callers have one kind
    // of error to handle.
    if (!FTCPConnection)
        throw platform::net::SocketError(platform::net::SocketError::PeerClosed, 0,
                                         std::string(platform::net::kPeerClosedGracefully));
    // One hold of the lock covers both parts, so a frame's header and payload stay together.
    std::lock_guard l(CS());
    if (FWriteBuffering) {
        FWriteBuffer.insert(FWriteBuffer.end(), aHead.begin(), aHead.end());
        FWriteBuffer.insert(FWriteBuffer.end(), aBody.begin(), aBody.end());
    } else {
        FTCPConnection->Write(aHead, aBody);
    }
    // Buffered bytes count as sent once they are collected, even if DoWriteBufferClose later
    // discards them.
    FSendBytes += static_cast<std::int64_t>(aHead.size() + aBody.size());
}

void TqelWSConnection_Indy::DoWriteOwnedBytes(std::vector<std::uint8_t>&& aBytes)
{
    if (!FTCPConnection)
        throw platform::net::SocketError(platform::net::SocketError::PeerClosed, 0,
                                         std::string(platform::net::kPeerClosedGracefully));
    std::lock_guard l(CS());
    // Read before the move below, which may leave aBytes empty.
    const auto size = static_cast<std::int64_t>(aBytes.size());
    if (FWriteBuffering)
        FWriteBuffer.insert(FWriteBuffer.end(), aBytes.begin(), aBytes.end());
    else
        FTCPConnection->Write(std::move(aBytes));
    FSendBytes += size;
}

void TqelWSConnection_Indy::DoWriteLine(const std::string& aText)
{
    std::string line = aText + "\r\n";
    DoWriteBytes({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

void TqelWSConnection_Indy::DoWriteBufferOpen()
{
    std::lock_guard l(CS());
    // From here on writes are collected instead of sent. The caller has to hold CS() until
    // DoWriteBufferClose, as WriteBuffered does, or other threads' writes would end up in the
    // buffer.
    FWriteBuffering = true;
    FWriteBuffer.clear();
}

void TqelWSConnection_Indy::DoWriteBufferFlush()
{
    std::lock_guard l(CS());
    // The exchange empties FWriteBuffer before Write runs, so a failed write leaves nothing behind
    // to be sent again. Buffering itself stays on until DoWriteBufferClose.
    if (!FWriteBuffer.empty() && FTCPConnection)
        FTCPConnection->Write(std::exchange(FWriteBuffer, {}));
    FWriteBuffer.clear();
}

void TqelWSConnection_Indy::DoWriteBufferClose()
{
    std::lock_guard l(CS());
    FWriteBuffering = false;
    FWriteBuffer.clear();
}

} // namespace qel
