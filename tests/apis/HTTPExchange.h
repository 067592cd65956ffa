#pragma once
// One HTTP/1.1 request on its own connection, answered and closed: enough to talk to an API.
#include "support/TestClient.h"

#include <chrono>
#include <string>

namespace qel::test {

struct HTTPAnswer {
    int Status = 0;
    std::string Head;
    std::string Body;
    bool Closed = false; // the server closed the connection
};

// On a connection the caller made (TLS, IPv6).
inline HTTPAnswer HTTPExchange(TestClient& client, const std::string& aMethod, const std::string& aTarget,
                               const std::string& aBody = {})
{
    std::string request = aMethod + " " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (aMethod == "POST")
        request += "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(aBody.size()) + "\r\n";
    client.Send(request + "\r\n" + aBody);
    std::string wire;
    HTTPAnswer answer;
    for (int i = 0; i < 200 && !answer.Closed; ++i) {
        auto part = client.Read(std::chrono::milliseconds(50));
        wire += part.Data;
        answer.Closed = part.Closed;
    }
    const auto end = wire.find("\r\n\r\n");
    answer.Head = wire.substr(0, end);
    answer.Body = end == std::string::npos ? std::string() : wire.substr(end + 4);
    if (wire.rfind("HTTP/1.1 ", 0) == 0)
        answer.Status = std::stoi(wire.substr(9, 3));
    return answer;
}

inline HTTPAnswer HTTPExchange(std::uint16_t aPort, const std::string& aMethod, const std::string& aTarget,
                               const std::string& aBody = {})
{
    TestClient client(aPort, false);
    return HTTPExchange(client, aMethod, aTarget, aBody);
}

} // namespace qel::test
