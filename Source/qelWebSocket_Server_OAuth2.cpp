// The OAuth2 server's endpoints, offered each HTTP/1 request of a TLS server before the HTTP
// engine sees it: the request's lines and, for a POST to an endpoint, its form body.
#include "qelWebSocket_Server.h"

#include "qelHTTP_OAuth2_Server.h"

#include "platform/http/RequestHead.h"

namespace qel {

using platform::net::ConnectionPtr;

namespace {

constexpr std::string_view kNotFoundText = "Not Found";

std::string_view AsText(const std::vector<std::uint8_t>& aBytes)
{
    return {reinterpret_cast<const char*>(aBytes.data()), aBytes.size()};
}

bool HasBody(TqelOAuth2Endpoint aEndpoint)
{
    return aEndpoint == TqelOAuth2Endpoint::Token || aEndpoint == TqelOAuth2Endpoint::AuthorizationPost;
}

} // namespace

bool TqelWSHTTPServer::GatherOAuth2Body(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext,
                                        std::vector<std::string>& aLines)
{
    const std::size_t head = conn->FRequestHeadLength;
    const std::int64_t announced = OAuthContentLength(aLines);
    // Without a length the body is what came with the head.
    if (head == 0 || announced < 0)
        return true;
    if (announced > static_cast<std::int64_t>(kMaxOAuth2Body))
        return RefuseRequest(conn, aContext, 413, "Payload Too Large");
    const std::size_t length = static_cast<std::size_t>(announced);
    auto& input = aContext->InputBuffer();
    if (input.size() < head + length && ServedByLoops()) {
        // Its loop gathers the rest (408 when it is late), then the request is classified again.
        const auto now = std::chrono::steady_clock::now();
        conn->FIntake.StartGather(head + length, input.size(), now, now + platform::http::kRequestHeadDeadline);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + platform::http::kRequestHeadDeadline;
    while (input.size() < head + length) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return RefuseRequest(conn, aContext, 408, "Request Timeout");
        aContext->CheckForData(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), head + length);
    }
    const std::string_view text = AsText(input);
    aLines = OAuthRequestLines(text.substr(0, head), text.substr(head, length));
    conn->HeadersRequest() = aLines;
    return true;
}

bool TqelWSHTTPServer::DoOAuth2Request(const TqelWSConnectionServerPtr& conn, const ConnectionPtr& aContext)
{
    auto* oauth2 = Authentication().OAuth.OAuth2;
    if (!oauth2)
        return false;
    std::vector<std::string> lines = conn->HeadersRequest();
    if (HasBody(oauth2->EndpointOf(lines)) && !GatherOAuth2Body(conn, aContext, lines))
        return true;
    const auto previous = conn->Transport();
    conn->SetTransport(trpHTTP);
    bool handled = false;
    try {
        handled = oauth2->DoProcessHTTP(conn.get(), lines);
    } catch (const std::exception& e) {
        // A grant whose application went: the request fails, and the application hears why.
        conn->DoSendResponseStatus(404, std::string(kNotFoundText));
        DoError(conn, e.what());
        return true;
    }
    if (!handled)
        conn->SetTransport(previous);
    return handled;
}

} // namespace qel
