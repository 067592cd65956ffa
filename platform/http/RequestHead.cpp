#include "platform/http/RequestHead.h"

#include "platform/core/TextMatch.h"
#include "platform/http/RequestParser.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qel::platform::http {

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Key bytes a Hixie-76 upgrade sends behind its head.
constexpr std::size_t kHixie76KeyBytes = 8;

bool IsTokenChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A method token followed by a space: the start of a request line.
bool StartsLikeRequestLine(std::string_view text)
{
    const auto end = std::find_if_not(text.begin(), text.end(), IsTokenChar);
    return end != text.begin() && end != text.end() && *end == ' ';
}

HeadProbeResult Verdict(HeadProbe kind, std::size_t headLength = 0)
{
    HeadProbeResult result;
    result.Kind = kind;
    result.HeadLength = headLength;
    return result;
}

} // namespace

bool IsHTTP1RequestLine(std::string_view line)
{
    return core::MatchesMask(line, "*HTTP/1.*");
}

HeadProbeResult ProbeRequestHead(std::span<const std::uint8_t> input, std::size_t maxHead)
{
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    if (text.size() < kHttp2Preface.size() && kHttp2Preface.starts_with(text))
        return Verdict(HeadProbe::Waiting);
    std::size_t lineEnd = text.find('\n');
    if (lineEnd != std::string_view::npos && lineEnd > 0 && text[lineEnd - 1] == '\r')
        --lineEnd;
    if (lineEnd == std::string_view::npos) {
        if (!StartsLikeRequestLine(text))
            return Verdict(HeadProbe::Other);
        return Verdict(text.size() > maxHead ? HeadProbe::TooLarge : HeadProbe::Waiting);
    }
    if (!IsHTTP1RequestLine(text.substr(0, lineEnd)))
        return Verdict(HeadProbe::Other);
    // The parser judges the head alone; what follows it is not its business here.
    const std::size_t headEnd = text.find("\r\n\r\n");
    const std::size_t length = headEnd == std::string_view::npos ? text.size() : headEnd + 4;
    ParserOptions options;
    options.MaxHeaderSize = maxHead;
    options.ParseParams = false;
    RequestParser parser(options);
    ParseStatus status = ParseStatus::NeedMore;
    parser.Put(input.first(length), status);
    if (status == ParseStatus::Error && !parser.HeaderDone())
        return Verdict(parser.ErrorStatus() == 431 ? HeadProbe::TooLarge : HeadProbe::Other);
    if (!parser.HeaderDone())
        return Verdict(length > maxHead ? HeadProbe::TooLarge : HeadProbe::Waiting);
    const Request& request = parser.Current();
    if (request.Headers.Has("Sec-WebSocket-Key1") && text.size() < length + kHixie76KeyBytes)
        return Verdict(HeadProbe::Waiting, length);
    // A head refused for what it says of its body (its size, its coding) is complete all the
    // same: the HTTP engine answers it, and none of its body is gathered.
    const bool plainBody = status != ParseStatus::Error && request.ContentLength > 0 && !request.ExpectContinue &&
                           request.Headers.Value("Transfer-Encoding").empty();
    const std::uint64_t body = plainBody ? static_cast<std::uint64_t>(request.ContentLength) : 0;
    return {HeadProbe::Complete, length, body, parser.Take()};
}

} // namespace qel::platform::http
