// libFuzzer target for the HTTP/1.1 request parser. The first two bytes choose the options and
// how the rest is cut into pieces. Besides not crashing, it checks that feeding the bytes in
// pieces gives the same requests as feeding them at once (a malformed head may be refused only
// once all of it is there), that a parser never uses more than it was given, and that a body
// kept in memory respects its limit and its Content-Length.
#include "platform/http/RequestParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

using namespace qel::platform::http;

namespace {

void Check(bool aCondition)
{
    if (!aCondition)
        std::abort();
}

struct CountingSink : BodySink {
    std::size_t Bytes = 0;
    void Write(std::span<const std::uint8_t> b) override { Bytes += b.size(); }
};

struct Outcome {
    std::vector<std::string> Requests;
    bool Failed = false;
    bool Waiting = false; // holds part of an unfinished request
};

std::string Summary(const Request& r, const ParserOptions& o)
{
    if (!r.PostStream) {
        Check(r.Body.size() <= o.MaxBodySize);
        if (r.ContentLength >= 0)
            Check(r.Body.size() == static_cast<std::uint64_t>(r.ContentLength));
    }
    std::string s = r.Method + '\n' + r.Target + '\n' + r.Document + '\n' + r.QueryParams + '\n' + r.Host + '\n' +
                    r.Version() + '\n' + std::string(r.BodyText()) + '\n' + (r.KeepAlive ? "k" : "c");
    for (const auto& f : r.Headers)
        s += '\n' + f.Name + ':' + f.Value;
    for (const auto& p : r.Params)
        s += '\n' + p.Name + '=' + p.Value;
    for (const auto& c : r.Cookies)
        s += '\n' + c.Name + '~' + c.Value;
    if (r.PostStream)
        s += "\nstreamed " + std::to_string(static_cast<CountingSink&>(*r.PostStream).Bytes);
    return s;
}

Outcome Run(std::span<const std::uint8_t> wire, const ParserOptions& options, std::size_t stride)
{
    RequestParser parser(options);
    Outcome out;
    std::vector<std::uint8_t> input;
    std::size_t partial = 0; // bytes used of the request in progress
    for (std::size_t from = 0; from < wire.size(); from += stride) {
        const auto piece = wire.subspan(from, std::min(stride, wire.size() - from));
        input.insert(input.end(), piece.begin(), piece.end());
        for (;;) {
            ParseStatus status;
            const std::size_t used = parser.Put(input, status);
            Check(used <= input.size());
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
            partial += used;
            if (status == ParseStatus::Complete) {
                partial = 0;
                out.Requests.push_back(Summary(parser.Take(), options));
                continue;
            }
            if (status == ParseStatus::Error) {
                Check(parser.ErrorStatus() >= 400 && !parser.ErrorText().empty());
                out.Failed = true;
                return out;
            }
            if (used == 0)
                break;
        }
    }
    out.Waiting = partial > 0 || !input.empty();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    if (aSize < 2)
        return 0;
    const std::uint8_t flags = aData[0];
    const std::size_t stride = aData[1] % 16 + 1;
    ParserOptions options;
    options.MaxHeaderSize = (flags & 1) ? 200 : 64 * 1024;
    options.MaxBodySize = (flags & 2) ? 32 : 1024 * 1024;
    options.KeepAliveSetting = (flags & 4) != 0;
    options.ParseParams = (flags & 8) != 0;
    options.MethodOverride = (flags & 16) != 0;
    if (flags & 32)
        options.OnPostStream = [](const Request&) { return std::make_shared<CountingSink>(); };

    const std::span<const std::uint8_t> wire(aData + 2, aSize - 2);
    const Outcome whole = Run(wire, options, wire.size() + 1);
    const Outcome pieces = Run(wire, options, stride);
    Check(whole.Requests == pieces.Requests);
    if (whole.Failed != pieces.Failed) {
        // Beast looks for the end of a head before parsing its fields when the head arrives in
        // pieces, so a malformed field may be found only once the whole head is there: until
        // then that side is still waiting for more, never holding another request.
        Check((whole.Failed ? pieces : whole).Waiting);
    } else if (!whole.Failed) {
        Check(whole.Waiting == pieces.Waiting);
    }
    return 0;
}
