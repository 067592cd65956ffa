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
constexpr std::array<std::string_view, 13> kSecretParameters = {
    "sid", "access_token", "refresh_token", "id_token", "token", "code", "client_secret", "code_verifier",
    "password", "pass", "session", "sessionid", "qelsessionid"};
// Paths that carry credentials: the segment after the prefix that holds the secret (0: the
// first, a one-time identifier; 1: the second, a password after the user name).
struct CredentialPath {
    std::string_view Prefix;
    int SecretSegment;
};
constexpr std::array<CredentialPath, 3> kCredentialPaths = {{
    {"/qel/auth/url/", 1}, {"/qel/req/auth/session/", 1}, {"/qel/auth/session/", 0}}};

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

std::string RedactInline(std::string_view line);

// Where "Name:" of a credential header starts in the line: at its start, or inside another
// field's value ("X-Original: Authorization: Basic ..."); npos when nowhere.
std::size_t CredentialFieldAt(std::string_view line)
{
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (at > 0 && IsNameChar(line[at - 1]))
            continue;
        for (auto name : kSecretHeaders)
            if (StartsText(line.substr(at), name) && line.substr(at + name.size()).starts_with(':'))
                return at;
    }
    return std::string_view::npos;
}

// "Name: value" of a credential header, wherever it starts in the line: the value goes to the
// end of the line, the scheme word of Authorization stays.
bool RedactHeaderLine(std::string_view line, std::string& out)
{
    const std::size_t name = CredentialFieldAt(line);
    if (name == std::string_view::npos)
        return false;
    const std::size_t colon = line.find(':', name);
    std::size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ')
        ++value;
    std::size_t keep = value;
    const std::string_view field = line.substr(name, colon - name);
    if (SameName(field, "authorization") || SameName(field, "proxy-authorization")) {
        const auto space = line.find(' ', value);
        if (space != std::string_view::npos)
            keep = space + 1;
    }
    const bool cr = !line.empty() && line.back() == '\r';
    out.append(RedactInline(line.substr(0, name)));
    out.append(line.substr(name, keep - name));
    out.append(kRedacted);
    if (cr)
        out += '\r';
    return true;
}

// The end of the path segment that starts at aAt.
std::size_t SegmentEnd(std::string_view line, std::size_t aAt)
{
    while (aAt < line.size() && line[aAt] != '/' && line[aAt] != '?' && !EndsValue(line[aAt]))
        ++aAt;
    return aAt;
}

// A credential path at the start of text, written with its secret segment redacted; the
// characters used, 0 when text does not start with one.
std::size_t RedactCredentialPath(std::string_view text, std::string& out)
{
    for (const auto& path : kCredentialPaths) {
        if (text.compare(0, path.Prefix.size(), path.Prefix) != 0)
            continue;
        std::size_t at = path.Prefix.size();
        for (int segment = 0; segment < path.SecretSegment; ++segment) {
            at = SegmentEnd(text, at);
            if (at >= text.size() || text[at] != '/')
                break;
            ++at;
        }
        const std::size_t end = SegmentEnd(text, at);
        out.append(text.substr(0, at));
        if (end > at && (path.SecretSegment == 0 || text[at - 1] == '/'))
            out.append(kRedacted);
        return end;
    }
    return 0;
}

// name=value and "name":"value" of a secret parameter, credential paths, and JWTs.
std::string RedactInline(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        // Credentials in a path: the secret segment goes.
        if (const std::size_t used = RedactCredentialPath(line.substr(i), out)) {
            i += used;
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
