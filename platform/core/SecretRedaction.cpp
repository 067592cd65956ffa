#include "platform/core/SecretRedaction.h"

#include "platform/core/TextMatch.h"

#include <array>
#include <cctype>

namespace qel::platform::core {

namespace {

// Headers whose whole value is a credential; Authorization keeps its scheme word.
constexpr std::array<std::string_view, 4> kSecretHeaders = {"authorization", "proxy-authorization", "cookie",
                                                             "set-cookie"};
// Parameter names whose values are secrets, in queries, forms ("name=value") and JSON ("name":"value").
constexpr std::array<std::string_view, 12> kSecretParameters = {
    "sid", "access_token", "refresh_token", "id_token", "token", "code", "client_secret", "password",
    "pass", "session", "sessionid", "qelsessionid"};
constexpr std::string_view kUrlCredentials = "/qel/auth/url/";

bool IsNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool IsBase64Url(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Where a value ends in a URL, a form or a header line.
bool EndsValue(char c)
{
    return c == '&' || c == ' ' || c == '#' || c == '"' || c == '\'' || c == ';' || c == ',' || c == '\r' ||
           c == '\n' || c == '\t';
}

bool SameName(std::string_view name, std::string_view wanted)
{
    return SameText(name, wanted);
}

template <std::size_t N>
bool OneOf(std::string_view name, const std::array<std::string_view, N>& names)
{
    for (auto n : names)
        if (SameName(name, n))
            return true;
    return false;
}

// "Name: value" of a credential header: the value goes, the scheme word of Authorization stays.
bool RedactHeaderLine(std::string_view line, std::string& out)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !OneOf(line.substr(0, colon), kSecretHeaders))
        return false;
    std::size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ')
        ++value;
    std::size_t keep = value;
    if (SameName(line.substr(0, colon), "authorization") || SameName(line.substr(0, colon), "proxy-authorization")) {
        const auto space = line.find(' ', value);
        if (space != std::string_view::npos)
            keep = space + 1;
    }
    const bool cr = !line.empty() && line.back() == '\r';
    out.append(line.substr(0, keep));
    out.append(kRedacted);
    if (cr)
        out += '\r';
    return true;
}

// name=value and "name":"value" of a secret parameter, /qel/auth/url/USER/PASS, and JWTs.
std::string RedactInline(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        // URL credentials: the password segment goes.
        if (line.compare(i, kUrlCredentials.size(), kUrlCredentials) == 0) {
            const std::size_t user = i + kUrlCredentials.size();
            std::size_t slash = user;
            while (slash < line.size() && line[slash] != '/' && !EndsValue(line[slash]) && line[slash] != '?')
                ++slash;
            out.append(line.substr(i, slash - i));
            i = slash;
            if (i < line.size() && line[i] == '/') {
                out += '/';
                out.append(kRedacted);
                ++i;
                while (i < line.size() && line[i] != '/' && line[i] != '?' && !EndsValue(line[i]))
                    ++i;
            }
            continue;
        }
        // A JWT: three base64url parts, the first an encoded JSON object.
        if (line.compare(i, 3, "eyJ") == 0 && (i == 0 || !IsBase64Url(line[i - 1]))) {
            std::size_t j = i, dots = 0;
            while (j < line.size() && (IsBase64Url(line[j]) || line[j] == '.'))
                dots += line[j++] == '.';
            if (dots == 2) {
                out.append(kRedacted);
                i = j;
                continue;
            }
        }
        // A parameter name starts after a separator.
        if (IsNameChar(line[i]) && (i == 0 || !IsNameChar(line[i - 1]))) {
            std::size_t j = i;
            while (j < line.size() && IsNameChar(line[j]))
                ++j;
            const std::string_view name = line.substr(i, j - i);
            const bool quoted = i > 0 && line[i - 1] == '"' && j < line.size() && line[j] == '"';
            std::size_t value = std::string_view::npos;
            if (!quoted && j < line.size() && line[j] == '=')
                value = j + 1;
            else if (quoted && line.compare(j, 3, "\":\"") == 0)
                value = j + 3;
            else if (quoted && line.compare(j, 4, "\": \"") == 0)
                value = j + 4;
            if (value != std::string_view::npos && OneOf(name, kSecretParameters)) {
                std::size_t end = value;
                while (end < line.size() && !EndsValue(line[end]))
                    ++end;
                out.append(line.substr(i, value - i));
                if (end > value)
                    out.append(kRedacted);
                i = end;
                continue;
            }
            out.append(name);
            i = j;
            continue;
        }
        out += line[i++];
    }
    return out;
}

} // namespace

std::string RedactSecrets(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!RedactHeaderLine(line, out))
            out.append(RedactInline(line));
        if (nl == std::string_view::npos)
            break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

} // namespace qel::platform::core
