#pragma once
// HTTP/2 enumerations, wire constants and the error carried from the codecs to the connection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel {

// Frame types; the first ten equal the RFC 7540 type codes 0x0-0x9, h2ftUNKNOWN stands for any other.
enum Th2FrameType : std::uint8_t {
    h2ftDATA, h2ftHEADERS, h2ftPRIORITY, h2ftRST_STREAM, h2ftSETTINGS, h2ftPUSH_PROMISE, h2ftPING, h2ftGOAWAY,
    h2ftWINDOW_UPDATE, h2ftCONTINUATION, h2ftUNKNOWN
};

// Ordinal = the RFC 7540 section 7 error code.
enum Th2ErrorCodes : std::uint8_t {
    h2erNO_ERROR, h2erPROTOCOL_ERROR, h2erINTERNAL_ERROR, h2erFLOW_CONTROL_ERROR, h2erSETTINGS_TIMEOUT,
    h2erSTREAM_CLOSED, h2erFRAME_SIZE_ERROR, h2erREFUSED_STREAM, h2erCANCEL, h2erCOMPRESSION_ERROR,
    h2erCONNECT_ERROR, h2erENHANCE_YOUR_CALM, h2erINADEQUATE_SECURITY, h2erHTTP_1_1_REQUIRED
};

// How the connection answers an error: GOAWAY and close, or RST_STREAM on one stream.
enum Th2ErrorResponse : std::uint8_t { h2errGO_AWAY, h2errRST_STREAM };

enum Th2FrameRole : std::uint8_t { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

enum Th2Methods : std::uint8_t {
    h2meHead, h2meGet, h2mePost, h2meOptions, h2meTrace, h2mePut, h2meDelete, h2meConnect, h2mePatch
};
inline constexpr std::array<std::string_view, 9> kH2MethodTexts = {
    "HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT", "PATCH"};

enum TqelHTTP2ReadState : std::uint8_t { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };

// ---- Wire constants (RFC 7540 sections 4 and 6) ----------------------------------------------

inline constexpr std::size_t kH2FrameHeaderSize = 9;
// The largest frame payload read or written; a server connection never changes it.
inline constexpr std::uint32_t kH2MaxFrameSize = 16384;
inline constexpr std::uint32_t kH2StreamIdentifierMask = 0x7fffffff;

inline constexpr std::uint8_t kH2FlagEndStream = 0x1;
inline constexpr std::uint8_t kH2FlagAck = 0x1;
inline constexpr std::uint8_t kH2FlagEndHeaders = 0x4;
inline constexpr std::uint8_t kH2FlagPadded = 0x8;
inline constexpr std::uint8_t kH2FlagPriority = 0x20;

// ---- Errors ----------------------------------------------------------------------------------

// What a codec reports instead of raising: the code, the answer, the stream, the exact text.
struct TqelHTTP2Error {
    Th2ErrorCodes ErrorCode = h2erNO_ERROR;
    Th2ErrorResponse ErrorResponse = h2errGO_AWAY;
    std::uint32_t StreamIdentifier = 0;
    std::string Message;
    bool operator==(const TqelHTTP2Error&) const = default;
};

inline TqelHTTP2Error MakeHTTP2Error(Th2ErrorCodes aErrorCode, std::string_view aMessage,
                                     Th2ErrorResponse aErrorResponse = h2errGO_AWAY,
                                     std::uint32_t aStreamIdentifier = 0)
{
    return {aErrorCode, aErrorResponse, aStreamIdentifier, std::string(aMessage)};
}

// The library's HTTP/2 exception; what() is the exact message text, never sent to the peer.
class TqelHTTP2Exception : public std::runtime_error {
public:
    TqelHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& aMessage,
                       Th2ErrorResponse aErrorResponse = h2errGO_AWAY, std::uint32_t aStreamIdentifier = 0)
        : std::runtime_error(aMessage), FErrorCode(aErrorCode), FErrorResponse(aErrorResponse),
          FStreamIdentifier(aStreamIdentifier)
    {
    }
    explicit TqelHTTP2Exception(const TqelHTTP2Error& aError)
        : TqelHTTP2Exception(aError.ErrorCode, aError.Message, aError.ErrorResponse, aError.StreamIdentifier)
    {
    }

    Th2ErrorCodes ErrorCode() const { return FErrorCode; }
    Th2ErrorResponse ErrorResponse() const { return FErrorResponse; }
    std::uint32_t StreamIdentifier() const { return FStreamIdentifier; }

private:
    Th2ErrorCodes FErrorCode;
    Th2ErrorResponse FErrorResponse;
    std::uint32_t FStreamIdentifier;
};

} // namespace qel
