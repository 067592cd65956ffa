// The library's own documents, answered from the first request line before the HTTP engine sees
// the request: the client script with its fallback scripts, the test page and the Flash movie.
#include "qelWebSocket_Server.h"

#include "qelWebSocket_HTTPResponse.h"
#include "qelWebSocket_Resources.h"

#include "platform/core/ResourceTable.h"
#include "platform/core/TextMatch.h"

namespace qel {

using platform::core::ReplaceText;

namespace {

constexpr std::string_view kScriptType = "text/javascript; charset=utf-8";
constexpr std::string_view kPageType = "text/html";
constexpr std::string_view kStyleType = "text/css";
constexpr std::string_view kMovieType = "application/x-shockwave-flash";
constexpr std::string_view kNotFoundText = "Not Found";
constexpr std::string_view kClientScriptName = "qelWebSockets.js";
// The answer to a list that names a document twice: each one is sent at most once per request.
constexpr std::string_view kDocumentNamedTwiceText = "A request names each of the library's documents at most once.";

enum class BuiltInKind { None, Script, Page, Style, Movie, Favicon };

// The first of the masks "GET *.js *", "GET *.html *", "GET *.css *", "GET *WebSocketMain.swf *"
// and "GET *favicon*" the request line matches wins (letters in any case). Each is "GET " and a
// part anywhere after it, so it is looked for as that.
BuiltInKind BuiltInKindOf(std::string_view aRequest)
{
    static constexpr std::pair<std::string_view, BuiltInKind> kParts[] = {
        {".js ", BuiltInKind::Script},
        {".html ", BuiltInKind::Page},
        {".css ", BuiltInKind::Style},
        {"WebSocketMain.swf ", BuiltInKind::Movie},
        {"favicon", BuiltInKind::Favicon},
    };
    if (!platform::core::StartsText(aRequest, "GET "))
        return BuiltInKind::None;
    const std::string_view rest = aRequest.substr(4);
    for (const auto& [part, kind] : kParts)
        if (platform::core::ContainsText(rest, part))
            return kind;
    return BuiltInKind::None;
}

// The request target without its directories: what follows "GET " up to " HTTP", after its last "/".
std::string RequestFileName(const std::string& aRequest)
{
    const std::size_t end = platform::core::LowerCase(aRequest).find(" http", 4);
    std::string target = aRequest.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    const std::size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

// The local address as a URL host: IPv6 addresses go in brackets.
std::string URLHost(const TqelWSConnectionServer& aConnection)
{
    const std::string ip = aConnection.LocalIP();
    return aConnection.IPVersion() == ipV6 ? "[" + ip + "]" : ip;
}

bool AcceptedOnTLS(const TqelWSConnectionServer& aConnection)
{
    const auto& socket = aConnection.TCPConnection();
    return socket && socket->IsTls();
}

std::string FillPlaceholders(const std::string& aText, const TqelWSConnectionServer& aConnection)
{
    std::string text = ReplaceText(aText, "{%host%}", URLHost(aConnection));
    text = ReplaceText(text, "{%port%}", std::to_string(aConnection.LocalPort()));
    return ReplaceText(text, "{%ssl%}", AcceptedOnTLS(aConnection) ? "s" : "");
}

std::vector<std::uint8_t> Bytes(std::string_view aText)
{
    return {aText.begin(), aText.end()};
}

// The named documents, or 404 with aNotFound when none of them is there; false when nothing was sent.
bool SendDocuments(TqelWSConnectionServer& aConnection, const std::string& aNames, const std::string& aContentType,
                   std::uint32_t aStreamId, bool aNotFound)
{
    const std::string text = FillPlaceholders(TqelWSHTTPResponse::GetResponseMessage(aNames), aConnection);
    if (text.empty() && !aNotFound)
        return false;
    if (text.empty())
        aConnection.DoSendResponseStatus(404, std::string(kNotFoundText));
    else
        aConnection.DoSendResponseHTTP(Bytes(text), aContentType, aStreamId, {});
    return true;
}

} // namespace

bool TqelWSServer_Indy_Base::DoBuiltInDocuments(const TqelWSConnectionServerPtr& aConnection,
                                                const std::string& aRequest, std::uint32_t aStreamId,
                                                bool aNotFound)
{
    const BuiltInKind kind = BuiltInKindOf(aRequest);
    if (kind == BuiltInKind::None)
        return false;
    if (aConnection->Transport() == trpUndefined)
        aConnection->SetTransport(trpHTTP);
    switch (kind) {
    case BuiltInKind::Script: {
        if (!FOptions.JavascriptFiles)
            return false;
        std::string names = RequestFileName(aRequest);
        // The client script carries the fallback scripts in front of it.
        if (names == kClientScriptName) {
            if (FFallBack.Flash.Enabled)
                names = TqelWSProtocol_JS_Flash::GetFileName() + "," + names;
            if (FFallBack.ServerSentEvents.Enabled)
                names = TqelWSProtocol_JS_EventSource::GetFileName() + "," + names;
        }
        return SendBuiltInDocuments(aConnection, names, std::string(kScriptType), aStreamId, aNotFound);
    }
    case BuiltInKind::Page:
    case BuiltInKind::Style:
        if (!FOptions.HTMLFiles)
            return false;
        return SendBuiltInDocuments(aConnection, RequestFileName(aRequest),
                                    std::string(kind == BuiltInKind::Page ? kPageType : kStyleType), aStreamId,
                                    aNotFound);
    case BuiltInKind::Movie: {
        // Answered even when the program carries no movie: nothing is sent then.
        const auto movie = platform::core::FindResource(kResourceFlashMovie);
        if (!movie.empty())
            aConnection->DoSendResponseHTTP(Bytes(movie), std::string(kMovieType), aStreamId, {});
        return true;
    }
    case BuiltInKind::Favicon:
        return aNotFound;
    case BuiltInKind::None:
        break;
    }
    return false;
}

bool TqelWSServer_Indy_Base::SendBuiltInDocuments(const TqelWSConnectionServerPtr& aConnection,
                                                  const std::string& aNames, const std::string& aContentType,
                                                  std::uint32_t aStreamId, bool aNotFound)
{
    if (TqelWSHTTPResponse::NamesADocumentTwice(aNames))
        aConnection->DoSendResponseText(400, std::string(kDocumentNamedTwiceText), aStreamId);
    else if (!SendDocuments(*aConnection, aNames, aContentType, aStreamId, aNotFound))
        return false;
    // Without a length header the end of the connection ends the body.
    if (aConnection->Transport() == trpHTTP)
        CloseAnswered(aConnection);
    return true;
}

void TqelWSServer_Indy_Base::CloseAnswered(const TqelWSConnectionServerPtr& aConnection)
{
    if (const auto socket = aConnection->TCPConnection())
        DoReleaseConnection(aConnection, socket);
}

} // namespace qel
