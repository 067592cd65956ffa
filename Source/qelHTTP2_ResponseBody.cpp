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

TqelHTTP2_ResponseBody::TqelHTTP2_ResponseBody(std::shared_ptr<platform::core::FileStream> aFile)
    : FFile(std::move(aFile)), FLength(FFile->Size())
{
}

std::span<const std::uint8_t> TqelHTTP2_ResponseBody::Next(std::size_t aMax)
{
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(aMax, Remaining()));
    if (!FFile) {
        std::span<const std::uint8_t> piece(FBytes.data() + FSent, take);
        FSent += take;
        return piece;
    }
    FChunk.resize(take);
    const std::size_t got = FFile->ReadAt(FSent, FChunk);
    FChunk.resize(got);
    FSent = got < take ? FLength : FSent + got; // a file that shrank ends here
    return FChunk;
}

} // namespace qel
