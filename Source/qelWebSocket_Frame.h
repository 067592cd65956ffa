#pragma once
// RFC 6455 framing without I/O: the frame reader as a byte-driven state machine, the frame
// writer, close-code and UTF-8 checks. The connection feeds the reader and acts on what it reports.
#include "qelWebSocket_Types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// ---- Fixed texts --------------------------------------------------------------------------

inline constexpr std::string_view kWSErrContinuationWithoutMessage =
    "Unfragmented message after continuation frame with FIN";
inline constexpr std::string_view kWSErrTextBeforeContinuationEnd =
    "OpCode error, received opText after Continuation not finished";
inline constexpr std::string_view kWSErrBinaryBeforeContinuationEnd =
    "OpCode error, received opBinary after Continuation not finished";
inline constexpr std::string_view kWSErrInvalidOpCode = "Invalid Control OptCode";
inline constexpr std::string_view kWSErrRSVWithoutExtension = "Invalid value of RSV while no Extension Negotiated";
inline constexpr std::string_view kWSErrFragmentedControl = "Control Message must not be fragmented";
inline constexpr std::string_view kWSErrNotMasked = "Message is not masked";
inline constexpr std::string_view kWSErrControlTooLong =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr std::string_view kWSErrClosePayloadLength = "Invalid Payload length for close code";
inline constexpr std::string_view kWSErrInvalidCloseCode = "Invalid close code";
inline constexpr std::string_view kWSErrInvalidUTF8 = "Invalid UTF8 message";
inline constexpr std::string_view kWSErrPongMismatch = "Received Pong is different from Sent Ping";
inline constexpr std::string_view kWSErrMessageTooBig = "Message too big";
inline constexpr std::string_view kWSErrRSVOutsideExtension = "Invalid value of RSV for the negotiated Extension";
// Compressed data that does not inflate: no close code, the connection is dropped.
inline constexpr std::string_view kWSErrDeflatingFrame = "Error Deflating Frame.";
// Filled with the text of the error that stopped the write.
inline constexpr std::string_view kWSErrWritingPrefix = "Error writing message ";

// Close codes (RFC 6455 section 7.4.1).
inline constexpr std::uint16_t kWSCloseNormal = 1000;
inline constexpr std::uint16_t kWSCloseProtocolError = 1002;
inline constexpr std::uint16_t kWSCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kWSCloseTooBig = 1009;

inline constexpr std::int64_t kWSDefaultMaxMessageSize = 64 * 1024 * 1024;

// ---- Codes, opcodes and text --------------------------------------------------------------

// A code a peer may send in a two-byte close payload: 1000-1003, 1007-1011, 3000-4999.
constexpr bool IsValidCloseCode(std::uint32_t aCode)
{
    return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1011) || (aCode >= 3000 && aCode <= 4999);
}

// Wire value of an opcode (RFC 6455 section 5.2); opNone has none and maps to 0.
std::uint8_t OpcodeToWire(TOpcode aOpCode);
constexpr bool IsControlOpcode(TOpcode aOpCode) { return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong; }

// Well-formed UTF-8 (RFC 3629 section 4); a payload whose very last byte is a lone 0xF4 is
// accepted too, as a four-byte sequence cut at a fragment boundary.
bool IsWellFormedUTF8(std::span<const std::uint8_t> aBytes);
// UTF-8 to text, each malformed sequence replaced by U+FFFD; never fails.
std::string DecodeUTF8Lenient(std::span<const std::uint8_t> aBytes);
// Characters of a UTF-8 text counted as UTF-16 units.
std::size_t UTF16Length(std::string_view aText);

inline std::span<const std::uint8_t> AsByteSpan(std::string_view aText)
{
    return {reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size()};
}

// ---- Writer -------------------------------------------------------------------------------

using TqelWSMaskKey = std::array<std::uint8_t, 4>;

// XORs bytes with the key, aOffset counted from the payload's first byte (RFC 6455 section 5.3).
void MaskBytes(std::span<std::uint8_t> aBytes, const TqelWSMaskKey& aKey, std::uint64_t aOffset = 0);
// Four bytes from a cryptographically strong source.
TqelWSMaskKey NewMaskKey();

