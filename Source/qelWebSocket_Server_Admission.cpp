// Whether the registered API takes a request that would open a connection to it (a WebSocket
// upgrade, an event stream), asked with the request's line and Origin before anything is answered.
#include "qelWebSocket_API.h"
#include "qelWebSocket_Server.h"

#include "platform/core/TextMatch.h"
#include "platform/http/Request.h"

namespace qel {

namespace {

constexpr std::string_view kOriginField = "Origin:";

// The method and target of a request line ("GET /a?b HTTP/1.1").
void TakeRequestLine(const std::string& aLine, TqelHTTPRequest& aRequest)
{
    const auto first = aLine.find(' ');
    const auto last = aLine.rfind(' ');
    aRequest.Method = aLine.substr(0, first);
    if (first == std::string::npos || last <= first)
        return;
    std::string host;
    platform::http::SplitTarget(std::string_view(aLine).substr(first + 1, last - first - 1), aRequest.Document,
                                aRequest.QueryParams, host);
}

// A stored request head as an API sees a request: its line and the first Origin field of the head.
TqelHTTPRequest ConnectionRequest(const std::vector<std::string>& aLines)
{
    TqelHTTPRequest request;
    if (aLines.empty())
        return request;
    TakeRequestLine(aLines.front(), request);
    for (auto line = aLines.begin() + 1; line != aLines.end() && !line->empty(); ++line)
        if (platform::core::StartsText(*line, kOriginField)) {
            request.Origin = platform::core::Trim(std::string_view(*line).substr(kOriginField.size()));
            break;
        }
    return request;
}

} // namespace

bool TqelWSServer_Indy_Base::DoAdmitConnection(const TqelWSConnectionServerPtr& aConnection,
                                               const platform::net::ConnectionPtr& aContext)
{
    auto* api = dynamic_cast<TqelWSAPI_server*>(API());
    if (!api || aConnection->IsInternal() || api->DoAcceptConnection(ConnectionRequest(aConnection->HeadersRequest())))
        return true;
    RefuseRequest(aConnection, aContext, 403, "Forbidden");
    return false;
}

} // namespace qel
