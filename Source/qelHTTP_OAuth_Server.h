#pragma once
// What OAuth servers share: the application record, endpoint options, and the readers of request
// lines, queries and form bodies. Everything here is a pure function of its arguments.
#include "qelWebSocket_Classes_Queues.h"

#include "platform/http/UrlCoding.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

// One endpoint of an OAuth server: answered when Enabled, at the path URL.
struct TqelHTTPOAuthServerEndpoint_Options {
    bool Enabled = true;
    std::string URL;
};

// A registered client. Its fields are read by connection threads: set them before the server
// answers requests for it.
class TqelHTTPOAuthApp : public TqelQueueItemBase {
public:
    explicit TqelHTTPOAuthApp(const std::string& aAppName) : TqelQueueItemBase(aAppName), AppName(aAppName) {}

    std::string AppName; // the key, fixed at registration
    std::string RedirectURI;
    std::string ClientId;
    std::string ClientSecret;
    std::int32_t ExpiresIn = 3600; // seconds an access token lives
    bool RefreshToken = true;      // hand out a refresh token with each access token
    // A client that cannot keep a secret (RFC 6749 section 2.1), such as a page's script: it
    // must send a PKCE code_challenge, and its token requests need no client_secret.
    bool Public = false;
};

using TqelHTTPOAuthAppPtr = std::shared_ptr<TqelHTTPOAuthApp>;

// Decoded names and values of a query or form body, in order.
using TqelOAuthParams = platform::http::NameValueList;

// The header lines of a request given as lines: those before the first empty line.
std::vector<std::string> OAuthHeadLines(const std::vector<std::string>& aLines);
// The body of a request given as lines: the lines after the first empty line, joined with "&".
std::string OAuthRequestBody(const std::vector<std::string>& aLines);
// A request as lines: the head's lines up to its empty line, an empty line, then the body's lines.
std::vector<std::string> OAuthRequestLines(std::string_view aHead, std::string_view aBody);

// The value of ":path" when the lines hold a request in the HTTP/2 form; empty otherwise.
std::string OAuthPseudoPath(const std::vector<std::string>& aLines);
// The query of a request: the text of the first line (or of ":path") after its first "?", up to
// the next blank. Empty when there is no "?".
std::string OAuthRequestQuery(const std::vector<std::string>& aLines);

// Query or form text as decoded names and values: split at "&", each item at its first "=",
// "%XX" decoded and "+" read as a blank (RFC 6749 appendix B); empty items are skipped.
TqelOAuthParams ParseOAuthParams(std::string_view aText);
// The first parameter of that name, letters compared without case; nullptr when there is none.
const std::string* FindOAuthParam(const TqelOAuthParams& aParams, std::string_view aName);
// The same, empty when there is none.
std::string OAuthParam(const TqelOAuthParams& aParams, std::string_view aName);
// True when one of the names is given more than once (RFC 6749 sections 3.1 and 3.2 forbid it),
// letters compared without case.
bool RepeatsOAuthParam(const TqelOAuthParams& aParams, std::initializer_list<std::string_view> aNames);

// aURI with the parameters added to its query, values percent-encoded: after "?", or after "&"
// when aURI has a query already (RFC 6749 section 3.1.2 keeps the registered query).
std::string AddOAuthQuery(std::string_view aURI,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> aParams);

// aFormat with each "%s" replaced by the next argument, in order; extra "%s" become empty.
std::string FormatOAuthText(std::string_view aFormat, std::initializer_list<std::string_view> aArgs);

// A flat JSON object, written compactly with its members in the order added; names and string
// values are escaped as JSON strings, whatever they hold.
class TqelOAuthJSONWriter {
public:
    TqelOAuthJSONWriter& Add(std::string_view aName, std::string_view aValue);
    TqelOAuthJSONWriter& Add(std::string_view aName, std::int64_t aValue);
    std::string Text() const { return "{" + FMembers + "}"; }

private:
    void AddName(std::string_view aName);
    std::string FMembers;
};

// True when some line carries credentials: contains "Authorization: " or "authorization="
// (letters compared without case).
bool HasAuthorizationLine(const std::vector<std::string>& aLines);

// The Content-Length of the header lines; -1 when there is none or it is not a decimal number
// that fits.
std::int64_t OAuthContentLength(const std::vector<std::string>& aLines);

} // namespace qel
