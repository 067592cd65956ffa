/*
 * Turns compressed message pieces back into plain bytes, one Decompress call per piece, in the
 * order they were sent. Each non-empty piece goes through InflateAll, which drives the zlib stream
 * and restarts it behind every final block. The last piece is followed by the four bytes of
 * kEmptyStoredBlock. FEndedWithFinalBlock carries from call to call whether the data so far
 * stopped at a final block.
 */
#include "platform/compress/MessageInflater.h"

namespace qel::platform::compress {

namespace {
constexpr std::uint8_t kEmptyStoredBlock[] = {0x00, 0x00, 0xFF, 0xFF};
}

MessageInflater::MessageInflater(int aWindowBits, bool aContextTakeover) : ReleasableStream(aWindowBits, aContextTakeover)
{
}

InflateResult MessageInflater::InflateAll(std::span<const std::uint8_t> aInput, std::vector<std::uint8_t>& aOut,
                                          std::size_t aLimit)
{
    InflateResult total;
    while (true) {
        auto r = Stream().Inflate(aInput.subspan(total.Consumed), aOut, aLimit);
        total.Consumed += r.Consumed;
        FEndedWithFinalBlock = r.Status == InflateStatus::StreamEnd;
        if (r.Status != InflateStatus::StreamEnd) {
            r.Consumed = total.Consumed;
            return r;
        }
        // RFC 7692 section 7.2.3.4: after a final block the sender starts a new stream.
        if (FContextTakeover)
            FStream->ResetKeepHistory();
        else
            FStream->Reset();
        // Input that stops exactly at a final block comes back as Done, so FEndedWithFinalBlock
        // alone tells Decompress about it.
        if (total.Consumed == aInput.size())
            return total;
    }
}

InflateResult MessageInflater::Decompress(std::span<const std::uint8_t> aPiece, bool aEndOfMessage,
                                          std::vector<std::uint8_t>& aOut, std::size_t aLimit)
{
    FLastUse = std::chrono::steady_clock::now();
    FInMessage = !aEndOfMessage;
    if (!aPiece.empty()) {
        FEndedWithFinalBlock = false;
        auto r = InflateAll(aPiece, aOut, aLimit);
        if (r.Status != InflateStatus::Done && r.Status != InflateStatus::StreamEnd) {
            // Stream() emptied FHistory when it built this stream, so the next message starts
            // without history. Clearing FInMessage lets Release succeed again.
            FStream.reset();
            FInMessage = false;
            return r;
        }
    }
    if (!aEndOfMessage)
        return {};
    // The sender left the empty stored block off (RFC 7692 section 7.2.2), unless it ended
    // the message with a final block instead.
    if (!FEndedWithFinalBlock) {
        // An empty message arrives as the byte 00; these four bytes complete it to a stored block
        // of length 0, which adds nothing to aOut.
        auto r = InflateAll(kEmptyStoredBlock, aOut, aLimit);
        if (r.Status != InflateStatus::Done && r.Status != InflateStatus::StreamEnd) {
            FStream.reset();
            return r;
        }
    }
    FEndedWithFinalBlock = false;
    if (!FContextTakeover && FStream)
        FStream->Reset();
    return {};
}


} // namespace qel::platform::compress
