/*
 * Builds the client's opening request and judges the server's answer to it. The same key goes into
 * the request and into the reader, which needs it to verify the accept value. Put collects bytes
 * until the blank line that ends the head, then Check decides; the verdict is final, and later
 * calls consume nothing.
 */
#include "qelWebSocket_Client_HandShake.h"

#include "qelWebSocket_Server_Base.h"

#include "platform/core/TextMatch.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"

#include <array>
#include <sstream>

namespace qel {

using platform::core::ContainsText;
using platform::core::SameText;
using platform::core::Trim;

namespace {
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The Host header names the port only when it is not the scheme's default (RFC 6455 section 4.1).
std::string HostHeader(const TqelWSClientRequest& aRequest)
{
    // A host with a colon is bracketed to set it apart from the port: "::1" with port 8080 gives
    // "[::1]:8080", while port 443 under TLS adds nothing.
    const bool bracket = aRequest.Host.find(':') != std::string::npos;
    std::string host = bracket ? "[" + aRequest.Host + "]" : aRequest.Host;
    if (aRequest.Port != (aRequest.TLS ? 443 : 80))
        host += ":" + std::to_string(aRequest.Port);
    return host;
}
} // namespace

std::string NewClientKey()
{
    // RFC 6455 asks for 16 random bytes, which become 24 Base64 characters.
    std::array<std::uint8_t, 16> bytes{};
    platform::crypto::RandomBytes(bytes);
    return platform::crypto::Base64Encode(bytes);
}

std::string BuildClientHandshake(const TqelWSClientRequest& aRequest, const std::string& aKey)
{
    const std::string path = aRequest.Parameters.empty() ? "/" : aRequest.Parameters;
    std::string head = "GET " + path + " HTTP/1.1\r\n";
    head += "Host: " + HostHeader(aRequest) + "\r\n";
    head += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    head += "Sec-WebSocket-Key: " + aKey + "\r\n";
    head += "Sec-WebSocket-Version: 13\r\n";
    if (!aRequest.Protocol.empty())
        head += "Sec-WebSocket-Protocol: " + aRequest.Protocol + "\r\n";
    if (!aRequest.Origin.empty())
        head += "Origin: " + aRequest.Origin + "\r\n";
    // The extra line break is the blank line that ends the head.
    return head + "\r\n";
}

// Returns how many of the new bytes belong to the head; the caller keeps the rest as frame data.
std::size_t TqelWSClientHandshakeReader::Put(std::span<const std::uint8_t> aBytes)
{
    if (FState != hsReading)
        return 0;
    const std::size_t before = FHead.size();
    // Look again from just before the new bytes: the end marker may straddle two reads.
    const std::size_t from = before >= kHeadEnd.size() ? before - kHeadEnd.size() + 1 : 0;
    FHead.append(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
    const std::size_t end = FHead.find(kHeadEnd, from);
    if (end == std::string::npos) {
        if (FHead.size() > kMaxClientHandshakeHead)
            Refuse(std::string(kClientHandshakeTooLong));
        return aBytes.size();
    }
    // With 100 bytes held that end in "\r\n" and 20 new ones that start with "\r\n", the search
    // starts at 97 and finds the marker at 98, so 98 + 4 - 100 = 2 bytes are used and 18 stay with
    // the caller.
    const std::size_t used = end + kHeadEnd.size() - before;
    FHead.resize(end);
    if (FHead.size() > kMaxClientHandshakeHead)
        Refuse(std::string(kClientHandshakeTooLong));
    else
        Check();
    return used;
}

void TqelWSClientHandshakeReader::Check()
{
    // In the status line the code must stand alone: "HTTP/1.1 101" passes with or without a reason
    // text, "HTTP/1.1 1010" does not.
    std::istringstream lines(FHead);
    std::string status;
    std::getline(lines, status);
    if (!status.empty() && status.back() == '\r')
        status.pop_back();
    // "HTTP/1.1 101 ..." (RFC 6455 section 4.1, the client's checks 1 to 4)
    if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0 || status.compare(8, 4, " 101") != 0 ||
        (status.size() > 12 && status[12] != ' '))
        return Refuse(std::string(kClientHandshakeRefused) + status);
    // A header that is absent leaves its flag false and so refuses the answer; of a repeated one
    // the last counts. Connection may hold a list such as "keep-alive, Upgrade", so its value is
    // searched and not compared whole.
    bool upgrade = false, connection = false, accept = false;
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = Trim(std::string_view(line).substr(0, colon));
        const std::string value = Trim(std::string_view(line).substr(colon + 1));
        if (SameText(name, "Upgrade"))
            upgrade = SameText(value, "websocket");
        else if (SameText(name, "Connection"))
            connection = ContainsText(value, "upgrade");
        else if (SameText(name, "Sec-WebSocket-Accept"))
            accept = value == TqelWSHandShakeServer::AcceptValue(FKey);
        else if (SameText(name, "Sec-WebSocket-Protocol"))
            FProtocol = value;
    }
    if (!upgrade || !connection)
        return Refuse(std::string(kClientHandshakeNotUpgrade));
    if (!accept)
        return Refuse(std::string(kClientHandshakeBadAccept));
    FState = hsAccepted;
}

void TqelWSClientHandshakeReader::Refuse(std::string aError)
{
    // Leaving hsReading ends the client's handshake loop, which then throws with this text.
    FState = hsRefused;
    FError = std::move(aError);
}

} // namespace qel
