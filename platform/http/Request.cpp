/*
 * Works out the fields of a Request that follow from its request line and header fields, and later
 * adds the parameters of a form body. FillFromHead needs Target, RawMethod and Headers set first
 * and cuts the target up through SplitTarget. AddFormParams runs after the body has arrived, so
 * the query's parameters stand before the form's in Params.
 */
#include "platform/http/Request.h"

#include "platform/core/TextMatch.h"
#include "platform/http/Cookies.h"

namespace qel::platform::http {

std::string Request::Version() const
{
    return "HTTP/" + std::to_string(VersionMajor) + "." + std::to_string(VersionMinor);
}

bool Request::IsCommandGet() const
{
    // Compares Method, not RawMethod, so a POST overridden to PUT goes to the other handler.
    return Method == "GET" || Method == "HEAD" || Method == "POST";
}

bool AsksToUpgradeTo(const Request& head, std::string_view protocol)
{
    return head.VersionMajor == 1 && head.Headers.ListsToken("Upgrade", protocol);
}

namespace {
// The authority of an absolute-form target (RFC 7230 section 5.3.2); the view moves past it.
std::string TakeAuthority(std::string_view& target)
{
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos || target.substr(0, scheme).find_first_of("/?") != std::string_view::npos)
        return {};
    target.remove_prefix(scheme + 3);
    const auto end = target.find_first_of("/?");
    std::string authority(target.substr(0, end));
    target = end == std::string_view::npos ? std::string_view() : target.substr(end);
    return authority;
}
} // namespace

void SplitTarget(std::string_view target, std::string& document, std::string& query, std::string& host)
{
    host.clear();
    if (const auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash); // a fragment never belongs to the request (RFC 7230 section 5.1)
    if (!target.empty() && target.front() != '/' && target != "*")
        host = TakeAuthority(target);
    const auto q = target.find('?');
    query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    // Cut before decoding, so an encoded question mark stays in the path: "/a%3Fb?c" gives
    // document "/a?b" and query "c".
    const auto path = target.substr(0, q);
    document = path.empty() && !host.empty() ? std::string("/") : PercentDecode(path);
}

void FillFromHead(Request& r, bool methodOverride, bool parseParams)
{
    r.Method = r.RawMethod;
    std::string host;
    SplitTarget(r.Target, r.Document, r.QueryParams, host);
    r.Host = host.empty() ? r.Headers.Value("Host") : host;
    if (methodOverride && r.RawMethod == "POST") {
        auto over = core::Trim(r.Headers.Value("X-HTTP-Method"));
        if (over.empty())
            over = core::Trim(r.Headers.Value("X-METHOD-OVERRIDE"));
        if (!over.empty())
            r.Method = over;
    }
    r.Cookies = ParseCookies(r.Headers);
    r.Authorization = ParseAuthorization(r.Headers.Value("Authorization"));
    if (parseParams)
        r.Params = ParseFormParams(r.QueryParams);
}

void AddFormParams(Request& r)
{
    // A streamed body left nothing in Body to decode. The test is a prefix match, so ";
    // charset=utf-8" may follow the type.
    if (r.PostStream || !core::StartsText(core::Trim(r.ContentType()), "application/x-www-form-urlencoded"))
        return;
    auto form = ParseFormParams(r.BodyText());
    r.Params.insert(r.Params.end(), form.begin(), form.end());
}

} // namespace qel::platform::http
