#include "platform/compress/RawDeflater.h"

#include "platform/compress/CompressError.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace qel::platform::compress {

namespace {

std::string ZlibText(const z_stream& z, int aResult)
{
    if (z.msg)
        return z.msg;
    return "zlib error " + std::to_string(aResult);
}

// zlib has no raw deflate with a 256-byte window. Its 512-byte window never refers further
// back than 250 bytes, so what it writes still fits a peer's 256-byte window.
int DeflateWindowBits(int aWindowBits)
{
    return aWindowBits == 8 ? 9 : aWindowBits;
}

constexpr std::size_t kMinRoom = 256;

} // namespace

struct RawDeflater::Stream {
    z_stream Z{};
};

RawDeflater::RawDeflater(const DeflateSettings& aSettings) : FStream(std::make_unique<Stream>())
{
    const int rc = deflateInit2(&FStream->Z, aSettings.Level, Z_DEFLATED, -DeflateWindowBits(aSettings.WindowBits),
                                aSettings.MemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        const std::string text = ZlibText(FStream->Z, rc);
        FStream.reset(); // deflateEnd is not needed after a failed init
        throw CompressError(text);
    }
}

RawDeflater::~RawDeflater()
{
    if (FStream)
        deflateEnd(&FStream->Z);
}

void RawDeflater::SetDictionary(std::span<const std::uint8_t> aHistory)
{
    if (aHistory.empty())
        return;
    // zlib keeps only the last window's worth anyway; handing it less saves hashing the rest.
    const std::size_t keep = std::min<std::size_t>(aHistory.size(), 32768);
    const auto tail = aHistory.subspan(aHistory.size() - keep);
    const int rc = deflateSetDictionary(&FStream->Z, tail.data(), static_cast<uInt>(tail.size()));
    if (rc != Z_OK)
        throw CompressError(ZlibText(FStream->Z, rc));
}

void RawDeflater::Compress(std::span<const std::uint8_t> aInput, DeflateFlush aFlush,
                           std::vector<std::uint8_t>& aOut)
{
    z_stream& z = FStream->Z;
    const int flush = aFlush == DeflateFlush::Finish ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t produced = aOut.size();
    std::size_t inputLeft = aInput.size();
    const std::uint8_t* next = aInput.data();
    for (;;) {
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(inputLeft, UINT_MAX));
        z.next_in = const_cast<Bytef*>(next);
        z.avail_in = chunk;
        if (aOut.size() - produced < kMinRoom)
            aOut.resize(produced + std::max({kMinRoom, std::size_t{chunk} / 2 + chunk / 16 + 64, produced / 2}));
        z.next_out = aOut.data() + produced;
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(aOut.size() - produced, UINT_MAX));
        const int chunkFlush = chunk == inputLeft ? flush : Z_NO_FLUSH;
        const int rc = deflate(&z, chunkFlush);
        produced = aOut.size() - z.avail_out;
        const std::size_t taken = chunk - z.avail_in;
        next += taken;
        inputLeft -= taken;
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_BUF_ERROR) {
            if (inputLeft == 0 && z.avail_out > 0)
                break; // a flush with nothing new to flush
            continue;  // needs more room
        }
        if (rc != Z_OK)
            throw CompressError(ZlibText(z, rc));
        // Done once every byte is taken and the flush fit into the room left.
        if (inputLeft == 0 && z.avail_out > 0 && flush != Z_FINISH)
            break;
    }
    aOut.resize(produced);
}

void RawDeflater::Reset()
{
    deflateReset(&FStream->Z);
}

std::vector<std::uint8_t> RawDeflater::History() const
{
    std::vector<std::uint8_t> history(32768);
    uInt length = 0;
    if (deflateGetDictionary(&FStream->Z, history.data(), &length) != Z_OK)
        length = 0;
    history.resize(length);
    history.shrink_to_fit();
    return history;
}

} // namespace qel::platform::compress
