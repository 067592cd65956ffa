#pragma once
// Feeds wire text to a RequestParser the way a connection does: append, Put, discard what was used.
#include "platform/http/RequestParser.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

inline std::span<const std::uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct WireResult {
    std::vector<platform::http::Request> Requests;
    int ErrorStatus = 0;
    std::string Left; // bytes not used yet
};

// Delivers wire in pieces that end at each cut (ascending offsets), then the rest.
inline WireResult FeedWire(std::string_view wire, const std::vector<std::size_t>& cuts,
                           const platform::http::ParserOptions& options = {})
{
    using platform::http::ParseStatus;
    platform::http::RequestParser parser(options);
    WireResult out;
    std::size_t from = 0;
    auto pieces = cuts;
    pieces.push_back(wire.size());
    for (const std::size_t to : pieces) {
        out.Left.append(wire.substr(from, to - from));
        from = to;
        for (;;) {
            ParseStatus status;
            const std::size_t used = parser.Put(Bytes(out.Left), status);
            out.Left.erase(0, used);
            if (status == ParseStatus::Complete) {
                out.Requests.push_back(parser.Take());
                continue;
            }
            if (status == ParseStatus::Error) {
                out.ErrorStatus = parser.ErrorStatus();
                return out;
            }
            if (used == 0)
                break;
        }
    }
    return out;
}

inline WireResult FeedWhole(std::string_view wire, const platform::http::ParserOptions& options = {})
{
    return FeedWire(wire, {}, options);
}

} // namespace qel::test
