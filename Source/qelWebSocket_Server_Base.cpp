#include "qelWebSocket_Server_Base.h"

#include "platform/core/TextMatch.h"

namespace qel {

using platform::core::MatchesMask;
using platform::core::SplitStrict;
using platform::core::Trim;

namespace {
// The text between "<method> " and " HTTP" of a request line.
std::string RequestTarget(const std::string& line, const std::string& method)
{
    if (!MatchesMask(line, method + " *"))
        return {};
    const std::size_t start = method.size() + 1;
    const std::size_t end = line.find(" HTTP", start);
    return Trim(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
}
} // namespace

std::string TqelWSConnectionServer::GetURL()
{
    if (!FURL.empty() || FHeadersRequest.empty())
        return FURL;
    const std::string& first = FHeadersRequest.front();
    FURL = RequestTarget(first, "GET");
    if (FURL.empty())
        FURL = RequestTarget(first, "POST");
    if (FURL.empty() && first == ":method=POST")
        for (const auto& line : FHeadersRequest)
            if (line.rfind(":path=", 0) == 0)
                FURL = line.substr(6);
    return FURL;
}

bool TqelWSConnectionServer::DoWaitForData(std::chrono::milliseconds aTimeOut)
{
    return TCPConnection() && TCPConnection()->CheckForData(aTimeOut);
}

void TqelWSConnectionServer::DoProtocolFromURL()
{
    const std::string url = URL();
    for (const auto& p : SplitStrict(Protocol())) {
        if (MatchesMask(url, "*" + p + "*")) {
            SetProtocol(p);
            return;
        }
    }
    SetProtocol({});
}

} // namespace qel
