#pragma once
// A client that has completed a WebSocket opening handshake with a test server.
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::test {

// Reads until the end of a response head (or the peer closes, or the time runs out); bytes
// behind the head are returned with it.
inline std::string ReadResponseHead(TestClient& aClient,
                                    std::chrono::milliseconds aLimit = std::chrono::milliseconds(5000))
{
    std::string head;
    const auto until = std::chrono::steady_clock::now() + aLimit;
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        const auto got = aClient.Read(std::chrono::milliseconds(5));
        head += got.Data;
        if (got.Closed)
            break;
    }
    return head;
}

// The opening handshake for aTarget (asking for aProtocol when given); expects the 101.
inline std::unique_ptr<TestClient> UpgradedClient(std::uint16_t aPort, bool aTls = false,
                                                  const std::string& aProtocol = {},
                                                  const std::string& aTarget = "/chat")
{
    auto client = std::make_unique<TestClient>(aPort, aTls);
    std::string request = "GET " + aTarget +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!aProtocol.empty())
        request += "Sec-WebSocket-Protocol: " + aProtocol + "\r\n";
    client->Send(request + "\r\n");
    const std::string head = ReadResponseHead(*client);
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    return client;
}

} // namespace qel::test
