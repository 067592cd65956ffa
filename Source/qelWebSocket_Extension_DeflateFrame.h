#pragma once
// "x-webkit-deflate-frame": every data frame compressed on its own, marked by its own RSV1, in
// one deflate stream per direction that always refers back to earlier frames.
#include "qelWebSocket_Extension_Base.h"

#include "platform/compress/MessageDeflater.h"
#include "platform/compress/MessageInflater.h"

#include <span>
#include <vector>

namespace qel {

inline constexpr std::string_view kDeflateFrameName = "x-webkit-deflate-frame";

class TqelWSExtension_DeflateFrame : public TqelWSExtension_Base {
public:
    TqelWSExtension_DeflateFrame();

    std::int32_t WindowBits() const { return FWindowBits; }
    // 8 to 15, else throws.
    void SetWindowBits(std::int32_t aValue) { FWindowBits = CheckWindowBits(aValue); }
    bool MessageCompressed() const { return FMessageCompressed; }
    void SetMessageCompressed(bool aValue) { FMessageCompressed = aValue; }

    std::string GetName() const override;
    bool DecodeExtension(const std::string& aExtension) override;
    void DecodeHeader(std::uint8_t aByte) override;
    void EncodeHeader(std::uint8_t& aByte) override;

    // Decompresses one received frame, appending to aOut but never past aLimit bytes. (Named,
    // like its partner, after the peer's side of the work.)
    platform::compress::InflateStatus DeflateFrame(std::span<const std::uint8_t> aFrame,
                                                   std::vector<std::uint8_t>& aOut, std::size_t aLimit);
    // Compresses one outgoing frame into aOut; throws when zlib fails.
    void InflateFrame(std::span<const std::uint8_t> aFrame, std::vector<std::uint8_t>& aOut);
    // Frees the zlib state of a direction unused since aUnusedSince.
    void ReleaseIdle(std::chrono::steady_clock::time_point aUnusedSince);
    // Some zlib state is allocated.
    bool HoldsStreams() const
    {
        return (FInfStream && FInfStream->HoldsStream()) || (FDefStream && FDefStream->HoldsStream());
    }

    // Mode, Enabled and WindowBits.
    void Assign(const TqelWSExtension_DeflateFrame& aSource);

private:
    std::int32_t FWindowBits = 15;
    bool FMessageCompressed = false;
    // Compression (its history is what this side compressed); created on first use.
    std::unique_ptr<platform::compress::MessageDeflater> FInfStream;
    // Decompression (its history is what decompression produced); created on first use.
    std::unique_ptr<platform::compress::MessageInflater> FDefStream;
};

} // namespace qel
