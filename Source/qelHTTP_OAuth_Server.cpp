#include "qelHTTP_OAuth_Server.h"

#include "qelJSON.h"

#include "platform/core/TextMatch.h"

#include <algorithm>
#include <charconv>

namespace qel {

using platform::core::ContainsText;
using platform::core::SameText;

namespace {

constexpr std::string_view kAuthorizationHeader = "Authorization: ";
constexpr std::string_view kAuthorizationParameter = "authorization=";
constexpr std::string_view kPathPrefix = ":path=";

// Splits at CR LF, a lone CR or a lone LF; a final line break adds no empty line.
std::vector<std::string> SplitLines(std::string_view aText)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < aText.size()) {
        std::size_t end = aText.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = aText.size();
        lines.emplace_back(aText.substr(start, end - start));
        if (end + 1 < aText.size() && aText[end] == '\r' && aText[end + 1] == '\n')
            ++end;
        start = end + 1;
    }
    return lines;
}

std::vector<std::string>::const_iterator FirstEmptyLine(const std::vector<std::string>& aLines)
{
    return std::find_if(aLines.begin(), aLines.end(), [](const std::string& l) { return l.empty(); });
}

} // namespace

// ---- Request lines --------------------------------------------------------------------------

std::vector<std::string> OAuthHeadLines(const std::vector<std::string>& aLines)
{
    return {aLines.begin(), FirstEmptyLine(aLines)};
}

std::string OAuthRequestBody(const std::vector<std::string>& aLines)
{
    auto at = FirstEmptyLine(aLines);
    std::string body;
    if (at == aLines.end())
        return body;
    for (++at; at != aLines.end(); ++at) {
        if (!body.empty() && !at->empty())
            body += '&';
        body += *at;
    }
    return body;
}

std::vector<std::string> OAuthRequestLines(std::string_view aHead, std::string_view aBody)
{
    std::vector<std::string> head = SplitLines(aHead);
    head.erase(FirstEmptyLine(head), head.end());
    head.emplace_back();
    for (auto& line : SplitLines(aBody))
        head.push_back(std::move(line));
    return head;
}

std::string OAuthPseudoPath(const std::vector<std::string>& aLines)
{
    if (aLines.empty() || !aLines.front().starts_with(":method="))
        return {};
    for (const auto& line : aLines) {
        if (line.empty())
            break;
        if (line.starts_with(kPathPrefix))
            return line.substr(kPathPrefix.size());
    }
    return {};
}

std::string OAuthRequestQuery(const std::vector<std::string>& aLines)
{
    if (aLines.empty())
        return {};
    const std::string path = OAuthPseudoPath(aLines);
    const std::string_view line = path.empty() ? std::string_view(aLines.front()) : std::string_view(path);
    const std::size_t mark = line.find('?');
    if (mark == std::string_view::npos)
        return {};
    const std::size_t end = line.find(' ', mark + 1);
    return std::string(line.substr(mark + 1, end == std::string_view::npos ? std::string_view::npos : end - mark - 1));
}

// ---- Parameters -----------------------------------------------------------------------------

TqelOAuthParams ParseOAuthParams(std::string_view aText)
{
    return platform::http::ParseFormParams(aText);
}

const std::string* FindOAuthParam(const TqelOAuthParams& aParams, std::string_view aName)
{
    for (const auto& p : aParams)
        if (SameText(p.Name, aName))
            return &p.Value;
    return nullptr;
}

std::string OAuthParam(const TqelOAuthParams& aParams, std::string_view aName)
{
    const std::string* value = FindOAuthParam(aParams, aName);
    return value ? *value : std::string();
}

bool RepeatsOAuthParam(const TqelOAuthParams& aParams, std::initializer_list<std::string_view> aNames)
{
    return std::any_of(aNames.begin(), aNames.end(), [&](std::string_view name) {
        return std::count_if(aParams.begin(), aParams.end(), [&](const auto& p) { return SameText(p.Name, name); }) > 1;
    });
}

std::string AddOAuthQuery(std::string_view aURI,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> aParams)
{
    std::string uri(aURI);
    char separator = uri.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : aParams) {
        uri += separator;
        uri += name;
        uri += '=';
        uri += platform::http::PercentEncode(value);
        separator = '&';
    }
    return uri;
}

std::string FormatOAuthText(std::string_view aFormat, std::initializer_list<std::string_view> aArgs)
{
    std::string text;
    auto arg = aArgs.begin();
    for (std::size_t at = 0;;) {
        const std::size_t mark = aFormat.find("%s", at);
        text += aFormat.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at);
        if (mark == std::string_view::npos)
            return text;
        if (arg != aArgs.end())
            text += *arg++;
        at = mark + 2;
    }
}

// ---- JSON answers -------------------------------------------------------------------------

void TqelOAuthJSONWriter::AddName(std::string_view aName)
{
    if (!FMembers.empty())
        FMembers += ',';
    FMembers += '"';
    FMembers += EscapeJSONString(aName);
    FMembers += "\":";
}

TqelOAuthJSONWriter& TqelOAuthJSONWriter::Add(std::string_view aName, std::string_view aValue)
{
    AddName(aName);
    FMembers += '"';
    FMembers += EscapeJSONString(aValue);
    FMembers += '"';
    return *this;
}

TqelOAuthJSONWriter& TqelOAuthJSONWriter::Add(std::string_view aName, std::int64_t aValue)
{
    AddName(aName);
    FMembers += std::to_string(aValue);
    return *this;
}

// ---- Credentials ----------------------------------------------------------------------------

bool HasAuthorizationLine(const std::vector<std::string>& aLines)
{
    return std::any_of(aLines.begin(), aLines.end(), [](const std::string& l) {
        return ContainsText(l, kAuthorizationHeader) || ContainsText(l, kAuthorizationParameter);
    });
}

std::int64_t OAuthContentLength(const std::vector<std::string>& aLines)
{
    constexpr std::string_view kName = "Content-Length:";
    for (const auto& line : aLines) {
        if (line.empty())
            break;
        if (!platform::core::StartsText(line, kName))
            continue;
        const std::string value = platform::core::Trim(std::string_view(line).substr(kName.size()));
        std::int64_t length = -1;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (value.empty() || error != std::errc() || end != value.data() + value.size() || length < 0)
            return -1;
        return length;
    }
    return -1;
}

} // namespace qel
