#include "platform/compress/MessageDeflater.h"

#include <algorithm>

namespace qel::platform::compress {

namespace {
constexpr std::uint8_t kEmptyStoredBlock[] = {0x00, 0x00, 0xFF, 0xFF};
// BFINAL 0, BTYPE 00 (stored), padded to the byte; the receiver adds LEN 0 and NLEN.
constexpr std::uint8_t kEmptyStoredBlockHead = 0x00;
}

MessageDeflater::MessageDeflater(const DeflateSettings& aSettings, bool aContextTakeover)
    : ReleasableStream(aSettings, aContextTakeover)
{
}

void MessageDeflater::Compress(std::span<const std::uint8_t> aPiece, bool aEndOfMessage,
                               std::vector<std::uint8_t>& aOut)
{
    FLastUse = std::chrono::steady_clock::now();
    auto& stream = Stream();
    FInMessage = !aEndOfMessage;
    if (aEndOfMessage && aPiece.empty()) {
        // Every piece ends on a byte and block boundary (sync flush), so the block fits here.
        aOut.push_back(kEmptyStoredBlockHead);
        if (!FContextTakeover)
            stream.Reset();
        return;
    }
    const std::size_t start = aOut.size();
    stream.Compress(aPiece, DeflateFlush::Sync, aOut);
    if (aEndOfMessage) {
        // RFC 7692 section 7.2.1: the receiver puts the four bytes back.
        if (aOut.size() - start >= 4 && std::equal(aOut.end() - 4, aOut.end(), kEmptyStoredBlock))
            aOut.resize(aOut.size() - 4);
        if (!FContextTakeover)
            stream.Reset();
    }
}


} // namespace qel::platform::compress
