// The server side of the WebSocket opening handshake: RFC 6455 and the Hixie-76 draft.
#include "qelWebSocket_Server_Base.h"

#include "platform/core/TextMatch.h"
#include "platform/crypto/Digest.h"

#include <algorithm>

namespace qel {

using platform::core::MatchesMask;
using platform::core::SameText;
using platform::core::SplitStrict;

namespace {

// The fixed text RFC 6455 has both sides append to the client's key; with any other value clients
// would reject the accept header.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Two digits for each octet, leading zero kept: 0A FF gives "0AFF". HixieAnswer relies on this
// when it reads the text back in pairs.
std::string HexUpper(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Hixie-76: the key's digits as one number (wrapping), divided by its count of spaces.
std::uint32_t HixieKeyNumber(const std::string& key)
{
    // Characters other than digits and spaces are skipped. For "1 2x3 4" the digits give 1234 and
    // the spaces 3, so the result is 411, the remainder dropped.
    std::uint32_t number = 0;
    std::uint32_t spaces = 0;
    for (char c : key) {
        if (c >= '0' && c <= '9')
            number = number * 10u + static_cast<std::uint32_t>(c - '0');
        else if (c == ' ')
            ++spaces;
    }
    // Without this test a key that has no spaces would divide by zero.
    if (spaces == 0)
        throw TqelWSException(std::string(kHandshakeErrorHixieKey));
    return number / spaces;
}

// Writes exactly four octets, highest first, whatever the machine's own order: 0x01020304 becomes
// 01 02 03 04.
void PutBigEndian(std::uint32_t value, std::uint8_t* out)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

} // namespace

// ---- Reading the request ------------------------------------------------------------------

namespace {
// Every field of that name as one list (RFC 9110 section 5.3).
std::string JoinedValues(const platform::http::HeaderList& aFields, std::string_view aName)
{
    // Two fields "chat" and "superchat" give "chat, superchat"; with no such field the result is
    // empty.
    std::string joined;
    for (const auto& value : aFields.Values(aName))
        joined += (joined.empty() ? "" : ", ") + value;
    return joined;
}
} // namespace

// The fields must be taken before the third key, because the flags for Key1 and Key2 decide
// whether it is read at all. A head with none of the three keys throws, so no handshake object
// comes into being.
TqelWSHandShakeServer::TqelWSHandShakeServer(TqelWSConnection_Abstract& aConnection,
                                             const platform::http::Request& aHead,
                                             std::chrono::milliseconds aKeyWait)
{
    TakeRequestLine(aHead);
    TakeFields(aHead.Headers);
    if (FIsKey1 && FIsKey2 && aConnection.DoReadCount() > 0)
        ReadKey3(aConnection, aKeyWait);
    if (!FIsKey && !FIsKey1 && !FIsKey2)
        throw TqelWSException(std::string(kHandshakeErrorKey));
}

void TqelWSHandShakeServer::TakeRequestLine(const platform::http::Request& aHead)
{
    // Another method does not throw here; it leaves the flag false and the path unset.
    FIsGET = aHead.RawMethod == "GET";
    if (!FIsGET)
        return;
    // The opening handshake needs HTTP/1.1 at least (RFC 6455 section 4.1).
    if (aHead.VersionMajor == 1 && aHead.VersionMinor == 0)
        throw TqelWSException(std::string(kHandshakeErrorGET));
    if (aHead.Target.starts_with('/'))
        FGet = aHead.Target;
}

void TqelWSHandShakeServer::TakeFields(const platform::http::HeaderList& aFields)
{
    // Names without regard to case, values as the parser trimmed them, lists split at commas.
    FIsUpgrade = aFields.Has("Upgrade");
    if (FIsUpgrade && !aFields.ListsToken("Upgrade", "websocket"))
        throw TqelWSException(std::string(kHandshakeErrorUpgrade));
    FIsConnection = aFields.Has("Connection");
    if (FIsConnection && !aFields.ListsToken("Connection", "Upgrade"))
        throw TqelWSException(std::string(kHandshakeErrorConnection));
    // A missing field leaves both flag and value as they were, so the flag tells an absent field
    // from an empty one.
    const auto take = [&](std::string_view aName, bool& aIs, std::string& aValue) {
        if (const auto value = aFields.Find(aName)) {
            aIs = true;
            aValue = *value;
        }
    };
    take("Host", FIsHost, FHost);
    take("Sec-WebSocket-Key", FIsKey, FKey);
    take("Origin", FIsOrigin, FOrigin);
    take("Sec-WebSocket-Version", FIsVersion, FVersion);
    take("Sec-WebSocket-Key1", FIsKey1, FKey1);
    take("Sec-WebSocket-Key2", FIsKey2, FKey2);
    FIsProtocols = aFields.Has("Sec-WebSocket-Protocol");
    FProtocols = JoinedValues(aFields, "Sec-WebSocket-Protocol");
    FIsExtensions = aFields.Has("Sec-WebSocket-Extensions");
    FExtensions = JoinedValues(aFields, "Sec-WebSocket-Extensions");
}

// The third Hixie-76 key is eight raw octets after the header, so it may arrive late and in
// pieces. If five came, the next read asks for three. One read is tried even when aKeyWait is
// zero; at the deadline FKey3 keeps what has arrived.
void TqelWSHandShakeServer::ReadKey3(TqelWSConnection_Abstract& aConnection, std::chrono::milliseconds aKeyWait)
{
    std::vector<std::uint8_t> key;
    const auto until = std::chrono::steady_clock::now() + aKeyWait;
    for (;;) {
        aConnection.DoReadBytes(key, 8 - key.size());
        if (key.size() == 8 || std::chrono::steady_clock::now() >= until)
            break;
        aConnection.DoWaitForData(std::chrono::milliseconds(10));
    }
    FKey3 = HexUpper(key);
}

std::string TqelWSHandShakeServer::AcceptValue(const std::string& aKey)
{
    const std::string text = aKey + std::string(kWebSocketGuid);
    // The raw 20-octet digest is encoded, not its hex text, so the value is always 28 characters
    // long.
    const auto digest = platform::crypto::Sha1(platform::crypto::AsBytes(text));
    return platform::crypto::Base64Encode(digest);
}

std::array<std::uint8_t, 16> TqelWSHandShakeServer::HixieAnswer() const
{
    // The MD5 input is laid out as Key1's number in octets 0 to 3, Key2's in 4 to 7, then the
    // eight octets of Key3, 16 in all.
    std::vector<std::uint8_t> input(8);
    PutBigEndian(HixieKeyNumber(FKey1), input.data());
    PutBigEndian(HixieKeyNumber(FKey2), input.data() + 4);
    for (std::size_t i = 0; i + 1 < FKey3.size(); i += 2)
        input.push_back(static_cast<std::uint8_t>(std::stoi(FKey3.substr(i, 2), nullptr, 16)));
    return platform::crypto::Md5(input);
}

// ---- The server side ----------------------------------------------------------------------

std::string TqelWSConnectionServer::NegotiateProtocol() const
{
    const std::string offered = FHandshake->Protocols();
    if (offered.empty())
        return {};
    const auto served = SplitStrict(Protocol());
    const auto wanted = SplitStrict(offered);
    // The client's order decides: offered "v2,v1" against served "v1,v2" gives "v2". The client's
    // own spelling is returned. An offer with no match throws, while no offer at all gives an
    // empty protocol.
    for (const auto& w : wanted)
        for (const auto& s : served)
            if (!s.empty() && SameText(w, s))
                return w;
    std::string list;
    for (const auto& w : wanted)
        list += w + "\r\n";
    throw TqelWSException("Error Protocol: " + list + " not supported.");
}

void TqelWSConnectionServer::DoCheckOrigin()
{
    const std::string origin = FHandshake->Origin();
    // The check applies only when a list is configured and the client sent an origin; a client
    // without one passes.
    if (FServerOriginsAllowed.empty() || origin.empty())
        return;
    for (const auto& pattern : SplitStrict(FServerOriginsAllowed))
        if (MatchesMask(origin, pattern))
            return;
    throw TqelWSException("Origin " + origin + " not allowed");
}

// Must run before ResponseLines, where WriteHeader adds the extensions' part of the answer.
void TqelWSConnectionServer::DoDecodeExtensions()
{
    // Hixie-76 frames have no room for extensions.
    if (FHandshake->Specification() == spRFC6455)
        Extensions().DecodeExtensions(FHandshake->Extensions());
}

std::vector<std::string> TqelWSConnectionServer::ResponseLines() const
{
    const std::string protocol = Protocol();
    if (FHandshake->Specification() == spRFC6455) {
        std::vector<std::string> lines = {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket",
                                          "Connection: Upgrade"};
        if (!protocol.empty())
            lines.push_back("Sec-WebSocket-Protocol: " + protocol);
        lines.push_back("Sec-WebSocket-Accept: " + TqelWSHandShakeServer::AcceptValue(FHandshake->Key()));
        lines.emplace_back(kServerHeader);
        Extensions().WriteHeader(lines);
        return lines;
    }
    return {"HTTP/1.1 101 WebSocket Protocol Handshake",
            "Upgrade: WebSocket",
            "Connection: Upgrade",
            "Sec-WebSocket-Origin: " + FHandshake->Origin(),
            "Sec-WebSocket-Location: ws://" + FHandshake->Host() + FHandshake->Get(),
            "Sec-WebSocket-Protocol: " + (protocol.empty() ? std::string("*") : protocol),
            std::string(kServerHeader)};
}

void TqelWSConnectionServer::DoHandshake()
{
    static const platform::http::Request kNoHead;
    FHandshake = std::make_unique<TqelWSHandShakeServer>(*this, FRequestHead ? *FRequestHead : kNoHead,
                                                         std::chrono::milliseconds(ReadTimeOut() * 10));
    SetSpecification(FHandshake->Specification());
    // NegotiateProtocol reads Protocol() as the list served, and its result then replaces that
    // list, so ResponseLines names the one agreed protocol.
    SetProtocol(NegotiateProtocol());
    HeadersResponse().clear();
    DoCheckOrigin();
    DoDecodeExtensions();
    const bool rfc6455 = FHandshake->Specification() == spRFC6455;
    std::array<std::uint8_t, 16> hixie{};
    // Worked out before anything is written, so a bad key throws while no part of the 101 answer
    // has gone out.
    if (!rfc6455)
        hixie = FHandshake->HixieAnswer();
    if (Transport() == trpUndefined)
        SetTransport(rfc6455 ? trpRFC6455 : trpHixie76);
    HeadersResponse() = ResponseLines();
    if (FOnHandshake)
        FOnHandshake(this, HeadersResponse());
    // Read again after the event, so changes the handler made to the lines are sent.
    auto lines = HeadersResponse();
    // The empty line ends the header; for Hixie-76 the 16 answer octets follow it in the same
    // write.
    lines.emplace_back();
    WriteBuffered(lines, rfc6455 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(hixie));
    SetEnabled(true);
    if (FOnUpdate)
        FOnUpdate(this, 1);
    // A code other than 1000 closes the connection only now, after the handshake answer, so that
    // the client can receive it as a WebSocket close code.
    if (FAuthenticationCloseCode != 1000)
        Close(FAuthenticationCloseCode);
}

} // namespace qel
