/*
 * Picks one named parameter out of a header value by walking from semicolon to semicolon, with
 * ItemEnd finding where each item stops and Unquote cleaning the match.
 */
#include "platform/http/HeaderParameters.h"

#include "platform/core/TextMatch.h"

namespace qel::platform::http {

namespace {

// Where the item that starts at from ends: the next ";" outside double quotes, or the end.
std::size_t ItemEnd(std::string_view text, std::size_t from)
{
    bool quoted = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        // Steps over the escaped character, so that \" does not end the quoted text.
        if (quoted && c == '\\' && i + 1 < text.size())
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            return i;
    }
    return text.size();
}

std::string Unquote(std::string_view value)
{
    if (value.empty() || value.front() != '"')
        return std::string(value);
    std::string out;
    for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
        // Any other backslash stays as it is, so "C:\dir" comes out as C:\dir.
        if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\'))
            ++i;
        out += value[i];
    }
    return out;
}

} // namespace

std::optional<std::string> HeaderParameter(std::string_view headerValue, std::string_view name)
{
    // at rests on a semicolon: for form-data; name="a;b" it starts at 9, and the item runs to the
    // end because the inner semicolon is quoted.
    std::size_t at = ItemEnd(headerValue, 0);
    while (at < headerValue.size()) {
        const std::size_t end = ItemEnd(headerValue, at + 1);
        const std::string item = core::Trim(headerValue.substr(at + 1, end - at - 1));
        at = end;
        const auto eq = item.find('=');
        if (eq == std::string::npos || !core::SameText(core::Trim(item.substr(0, eq)), name))
            continue;
        return Unquote(core::Trim(std::string_view(item).substr(eq + 1)));
    }
    return std::nullopt;
}

} // namespace qel::platform::http
