/*
 * Inflates raw deflate data through zlib into a vector whose size is capped. Inflate offers input
 * and output room to zlib in turns, growing the vector through Grow, until the input is used up,
 * the stream ends, the cap is passed or the data proves bad. The window inside the zlib state is
 * the history: History copies it out, SetDictionary puts it in, and ResetKeepHistory does both
 * around a reset.
 */
#include "platform/compress/RawInflater.h"

#include "platform/compress/CompressError.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace qel::platform::compress {

namespace {

constexpr std::size_t kFirstRoom = 1024;
constexpr std::size_t kLargestFirstRoom = 256 * 1024;

std::string ZlibText(const z_stream& z, int aResult)
{
    if (z.msg)
        return z.msg;
    return "zlib error " + std::to_string(aResult);
}

// Room for the next output: doubling, never past the cap. Reserving the exact size keeps the
// vector from rounding its capacity up past the cap.
void Grow(std::vector<std::uint8_t>& aOut, std::size_t aInputSize, std::size_t aLimit)
{
    const std::size_t size = aOut.size();
    const std::size_t first = std::clamp(aInputSize * 4, kFirstRoom, kLargestFirstRoom);
    // With 100 input bytes and an empty aOut, first is raised from 400 to 1024, so the size goes
    // 1024, 2048, 4096 until aLimit cuts it.
    const std::size_t target = std::min(aLimit, size + std::max(first, size));
    aOut.reserve(target);
    aOut.resize(target);
}

} // namespace

struct RawInflater::Stream {
    z_stream Z{};
};

RawInflater::RawInflater(int aWindowBits) : FStream(std::make_unique<Stream>())
{
    // A negative window size selects raw deflate in zlib: no header is expected and no checksum is
    // verified.
    const int rc = inflateInit2(&FStream->Z, -aWindowBits);
    if (rc != Z_OK) {
        // The text is copied before the z_stream it comes from is freed. The destructor does not
        // run after a throwing constructor, and a failed init leaves nothing for inflateEnd.
        const std::string text = ZlibText(FStream->Z, rc);
        FStream.reset();
        throw CompressError(text);
    }
}

RawInflater::~RawInflater()
{
    if (FStream)
        inflateEnd(&FStream->Z);
}

void RawInflater::SetDictionary(std::span<const std::uint8_t> aHistory)
{
    if (aHistory.empty())
        return;
    const int rc = inflateSetDictionary(&FStream->Z, aHistory.data(), static_cast<uInt>(aHistory.size()));
    if (rc != Z_OK)
        throw CompressError(ZlibText(FStream->Z, rc));
}

InflateResult RawInflater::Inflate(std::span<const std::uint8_t> aInput, std::vector<std::uint8_t>& aOut,
                                   std::size_t aLimit)
{
    z_stream& z = FStream->Z;
    InflateResult result;
    std::size_t produced = aOut.size();
    // Every return goes through here, because aOut is grown ahead of the data and must be cut back
    // to the bytes really produced.
    const auto finish = [&](InflateStatus aStatus) {
        aOut.resize(std::min(produced, aOut.size()));
        result.Status = aStatus;
        return result;
    };
    while (true) {
        z.next_in = const_cast<Bytef*>(aInput.data() + result.Consumed);
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(aInput.size() - result.Consumed, UINT_MAX));
        const uInt offered = z.avail_in;
        std::uint8_t probe = 0;
        const bool full = produced >= aLimit;
        if (!full && produced == aOut.size())
            Grow(aOut, aInput.size(), aLimit);
        // At the cap one more byte of room tells whether anything would still come out.
        z.next_out = full ? &probe : aOut.data() + produced;
        z.avail_out = full ? 1 : static_cast<uInt>(std::min<std::size_t>(aOut.size() - produced, UINT_MAX));
        const uInt room = z.avail_out;
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        result.Consumed += offered - z.avail_in;
        // Output of exactly aLimit bytes leaves probe untouched and passes; one byte more fills
        // it. That byte is lost to the stream, so inflating cannot resume from here.
        if (full && z.avail_out == 0)
            return finish(InflateStatus::TooBig);
        if (!full)
            produced += room - z.avail_out;
        if (rc == Z_STREAM_END)
            return finish(InflateStatus::StreamEnd);
        // With the output room filled, zlib may still hold bytes even though all input is taken,
        // so the loop runs again. If nothing was left, that pass yields Z_BUF_ERROR, which is not
        // a fatal error in zlib.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_out > 0 && result.Consumed == aInput.size()))
            return finish(InflateStatus::Done); // nothing more comes out of the input given
        if (rc != Z_OK) {
            result.Message = ZlibText(z, rc);
            return finish(InflateStatus::Corrupt);
        }
    }
}

void RawInflater::Reset()
{
    inflateReset(&FStream->Z);
}

void RawInflater::ResetKeepHistory()
{
    // inflateReset forgets the window, so the copy has to be taken first.
    const auto history = History();
    inflateReset(&FStream->Z);
    SetDictionary(history);
}

std::vector<std::uint8_t> RawInflater::History() const
{
    // inflateGetDictionary is not told the buffer's size, so it must hold the largest deflate
    // window, 2^15 bytes.
    std::vector<std::uint8_t> history(32768);
    uInt length = 0;
    if (inflateGetDictionary(&FStream->Z, history.data(), &length) != Z_OK)
        length = 0;
    history.resize(length);
    history.shrink_to_fit();
    return history;
}

} // namespace qel::platform::compress
