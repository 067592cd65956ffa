/*
 * Hands out a response body in pieces, from a vector or from an open stream; FSent marks how far
 * it got and moves only in AppendTo().
 */
#include "qelHTTP2_ResponseBody.h"

#include <algorithm>

namespace qel {

TqelHTTP2_ResponseBody::TqelHTTP2_ResponseBody(std::vector<std::uint8_t> aBytes)
    : FBytes(std::move(aBytes)), FLength(FBytes.size())
{
}

TqelHTTP2_ResponseBody::TqelHTTP2_ResponseBody(const std::filesystem::path& aFile)
    : FFile(platform::core::OpenFileForReading(aFile.string())), FLength(FFile->Size())
{
}

// The stream must not be null, since its size is read here; that works because FFile is declared,
// and so initialised, before FLength.
TqelHTTP2_ResponseBody::TqelHTTP2_ResponseBody(std::shared_ptr<platform::core::Stream> aFile)
    : FFile(std::move(aFile)), FLength(FFile->Size())
{
}

std::size_t TqelHTTP2_ResponseBody::AppendTo(std::vector<std::uint8_t>& aOut, std::size_t aMax)
{
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(aMax, Remaining()));
    const std::span<const std::uint8_t> inMemory = FFile ? FFile->InMemory() : std::span<const std::uint8_t>(FBytes);
    // InMemory() is used only when it covers the whole length; otherwise the octets come from
    // ReadAt().
    if (!FFile || inMemory.size() == FLength) {
        const auto from = inMemory.begin() + static_cast<std::ptrdiff_t>(FSent);
        aOut.insert(aOut.end(), from, from + static_cast<std::ptrdiff_t>(take));
        FSent += take;
        return take;
    }
    // Read straight into the output, past what it holds.
    const std::size_t at = aOut.size();
    aOut.resize(at + take);
    std::size_t got = 0;
    try {
        got = FFile->ReadAt(FSent, std::span(aOut.data() + at, take));
    } catch (...) {
        // Takes the added room back and leaves FSent alone, so aOut keeps no octets that were not
        // read.
        aOut.resize(at);
        throw;
    }
    aOut.resize(at + got);
    FSent = got < take ? FLength : FSent + got; // a file that shrank ends here
    return got;
}

} // namespace qel