// What the first header bytes of an outgoing frame say.
struct TqelWSFrameHead {
    TOpcode OpCode = opText;
    bool NotFinal = false;               // FIN clear: more frames of the message follow
    bool RSV1 = false;                   // set by a compression extension on data frames
    const TqelWSMaskKey* Mask = nullptr; // masked when given (client role)
};

// Header bytes for a payload: 2, 4 or 10, plus 4 when masked.
std::size_t FrameHeaderSize(std::uint64_t aPayloadSize, bool aMasked);
// Appends one whole frame: header with the shortest length form, then the (masked) payload.
// A frame's header alone, for writing the payload after it without copying.
struct TqelWSFrameHeaderBytes {
    std::array<std::uint8_t, 14> Bytes{};
    std::size_t Size = 0;
    std::span<const std::uint8_t> View() const { return {Bytes.data(), Size}; }
};
TqelWSFrameHeaderBytes EncodeFrameHeader(std::uint64_t aPayloadSize, const TqelWSFrameHead& aHead);

void AppendFrame(std::vector<std::uint8_t>& aOut, std::span<const std::uint8_t> aPayload, const TqelWSFrameHead& aHead);
std::vector<std::uint8_t> BuildFrame(std::span<const std::uint8_t> aPayload, const TqelWSFrameHead& aHead);

// ---- Reader -------------------------------------------------------------------------------

enum TqelWSDecodeResult : std::uint8_t { dcDone, dcTooBig, dcFailed };

// The negotiated compression, as the reader meets it: it turns the payload of each compressed
// data frame into plain bytes as the frame completes, so that gathered messages, fragments and
// the size limit all deal in plain bytes.
class TqelWSPayloadDecoder {
public:
    virtual ~TqelWSPayloadDecoder() = default;
    // RSV1 may mark any data frame, continuation frames too (each frame compressed alone).
    virtual bool CompressesFrames() const = 0;
    // The first header byte of each data message's first frame.
    virtual void DecodeHeader(std::uint8_t aByte) = 0;
    // Appends the plain bytes of one data frame to aOut, never letting aOut pass aLimit bytes.
    // aFrameRSV1: this frame's RSV1; aFinal: the message's last frame.
    virtual TqelWSDecodeResult ReadStream(std::span<const std::uint8_t> aPayload, bool aFrameRSV1, bool aFinal,
                                          std::vector<std::uint8_t>& aOut, std::size_t aLimit) = 0;
};

struct TqelWSReaderSettings {
    bool MustBeMasked = true;         // the server role: unmasked frames are refused
    bool ExtensionNegotiated = false; // RSV bits belong to an extension
    // Decompresses what RSV1 marks; without one a compressed message is only reported as such.
    TqelWSPayloadDecoder* Decoder = nullptr;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    std::int64_t MaxMessageSize = kWSDefaultMaxMessageSize; // larger frames or messages close with 1009
};

enum TqelWSReadEvent : std::uint8_t {
    rdNone,     // everything given was taken; nothing completed yet
    rdFragment, // one fragment to deliver
    rdMessage,  // a whole text or binary message, or a control frame
    rdError,    // a violation: close with ReplyCode and report Error
};

struct TqelWSReadResult {
    TqelWSReadEvent Event = rdNone;
    // opText or opBinary for data (continuation frames included), else the control opcode.
    TOpcode OpCode = opNone;
    bool Continuation = false; // a fragment after which more frames follow
    bool ThenMessage = false;  // a last fragment that is also to be delivered as the whole message
    bool Compressed = false;   // RSV1 on the message's first frame, with an extension negotiated
    // (with a decoder, Payload holds the plain bytes already)
    // The payload; owned by the reader and valid until the next Put. Mutable so that an
    // extension can decompress it in place. For a close frame: code and reason together.
    std::vector<std::uint8_t>* Payload = nullptr;
    std::uint16_t ReceivedCloseCode = 0; // code of a close frame, 0 when it carried none
    std::uint16_t ReplyCode = 0;         // rdError: the code to close with; 0: drop without one
    std::string_view Error;              // rdError: the text to report
};

