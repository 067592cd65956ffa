/*
 * Cuts each Cookie header at its semicolons and turns the pieces into name and value pairs, and
 * builds Set-Cookie values by joining text unescaped. Repeated names are all kept, in order.
 */
#include "platform/http/Cookies.h"

#include "platform/core/TextMatch.h"

namespace qel::platform::http {

namespace {
void AddPair(NameValueList& cookies, std::string_view pair)
{
    // Only the first "=" separates: "a=b=c" gives name a and value b=c.
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos)
        return;
    std::string name = core::Trim(pair.substr(0, eq));
    std::string value = core::Trim(pair.substr(eq + 1));
    if (name.empty())
        return;
    // The length check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    cookies.push_back({std::move(name), std::move(value)});
}
} // namespace

NameValueList ParseCookies(const HeaderList& headers)
{
    NameValueList cookies;
    for (const auto& line : headers.Values("Cookie"))
        for (const auto& pair : core::SplitStrict(line, ';'))
            AddPair(cookies, pair);
    return cookies;
}

std::string SetCookieValue(std::string_view name, std::string_view value)
{
    return std::string(name) + "=" + std::string(value) + "; Path=/; HttpOnly";
}

} // namespace qel::platform::http
