#pragma once
// The connection bound to a platform socket: closing, readers and the HTTP, event-stream and raw writers.
#include "qelWebSocket_Classes.h"
#include "qelWebSocket_Classes_HTTP2.h"
#include "qelWebSocket_Frame.h"
#include "qelWebSocket_Hixie76.h"

#include "platform/net/TcpConnection.h"

#include <thread>

namespace qel {

inline constexpr std::string_view kServerHeader = "Server: qelWebSockets 4.5.3";
// Compression streams unused this long are freed. A deflate stream takes about 130 KiB at
// memory level 1 and 390 KiB at 9, an inflate stream about 40 KiB; remaking one from its
// history takes some 35 µs (bench/compress_bench), so only busy connections keep them.
inline constexpr std::chrono::seconds kCompressionIdle{5};

class TqelWSConnection_Base_Indy : public TqelWSConnection_Base_HTTP2 {
public:
    void Close() override;
    void Close(std::uint32_t aCloseCode) override;
    void Disconnect() override;
    void Disconnect(std::uint32_t aCloseCode) override;
    void DoDropConnection() override;

    virtual bool HasTCPConnection() const = 0;
    // Closes the socket; aMessage, when given, is raised afterwards (with RaiseDisconnectExceptions).
    virtual void DoClose(const std::string& aMessage, std::uint32_t aCloseCode);
    virtual void DisconnectPeer() = 0;
    virtual void DoClearInput() = 0;

    // HTTP answers written on this connection.
    virtual void DoSendResponseHTTP(const std::vector<std::uint8_t>& aStream, const std::string& aContentType,
                                    std::uint32_t aStreamId, const std::vector<std::string>& aHeaders);
    void SendResponseHTTP(const std::string& aContent, const std::string& aContentType);
    virtual void DoSendResponseStatus(std::int32_t aCode, const std::string& aText);
    // A refusal that says why: aCode with its reason phrase and aText as a plain-text body (on
    // HTTP/1.1 with its length, the connection closing after it).
    void DoSendResponseText(std::int32_t aCode, const std::string& aText, std::uint32_t aStreamId);
    virtual void DoSendRedirect(const std::string& aURL);

    // Performs the opening handshake before the connection is established, then reads frames.
    virtual void ReadData(bool aMustBeMasked);
    // On the reader thread between reads: compression streams unused for a while are freed
    // (their histories stay), so an idle connection holds no zlib state.
    void DoReleaseIdleCompression(std::chrono::steady_clock::duration aIdleFor = kCompressionIdle);
    // Whether an idle connection has anything for DoReleaseIdleCompression.
    bool HoldsCompression() const { return DoExtensionNegotiated(); }

    // One event-stream write: the response head again, then one event line.
    void DoWriteEventStream(const std::string& aText);
    // Unframed bytes of a raw TCP connection.
    void DoWriteRaw(std::span<const std::uint8_t> aBytes);

    std::vector<std::string>& HeadersRequest() { return FHeadersRequest; }
    std::string AltSvc() const { return FAltSvc; }
    void SetAltSvc(const std::string& aValue) { FAltSvc = aValue; }
    std::int32_t ReadBufferSize() const { return FReadBufferSize; }
    // Incoming frames and gathered messages larger than this close the connection with 1009.
    std::int64_t MaxMessageSize() const { return FMaxMessageSize.load(); }
    void SetMaxMessageSize(std::int64_t aValue) { FMaxMessageSize = aValue < 0 ? 0 : aValue; }

protected:
    void DoWriteClose(std::uint32_t aCloseCode) override;
    void DoPing(const std::string& aText) override;
    void DoWriteData(const std::string& aText, std::uint32_t aSize, TwsStreaming aStreaming) override;
    void DoWriteData(const std::vector<std::uint8_t>& aStream, std::uint32_t aSize,
                     TwsStreaming aStreaming) override;

