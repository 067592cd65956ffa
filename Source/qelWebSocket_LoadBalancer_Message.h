#pragma once
// The messages that cross the link to a load-balancer server: announcements as compact JSON,
// and deliveries and broadcasts in their length-prefixed text and binary wire forms. Pure
// functions over bytes; the link and the server do the I/O.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

inline constexpr std::string_view kLoadBalancerPath = "/qel@load_balancer_client";
inline constexpr std::string_view kLoadBalancerReady = "qel@lb@server@ready";
inline constexpr std::string_view kLoadBalancerMethodServerData = "qel@lb@server@data";
inline constexpr std::string_view kLoadBalancerMethodServerBinding = "qel@lb@server@binding";
inline constexpr std::string_view kLoadBalancerMethodClientConnection = "qel@lb@client@connection";

// Why a received message was refused.
inline constexpr std::string_view kLoadBalancerBadLength = "Load balancer message: invalid header length";
inline constexpr std::string_view kLoadBalancerShortMessage = "Load balancer message: shorter than its header";
inline constexpr std::string_view kLoadBalancerBadHeader = "Load balancer message: the header is not a JSON object";
inline constexpr std::string_view kLoadBalancerBadBindingPort = "Load balancer binding: the port is not an integer";

// Digits of the text header's length: at least three; longer headers take more digits and the
// reader reads every leading digit (the header itself starts with "{").
inline constexpr std::size_t kLoadBalancerTextLengthDigits = 3;
inline constexpr std::size_t kLoadBalancerMaxLengthDigits = 9;
inline constexpr std::size_t kLoadBalancerBinaryLengthDigits = 10;

struct TqelWSLoadBalancerServerData {
    std::string Guid;
    std::string Write() const;
};

struct TqelWSLoadBalancerServerBinding {
    std::string Host;
    std::int32_t Port = 0;
    bool SSL = false;
    std::string Write() const;
};

struct TqelWSLoadBalancerClientConnection {
    bool Active = false;
    std::string Guid;
    std::string IP;
    std::string Channel; // subscribed channels, one per line, CR LF between them
    std::string Protocol;
    std::string Write() const;
};

// A text message for one connection (Guid set) or a broadcast (Guid empty).
struct TqelWSLoadBalancerMessage {
    std::string Guid;
    std::string Channel;
    std::string Protocol;
    std::string Include;
    std::string Exclude;
    std::string Text;

    // The header's JSON with its length in front, then the text.
    std::string Write() const;
    // The header JSON alone.
    std::string WriteHeader() const;
    // Reads a received message; false with the reason when it is malformed.
    static bool Read(std::string_view aWire, TqelWSLoadBalancerMessage& aMessage, std::string& aError);
    bool HasFilter() const { return !Channel.empty() || !Protocol.empty() || !Include.empty() || !Exclude.empty(); }
};

// A binary message for one connection (Guid set) or a broadcast (Guid empty). A broadcast
// with a channel, sub-protocol, include or exclude list carries the text message's header JSON
// where the identifier stands (an identifier never starts with "{"), so its filters travel.
struct TqelWSLoadBalancerBinary {
    std::string Guid;
    std::string Channel;
    std::string Protocol;
    std::string Include;
    std::string Exclude;
    std::vector<std::uint8_t> Data;

    std::vector<std::uint8_t> Write() const;
    static bool Read(std::span<const std::uint8_t> aWire, TqelWSLoadBalancerBinary& aMessage, std::string& aError);
    bool HasFilter() const { return !Channel.empty() || !Protocol.empty() || !Include.empty() || !Exclude.empty(); }
};

// What a server announced, as a load-balancer server reads it.
struct TqelWSLoadBalancerAnnouncement {
    std::string Method;
    TqelWSLoadBalancerServerData Server;
    TqelWSLoadBalancerServerBinding Binding;
    TqelWSLoadBalancerClientConnection Connection;
    // False when the text is not one of the three JSON announcements.
    static bool Read(std::string_view aText, TqelWSLoadBalancerAnnouncement& aAnnouncement);
};

// One line of the Bindings option, "scheme:host:port": none when it has not exactly three
// parts; "WSS" (any case) means TLS and every "/" leaves the host. Throws TqelWSException
// (kLoadBalancerBadBindingPort) when the port is not an integer.
std::optional<TqelWSLoadBalancerServerBinding> ParseLoadBalancerBinding(std::string_view aLine);

} // namespace qel
