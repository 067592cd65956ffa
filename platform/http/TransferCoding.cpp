#include "platform/http/TransferCoding.h"

#include "platform/core/TextMatch.h"

#include <algorithm>
#include <vector>

namespace qel::platform::http {

namespace {

constexpr std::string_view kChunked = "chunked";

// The codings of every field in order, blanks and empty list items left out.
std::vector<std::string> Codings(const HeaderList& headers)
{
    std::vector<std::string> codings;
    for (const auto& value : headers.Values("Transfer-Encoding"))
        for (const auto& item : core::SplitStrict(value, ',')) {
            std::string coding = core::Trim(item);
            // A coding's parameters ("gzip;q=1") do not change which coding it is.
            coding = core::Trim(coding.substr(0, coding.find(';')));
            if (!coding.empty())
                codings.push_back(std::move(coding));
        }
    return codings;
}

} // namespace

TransferCodingVerdict JudgeTransferCoding(const HeaderList& headers, int versionMajor, int versionMinor)
{
    if (!headers.Has("Transfer-Encoding"))
        return {};
    if (versionMajor == 1 && versionMinor == 0)
        return {400, "Transfer-Encoding on an HTTP/1.0 request"};
    const auto codings = Codings(headers);
    const auto chunked = std::count_if(codings.begin(), codings.end(),
                                       [](const std::string& c) { return core::SameText(c, kChunked); });
    if (codings.empty() || chunked != 1 || !core::SameText(codings.back(), kChunked))
        return {400, "Transfer-Encoding must end with chunked, once"};
    for (const auto& coding : codings)
        if (!core::SameText(coding, kChunked))
            return {501, "Transfer coding not implemented: " + coding};
    return {};
}

} // namespace qel::platform::http
