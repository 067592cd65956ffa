/*
 * Works out which web origins belong to the program's own address and checks the form of those
 * given by the user. The listening host is first put into one normal form, because the loopback
 * test and the duplicate check both compare plain strings.
 */
#include "ProgramOrigins.h"

#include "platform/core/TextMatch.h"

#include <arpa/inet.h>

#include <string_view>

namespace vantorel {

using qel::platform::core::StartsText;

namespace {

// The host as a browser writes it in an origin: an IPv4 address in dotted decimal, an IPv6
// address compressed and in brackets, a name in small letters.
std::string OriginHost(std::string aHost)
{
    // The brackets come off because inet_pton takes a bare IPv6 address; they are put back on the
    // result.
    if (aHost.size() > 2 && aHost.front() == '[' && aHost.back() == ']')
        aHost = aHost.substr(1, aHost.size() - 2);
    char text[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    if (inet_aton(aHost.c_str(), &v4) != 0 && inet_ntop(AF_INET, &v4, text, sizeof text))
        return text;
    if (inet_pton(AF_INET6, aHost.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, text, sizeof text))
        return "[" + std::string(text) + "]";
    return qel::platform::core::LowerCase(aHost);
}

// Listening there, the program is reached through the loopback interface too.
bool ListensOnLoopback(const std::string& aHost)
{
    // Expects OriginHost's result: IPv6 addresses are matched with their brackets and names in
    // small letters.
    return aHost.empty() || aHost == "0.0.0.0" || aHost == "[::]" || aHost == "[::1]" || aHost.starts_with("127.") ||
           aHost == "localhost" || aHost.ends_with(".localhost");
}

std::string HttpsOrigin(const std::string& aHost, std::int32_t aPort)
{
    return "https://" + aHost + (aPort == 443 ? std::string() : ":" + std::to_string(aPort));
}

} // namespace

std::vector<std::string> ServedOrigins(const std::string& aHost, std::int32_t aPort)
{
    const std::string host = OriginHost(aHost);
    std::vector<std::string> origins;
    if (!host.empty())
        origins.push_back(HttpsOrigin(host, aPort));
    if (ListensOnLoopback(host))
        for (const std::string name : {"127.0.0.1", "localhost", "[::1]"})
            if (name != host)
                origins.push_back(HttpsOrigin(name, aPort));
    return origins;
}

bool IsOriginText(const std::string& aText)
{
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (!StartsText(aText, scheme))
            continue;
        const std::string_view rest = std::string_view(aText).substr(scheme.size());
        return !rest.empty() && rest.find_first_of("/?#@\\ \t") == std::string_view::npos;
    }
    return false;
}

std::vector<std::string> SplitOriginList(const std::string& aText)
{
    std::vector<std::string> items;
    for (const auto& part : qel::platform::core::SplitStrict(aText))
        if (auto item = qel::platform::core::Trim(part); !item.empty())
            items.push_back(std::move(item));
    return items;
}

} // namespace vantorel
