#pragma once
// permessage-deflate (RFC 7692): a data message compressed as a whole, marked by RSV1 on its
// first frame, with window sizes and context takeover settled per direction in the handshake.
#include "qelWebSocket_Extension_Base.h"

#include "platform/compress/MessageDeflater.h"
#include "platform/compress/MessageInflater.h"

#include <span>
#include <vector>

namespace qel {

inline constexpr std::string_view kPerMessageDeflateName = "permessage-deflate";

class TqelWSExtension_PerMessage_Deflate : public TqelWSExtension_Base {
public:
    TqelWSExtension_PerMessage_Deflate();

    bool MessageCompressed() const { return FMessageCompressed; }
    void SetMessageCompressed(bool aValue) { FMessageCompressed = aValue; }
    // Window bits 8 to 15, else the setters throw.
    std::int32_t ServerMaxWindowBits() const { return FServerMaxWindowBits; }
    void SetServerMaxWindowBits(std::int32_t aValue) { FServerMaxWindowBits = CheckWindowBits(aValue); }
    bool ServerNoContextTakeOver() const { return FServerNoContextTakeOver; }
    void SetServerNoContextTakeOver(bool aValue) { FServerNoContextTakeOver = aValue; }
    std::int32_t ClientMaxWindowBits() const { return FClientMaxWindowBits; }
    void SetClientMaxWindowBits(std::int32_t aValue) { FClientMaxWindowBits = CheckWindowBits(aValue); }
    bool ClientNoContextTakeOver() const { return FClientNoContextTakeOver; }
    void SetClientNoContextTakeOver(bool aValue) { FClientNoContextTakeOver = aValue; }
    std::int32_t MemLevel() const { return FMemLevel; }
    void SetMemLevel(std::int32_t aValue) { FMemLevel = aValue; }

    std::string GetName() const override;
    // Accepts an offer naming the extension and echoes the parameters it takes up, in the
    // client's order (RFC 7692 section 7.1).
    bool DecodeExtension(const std::string& aExtension) override;
    void DecodeHeader(std::uint8_t aByte) override;
    void EncodeHeader(std::uint8_t& aByte) override;

    // Decompresses one frame of a received message (aEndOfMessage on its last), appending to
    // aOut but never past aLimit bytes. (Named, like its partner, after the peer's side of the work.)
    platform::compress::InflateStatus DeflateFrame(std::span<const std::uint8_t> aPiece, bool aEndOfMessage,
                                                   std::vector<std::uint8_t>& aOut, std::size_t aLimit);
    // Compresses one frame of an outgoing message into aOut; throws when zlib fails, or when
    // the mode names neither side.
    void InflateFrame(std::span<const std::uint8_t> aPiece, bool aEndOfMessage, std::vector<std::uint8_t>& aOut);
    // Frees the zlib state of a direction unused since aUnusedSince.
    void ReleaseIdle(std::chrono::steady_clock::time_point aUnusedSince);
    // Some zlib state is allocated.
    bool HoldsStreams() const
    {
        return (FInfStream && FInfStream->HoldsStream()) || (FDefStream && FDefStream->HoldsStream());
    }

    // Mode, Enabled, the window sizes and context takeover; not MemLevel.
    void Assign(const TqelWSExtension_PerMessage_Deflate& aSource);

private:
    // What this side compresses with, and what the peer may have compressed with.
    platform::compress::DeflateSettings OwnSettings() const;
    bool OwnContextTakeover() const;
    int PeerWindowBits() const;
    bool PeerContextTakeover() const;

    bool FMessageCompressed = false;
    // Compression (its history is what this side compressed); created on first use.
    std::unique_ptr<platform::compress::MessageDeflater> FInfStream;
    // Decompression (its history is what decompression produced); created on first use.
    std::unique_ptr<platform::compress::MessageInflater> FDefStream;
    std::int32_t FServerMaxWindowBits = 15;
    bool FServerNoContextTakeOver = false;
    std::int32_t FClientMaxWindowBits = 15;
    bool FClientNoContextTakeOver = false;
    std::int32_t FMemLevel = 9;
    // Whether the client's offer bound its own window or context takeover. A client not bound
    // may use a 2^15 window and refer back, whatever this side's settings say.
    bool FPeerWindowAgreed = false;
    bool FPeerNoContextAgreed = false;
};

} // namespace qel