    // One frame, built whole and written once under the main lock; masked when Masked is set.
    virtual void DoWriteFrame(const std::string& aText, TOpcode aOpCode, bool aNotFinal);
    virtual void DoWriteFrame(std::span<const std::uint8_t> aStream, TOpcode aOpCode, bool aNotFinal);
    // One message in frames of aFragmentSize bytes (the last may be shorter); with
    // aAllContinuation the first frame is a continuation frame too. Each frame takes the lock alone.
    virtual void DoWriteFragmented(const std::string& aText, TOpcode aOpCode, bool aAllContinuation,
                                   std::uint32_t aFragmentSize);
    virtual void DoWriteFragmented(std::span<const std::uint8_t> aStream, TOpcode aOpCode, bool aAllContinuation,
                                   std::uint32_t aFragmentSize);
    // The opening handshake; until it exists for a transport, nothing happens.
    virtual void DoHandshake() {}
    // Reads RFC 6455 frames from the waiting input and acts on each completed one.
    virtual void DoReadFrames(bool aMustBeMasked);
    // Reads Hixie-76 frames from the waiting input: texts become messages, a close is answered.
    virtual void DoReadHixie76();
    // One Hixie-76 frame (kHixie76TextKind or kHixie76CloseKind) in one buffered write; other kinds write nothing.
    virtual void DoWriteHixie(const std::string& aText, std::int32_t aKind);
    // Acts on what the frame reader completed: a fragment, a message, a control frame or an error.
    virtual void DoReadMessage(TqelWSReadResult& aFrame);
    // Payload to text. With ValidateUTF8, malformed input closes with 1007; false when refused.
    virtual bool DoDecodeUTF8(std::span<const std::uint8_t> aStream, std::string& aText);
    // Payload bytes of the frame being read that have not arrived yet.
    virtual std::uint64_t GetPayLoadLength() const { return FReader ? FReader->PayLoadLength() : 0; }
    // Moves every waiting input byte to the end of aBytes.
    virtual void DoTakeInput(std::vector<std::uint8_t>& aBytes) { DoReadBytes(aBytes, DoReadCount()); }
    // Puts input taken but not read back in front of what waits, for when input is taken again
    // (only a connection whose input can be held gets any back).
    virtual void DoReturnInput(std::span<const std::uint8_t>) {}

    // Compression negotiated in the opening handshake. Without it RSV bits are refused and
    // payloads go out as they are; with it the frame reader decompresses as frames complete.
    virtual bool DoExtensionNegotiated() const { return Extensions().ExtensionNegotiated(); }
    // Fills aEncoded with an outgoing data frame's payload as the extensions compress it;
    // true when the frame carries RSV1. Runs under the main lock, in frame order.
    virtual bool DoEncodePayload(std::span<const std::uint8_t> aPayload, bool aFirstFrame, bool aFinalFrame,
                                 std::vector<std::uint8_t>& aEncoded);
    // Unframed input of a raw TCP connection, delimited by the end-of-frame marker; a message
    // is held to MaxMessageSize.
    void DoReadTCP();
    // Hands on the whole messages the gathered input holds (eofScanAllBytes), searching only
    // bytes not searched before.
    void TakeMarkedTCPMessages();
    void CheckTCPMessageSize(std::size_t aSize) const;
    // Writes lines (each ended by CR LF) and then a body, in one buffered write under the main lock.
    void WriteBuffered(const std::vector<std::string>& aLines, std::span<const std::uint8_t> aBody = {});
    // An answer on HTTP/2 stream aStreamId: aLines start with ":status: CODE"; the server field is added.
    void WriteHTTP2Answer(std::uint32_t aStreamId, std::vector<std::string> aLines, std::span<const std::uint8_t> aBody);
    bool IsFramedTransport() const;
    void DeliverTCPMessage(std::vector<std::uint8_t> aMessage);
    // Logs a completed incoming message when the traffic log unmasks frames.
    virtual void DoLogRecv(TOpcode, const std::vector<std::uint8_t>&) {}