// The five reader states.
enum TqelWSReaderState : std::uint8_t {
    rsHeader,        // first header byte
    rsLength,        // second header byte
    rsExtendedLength,
    rsMaskKey,
    rsPayload,
};

class TqelWSFrameReader {
public:
    TqelWSFrameReader() = default;
    explicit TqelWSFrameReader(const TqelWSReaderSettings& aSettings) : FSettings(aSettings) {}

    TqelWSReaderSettings& Settings() { return FSettings; }
    const TqelWSReaderSettings& Settings() const { return FSettings; }

    // Takes bytes until something completes or the bytes run out; returns how many it took.
    // After rdError the reader stays failed: later calls take nothing and report it again.
    std::size_t Put(std::span<const std::uint8_t> aBytes, TqelWSReadResult& aResult);
    void Reset();

    TqelWSReaderState State() const { return FState; }
    bool Failed() const { return FFailed; }
    // Payload bytes of the current frame still expected.
    std::uint64_t PayLoadLength() const { return FRemaining; }
    // A data message is open: fragments have come and its last frame has not.
    bool MessageOpen() const { return FDataOpCode != opNone; }

private:
    struct Frame {
        bool Fin = false;
        bool Control = false;
        bool Masked = false;
        bool Continuation = false;
        bool RSV1 = false;
        bool Decode = false; // the payload goes through the decoder
        TOpcode OpCode = opNone;
        std::uint8_t LengthCode = 0;
        std::uint8_t LengthBytes = 0; // extended length bytes expected, then read
        std::uint64_t Length = 0;
        TqelWSMaskKey Mask{};
        std::uint8_t MaskIndex = 0;
    };

    TqelWSReadEvent Fail(TqelWSReadResult& aResult, std::string_view aError, std::uint16_t aCode);
    TqelWSReadEvent OnHeaderByte(std::uint8_t aByte, TqelWSReadResult& aResult);
    TqelWSReadEvent CheckRSV(std::uint8_t aByte, TqelWSReadResult& aResult);
    TqelWSReadEvent DecodePayload(TqelWSReadResult& aResult);
    TqelWSReadEvent OnLengthByte(std::uint8_t aByte, TqelWSReadResult& aResult);
    TqelWSReadEvent OnExtendedLengthByte(std::uint8_t aByte, TqelWSReadResult& aResult);
    TqelWSReadEvent OnMaskKeyByte(std::uint8_t aByte, TqelWSReadResult& aResult);
    std::size_t OnPayload(std::span<const std::uint8_t> aBytes, TqelWSReadResult& aResult);
    TqelWSReadEvent LengthKnown(TqelWSReadResult& aResult);
    TqelWSReadEvent BeginPayload(TqelWSReadResult& aResult);
    TqelWSReadEvent Complete(TqelWSReadResult& aResult);
    TqelWSReadEvent CompleteControl(TqelWSReadResult& aResult);
    bool GathersMessages() const { return FSettings.FragmentedMessages != frgOnlyFragmented; }
    void CloseMessage();
    void ReleaseDelivered();

    TqelWSReaderSettings FSettings;
    TqelWSReaderState FState = rsHeader;
    bool FFailed = false;
    std::string_view FError;
    std::uint16_t FErrorCode = 0;
    Frame FFrame;
    std::uint64_t FRemaining = 0;
    // The open data message; opNone when none.
    TOpcode FDataOpCode = opNone;
    bool FCompressed = false;
    std::vector<std::uint8_t> FData;    // payload of the data message (or fragment) being read
    std::vector<std::uint8_t> FControl; // payload of the control frame being read
    std::vector<std::uint8_t> FPacked;  // compressed payload of the data frame being read
    bool FDataDelivered = false;        // FData was handed out and is cleared on the next frame
};

} // namespace qel
