/*
 * Maps a file name's extension to a content type by a linear search of a fixed table; the views
 * returned refer to string literals and stay valid for the whole run.
 */
#include "platform/http/MimeTable.h"

#include "platform/core/TextMatch.h"

#include <array>
#include <utility>

namespace qel::platform::http {

namespace {
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"}, // RFC 9239 section 6
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain"},
    {"xml", "application/xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"woff", "font/woff"}, // RFC 8081 section 4
    {"woff2", "font/woff2"},
    {"pdf", "application/pdf"},
    {"swf", "application/x-shockwave-flash"},
}};
} // namespace

std::string_view MimeTypeForFile(std::string_view fileName)
{
    // Only the last path component counts, so the dot in "v1.2/readme" is not taken for the start
    // of an extension.
    const auto slash = fileName.find_last_of("/\\");
    const auto name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    // The last dot decides: "a.min.js" gives "js", while "a." gives an empty extension that
    // matches no entry.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return kDefaultMimeType;
    const auto ext = name.substr(dot + 1);
    for (const auto& [known, type] : kTypes)
        if (core::SameText(ext, known))
            return type;
    return kDefaultMimeType;
}

} // namespace qel::platform::http