    std::int32_t FReadBufferSize = 16384;
    std::vector<std::string> FHeadersRequest;
    std::string FAltSvc;
    std::vector<std::uint8_t> FTCPMessage; // raw TCP input gathered so far
    std::size_t FTCPScanned = 0;           // where in it the marker may still begin
    std::vector<std::uint8_t> FInputChunk; // frame input taken from the socket, being read

private:
    template <class Result, class GetReader, class OnResult>
    void FeedReader(GetReader aReader, OnResult aOnResult);
    TqelWSFrameReader* Reader(bool aMustBeMasked);
    void DeliverFragment(const TqelWSReadResult& aFrame);
    void DeliverMessage(TqelWSReadResult& aFrame);
    void DeliverClose(const TqelWSReadResult& aFrame);
    void DeliverPong(const TqelWSReadResult& aFrame);
    TqelHixie76Reader* Hixie76Reader();
    void DeliverHixie76(const TqelHixie76ReadResult& aFrame);
    void WriteStreamed(std::span<const std::uint8_t> aPayload, std::size_t aCount, TOpcode aOpCode,
                       std::uint32_t aSize, TwsStreaming aStreaming);

    // Created on first use by the reader thread, and only while the connection is usable.
    std::unique_ptr<TqelWSFrameReader> FReader;
    std::unique_ptr<TqelHixie76Reader> FHixie76Reader; // the same, on Hixie-76 connections
    std::atomic<std::int64_t> FMaxMessageSize{kWSDefaultMaxMessageSize};
};

// Socket operations on the platform's TCP connection.
class TqelWSConnection_Indy : public TqelWSConnection_Base_Indy {
public:
    // Binds the socket; the calling thread becomes the connection's reader thread.
    void BindTCPConnection(std::shared_ptr<platform::net::TcpConnection> aConnection);
    const std::shared_ptr<platform::net::TcpConnection>& TCPConnection() const { return FTCPConnection; }
    std::int32_t ReadTimeOut() const { return FReadTimeOut; }
    void SetReadTimeOut(std::int32_t aValue) { FReadTimeOut = aValue < 1 ? 1 : aValue; }

    bool HasTCPConnection() const override { return FTCPConnection != nullptr; }
    void DisconnectPeer() override;
    void DoClearInput() override;
    std::size_t DoReadCount() override;
    void DoReadBytes(std::vector<std::uint8_t>& aBytes, std::size_t aCount) override;
    void DoWriteBytes(std::span<const std::uint8_t> aBytes) override;
    void DoWriteBytes(std::span<const std::uint8_t> aHead, std::span<const std::uint8_t> aBody) override;
    void DoWriteOwnedBytes(std::vector<std::uint8_t>&& aBytes) override;
    void DoWriteLine(const std::string& aText) override;
    void DoWriteBufferOpen() override;
    void DoWriteBufferFlush() override;
    void DoWriteBufferClose() override;
    std::shared_ptr<void> HoldInput() override;
    bool InputHeld() const override { return FTCPConnection && FTCPConnection->InputHeld(); }

protected:
    bool GetActive() const override;
    std::string GetIP() const override;
    std::string GetLocalIP() const override;
    std::uint32_t GetPort() const override;
    std::uint32_t GetLocalPort() const override;
    TwsIPVersion GetIPVersion() const override;
    void DoWakeReader() override;
    void DoLogRecv(TOpcode aOpCode, const std::vector<std::uint8_t>& aData) override;
    // Takes the input buffer over whole instead of copying it.
    void DoTakeInput(std::vector<std::uint8_t>& aBytes) override;
    void DoReturnInput(std::span<const std::uint8_t> aBytes) override;
    bool OnReaderThread() const { return std::this_thread::get_id() == FReaderThread; }

private:
    std::shared_ptr<platform::net::TcpConnection> FTCPConnection;
    std::thread::id FReaderThread;
    std::int32_t FReadTimeOut = 10;
    bool FWriteBuffering = false; // guarded by the main lock
    std::vector<std::uint8_t> FWriteBuffer;
};

} // namespace qel
