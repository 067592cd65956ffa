#include "qelWebSocket_LoadBalancer_Message.h"

#include "qelBase_Classes.h"
#include "qelJSON.h"

#include "platform/core/TextMatch.h"
#include "platform/core/Utf8.h"

#include <algorithm>
#include <charconv>

namespace qel {

namespace {

// Compact JSON members, written in the order they are added; strings always quoted and escaped.
class CompactObject {
public:
    CompactObject& Text(std::string_view aName, std::string_view aValue)
    {
        Name(aName);
        FOut += '"';
        FOut += EscapeJSONString(aValue);
        FOut += '"';
        return *this;
    }
    CompactObject& Number(std::string_view aName, std::int64_t aValue)
    {
        Name(aName);
        FOut += std::to_string(aValue);
        return *this;
    }
    CompactObject& Boolean(std::string_view aName, bool aValue)
    {
        Name(aName);
        FOut += aValue ? "true" : "false";
        return *this;
    }
    std::string Done() { return std::move(FOut) + '}'; }

private:
    void Name(std::string_view aName)
    {
        FOut += FOut.size() == 1 ? "\"" : ",\"";
        FOut += aName;
        FOut += "\":";
    }
    std::string FOut = "{";
};

std::string ZeroPadded(std::size_t aValue, std::size_t aDigits)
{
    std::string digits = std::to_string(aValue);
    if (digits.size() < aDigits)
        digits.insert(0, aDigits - digits.size(), '0');
    return digits;
}

// The decimal number in aText; false when it holds anything else.
bool ReadDecimal(std::string_view aText, std::size_t& aValue)
{
    if (aText.empty() || !std::all_of(aText.begin(), aText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto r = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
    return r.ec == std::errc() && r.ptr == aText.data() + aText.size();
}

// The members of a flat JSON object as text (strings unescaped); false when it is not one.
bool ReadObject(std::string_view aJSON, TqelJSON& aDoc)
{
    if (aJSON.empty() || aJSON.front() != '{' || aJSON.back() != '}')
        return false;
    return aDoc.Read(aJSON) && !aDoc.IsArray();
}

std::string StringMember(const TqelJSON& aDoc, std::string_view aName)
{
    const auto node = aDoc.Node(aName);
    if (!node || node->JSONType() != qelJSONString)
        return {};
    return platform::core::SanitizeUtf8(UnescapeJSONString(node->RawValue()));
}

bool BooleanMember(const TqelJSON& aDoc, std::string_view aName)
{
    const auto node = aDoc.Node(aName);
    return node && node->JSONType() == qelJSONBoolean && node->RawValue() == "true";
}

std::int32_t NumberMember(const TqelJSON& aDoc, std::string_view aName)
{
    const auto node = aDoc.Node(aName);
    std::int32_t value = 0;
    if (node && node->JSONType() == qelJSONNumber) {
        const auto& raw = node->RawValue();
        std::from_chars(raw.data(), raw.data() + raw.size(), value);
    }
    return value;
}

template <typename Message>
std::string FilterHeader(const Message& aMessage)
{
    return CompactObject()
        .Text("guid", aMessage.Guid)
        .Text("channel", aMessage.Channel)
        .Text("protocol", aMessage.Protocol)
        .Text("include", aMessage.Include)
        .Text("exclude", aMessage.Exclude)
        .Done();
}

template <typename Message>
bool ReadFilterHeader(std::string_view aJSON, Message& aMessage)
{
    TqelJSON doc;
    if (!ReadObject(aJSON, doc))
        return false;
    for (const char* name : {"guid", "channel", "protocol", "include", "exclude"})
        if (const auto node = doc.Node(name); node && node->JSONType() != qelJSONString)
            return false;
    aMessage.Guid = StringMember(doc, "guid");
    aMessage.Channel = StringMember(doc, "channel");
    aMessage.Protocol = StringMember(doc, "protocol");
    aMessage.Include = StringMember(doc, "include");
    aMessage.Exclude = StringMember(doc, "exclude");
    return true;
}

std::string_view AsText(std::span<const std::uint8_t> aBytes)
{
    return {reinterpret_cast<const char*>(aBytes.data()), aBytes.size()};
}

} // namespace

std::string TqelWSLoadBalancerServerData::Write() const
{
    return CompactObject().Text("method", kLoadBalancerMethodServerData).Text("guid", Guid).Done();
}

std::string TqelWSLoadBalancerServerBinding::Write() const
{
    return CompactObject()
        .Text("method", kLoadBalancerMethodServerBinding)
        .Text("host", Host)
        .Number("port", Port)
        .Boolean("ssl", SSL)
        .Done();
}

std::string TqelWSLoadBalancerClientConnection::Write() const
{
    return CompactObject()
        .Text("method", kLoadBalancerMethodClientConnection)
        .Boolean("active", Active)
        .Text("guid", Guid)
        .Text("ip", IP)
        .Text("channel", Channel)
        .Text("protocol", Protocol)
        .Done();
}

std::string TqelWSLoadBalancerMessage::WriteHeader() const { return FilterHeader(*this); }

std::string TqelWSLoadBalancerMessage::Write() const
{
    const std::string header = WriteHeader();
    return ZeroPadded(platform::core::Utf16Length(header), kLoadBalancerTextLengthDigits) + header + Text;
}

bool TqelWSLoadBalancerMessage::Read(std::string_view aWire, TqelWSLoadBalancerMessage& aMessage,
                                     std::string& aError)
{
    const std::size_t digits =
        std::min(aWire.find_first_not_of("0123456789"), std::min(aWire.size(), kLoadBalancerMaxLengthDigits + 1));
    std::size_t units = 0;
    if (digits < kLoadBalancerTextLengthDigits || digits > kLoadBalancerMaxLengthDigits ||
        !ReadDecimal(aWire.substr(0, digits), units)) {
        aError = kLoadBalancerBadLength;
        return false;
    }
    const std::string_view rest = aWire.substr(digits);
    const std::size_t headerBytes = platform::core::Utf16PrefixBytes(rest, units);
    if (headerBytes == std::string_view::npos) {
        aError = kLoadBalancerShortMessage;
        return false;
    }
    if (!ReadFilterHeader(rest.substr(0, headerBytes), aMessage)) {
        aError = kLoadBalancerBadHeader;
        return false;
    }
    aMessage.Text = std::string(rest.substr(headerBytes));
    return true;
}

std::vector<std::uint8_t> TqelWSLoadBalancerBinary::Write() const
{
    const std::string identifier = Guid.empty() && HasFilter() ? FilterHeader(*this) : Guid;
    const std::string head = ZeroPadded(identifier.size(), kLoadBalancerBinaryLengthDigits) + identifier;
    std::vector<std::uint8_t> wire;
    wire.reserve(head.size() + Data.size());
    wire.insert(wire.end(), head.begin(), head.end());
    wire.insert(wire.end(), Data.begin(), Data.end());
    return wire;
}

bool TqelWSLoadBalancerBinary::Read(std::span<const std::uint8_t> aWire, TqelWSLoadBalancerBinary& aMessage,
                                    std::string& aError)
{
    std::size_t length = 0;
    if (aWire.size() < kLoadBalancerBinaryLengthDigits ||
        !ReadDecimal(AsText(aWire.first(kLoadBalancerBinaryLengthDigits)), length)) {
        aError = kLoadBalancerBadLength;
        return false;
    }
    const auto rest = aWire.subspan(kLoadBalancerBinaryLengthDigits);
    if (length > rest.size()) {
        aError = kLoadBalancerShortMessage;
        return false;
    }
    const std::string_view identifier = AsText(rest.first(length));
    aMessage = {};
    if (!identifier.empty() && identifier.front() == '{') {
        // A header stands in for the identifier of a broadcast only.
        if (!ReadFilterHeader(identifier, aMessage) || !aMessage.Guid.empty()) {
            aError = kLoadBalancerBadHeader;
            return false;
        }
    } else {
        aMessage.Guid = std::string(identifier);
    }
    const auto data = rest.subspan(length);
    aMessage.Data.assign(data.begin(), data.end());
    return true;
}

bool TqelWSLoadBalancerAnnouncement::Read(std::string_view aText, TqelWSLoadBalancerAnnouncement& aAnnouncement)
{
    TqelJSON doc;
    if (!ReadObject(aText, doc))
        return false;
    aAnnouncement = {};
    aAnnouncement.Method = StringMember(doc, "method");
    if (aAnnouncement.Method == kLoadBalancerMethodServerData) {
        aAnnouncement.Server.Guid = StringMember(doc, "guid");
    } else if (aAnnouncement.Method == kLoadBalancerMethodServerBinding) {
        aAnnouncement.Binding = {StringMember(doc, "host"), NumberMember(doc, "port"), BooleanMember(doc, "ssl")};
    } else if (aAnnouncement.Method == kLoadBalancerMethodClientConnection) {
        aAnnouncement.Connection = {BooleanMember(doc, "active"), StringMember(doc, "guid"), StringMember(doc, "ip"),
                                    StringMember(doc, "channel"), StringMember(doc, "protocol")};
    } else {
        return false;
    }
    return true;
}

std::optional<TqelWSLoadBalancerServerBinding> ParseLoadBalancerBinding(std::string_view aLine)
{
    const auto parts = platform::core::SplitStrict(aLine, ':');
    if (parts.size() != 3)
        return std::nullopt;
    TqelWSLoadBalancerServerBinding binding;
    binding.SSL = platform::core::SameText(parts[0], "WSS");
    binding.Host = parts[1];
    std::erase(binding.Host, '/');
    const auto& port = parts[2];
    const bool negative = !port.empty() && port.front() == '-';
    const std::string_view digits = std::string_view(port).substr(negative ? 1 : 0);
    std::size_t value = 0;
    if (!ReadDecimal(digits, value) || value > 0x7FFFFFFF)
        throw TqelWSException(std::string(kLoadBalancerBadBindingPort));
    binding.Port = negative ? -static_cast<std::int32_t>(value) : static_cast<std::int32_t>(value);
    return binding;
}

} // namespace qel
