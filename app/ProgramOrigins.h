#pragma once
// The origins (RFC 6454) of the pages the program serves, and the ones it is told to trust: only
// pages of these may use its signaling.
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

// What a browser sends as Origin for the program's pages when it listens on aHost:aPort (over
// TLS): "https://" and the host, with ":" and the port unless it is 443. On a loopback or
// wildcard address also the loopback names that reach it: 127.0.0.1, localhost and [::1].
std::vector<std::string> ServedOrigins(const std::string& aHost, std::int32_t aPort);

// True when aText is written as an origin: "http://" or "https://", then a host with an optional
// ":" and port, nothing behind it ("*" may stand for any run of characters).
bool IsOriginText(const std::string& aText);

// The items of a comma list with the blanks around each taken off; empty items are left out.
std::vector<std::string> SplitOriginList(const std::string& aText);

} // namespace vantorel
