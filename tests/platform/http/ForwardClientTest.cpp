#include "platform/http/ForwardClient.h"

#include "HttpTestWire.h"
#include "support/FreePort.h"

#include "platform/net/Socket.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qel::platform::http;
using qel::platform::net::Socket;
using qel::platform::net::WaitResult;

namespace {

// A one-shot HTTP server on 127.0.0.1: reads one request with our own parser, answers with a
// fixed text and closes.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string answer)
        : FListener(Socket::Listen({"127.0.0.1", 0, false}, 4)), FAnswer(std::move(answer))
    {
        FThread = std::thread([this] { Serve(); });
    }
    ~LoopbackServer()
    {
        if (FThread.joinable())
            FThread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FListener.LocalEndpoint().Port); }
    // Waits for the exchange to end.
    const Request& Received()
    {
        if (FThread.joinable())
            FThread.join();
        return FRequest;
    }
    const std::string& Raw()
    {
        Received();
        return FRaw;
    }

private:
    void Serve()
    {
        if (FListener.WaitReadable(std::chrono::seconds(10), nullptr) != WaitResult::Ready)
            return;
        Socket peer = FListener.Accept();
        if (!peer.Valid())
            return;
        RequestParser parser;
        std::string input;
        std::uint8_t buffer[4096];
        ParseStatus status = ParseStatus::NeedMore;
        while (status == ParseStatus::NeedMore) {
            if (peer.WaitReadable(std::chrono::seconds(10), nullptr) != WaitResult::Ready)
                return;
            const std::size_t n = peer.Receive(buffer);
            FRaw.append(reinterpret_cast<char*>(buffer), n);
            input.append(reinterpret_cast<char*>(buffer), n);
            input.erase(0, parser.Put(qel::test::Bytes(input), status));
        }
        if (status == ParseStatus::Complete)
            FRequest = parser.Take();
        peer.Send(qel::test::Bytes(FAnswer));
        peer.Shutdown();
    }

    Socket FListener;
    std::string FAnswer;
    std::string FRaw;
    Request FRequest;
    std::thread FThread;
};

std::string Marker(std::size_t i)
{
    return "excluded-value-" + std::to_string(i);
}

Request ClientRequest(std::string method, std::string body = {})
{
    Request r;
    r.Method = std::move(method);
    r.Document = "/api/items";
    r.Host = "client.example:8443";
    r.RemoteIP = "10.1.2.3";
    r.Body.assign(body.begin(), body.end());
    r.Headers.Add("Host", r.Host);
    r.Headers.Add("X-Custom", "kept");
    r.Headers.Add("Cookie", "a=b");
    return r;
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

} // namespace

TEST(HttpForwardClient, ExcludedNamesAreTheTwentyTwo)
{
    EXPECT_EQ(kForwardExcludedHeaders.size(), 22u);
    EXPECT_TRUE(IsForwardExcludedHeader("cache-control"));
    EXPECT_TRUE(IsForwardExcludedHeader("ACCEPT-RANGES"));
    EXPECT_TRUE(IsForwardExcludedHeader("Www-Authenticate"));
    EXPECT_FALSE(IsForwardExcludedHeader("Cookie"));
    EXPECT_FALSE(IsForwardExcludedHeader("Content"));
}

TEST(HttpForwardClient, SendsTheRequestWithoutExcludedHeaders)
{
    LoopbackServer server(kOk);
    Request request = ClientRequest("POST", "name=value");
    for (std::size_t i = 0; i < kForwardExcludedHeaders.size(); ++i)
        request.Headers.Add(kForwardExcludedHeaders[i], Marker(i));
    request.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
    request.Headers.Add("Connection", "X-Hop"); // names a hop-by-hop field
    request.Headers.Add("X-Hop", "hop");
    request.Headers.Add("X-Forwarded-For", "192.0.2.9");
    ForwardOptions options;
    options.ForwardedProto = "https";

    const ForwardResult result = ForwardRequest(request, server.Url() + request.Document, options);
    ASSERT_TRUE(result.Ok) << result.Error;
    EXPECT_EQ(result.Code, 200);
    EXPECT_EQ(std::string(result.Body.begin(), result.Body.end()), "ok");

    const Request& seen = server.Received();
    EXPECT_EQ(seen.Method, "POST");
    EXPECT_EQ(seen.Document, "/api/items");
    EXPECT_EQ(seen.BodyText(), "name=value");
    EXPECT_EQ(seen.Headers.Value("X-Custom"), "kept");
    EXPECT_EQ(seen.Headers.Value("Cookie"), "a=b");
    EXPECT_EQ(seen.Headers.Value("X-Forwarded-For"), "192.0.2.9, 10.1.2.3");
    EXPECT_EQ(seen.Headers.Value("X-Forwarded-Host"), "client.example:8443");
    EXPECT_EQ(seen.Headers.Value("X-Forwarded-Proto"), "https");
    EXPECT_EQ(seen.Headers.Value("Host"), server.Url().substr(7)) << "the target's own host";
    EXPECT_EQ(seen.ContentType(), "application/x-www-form-urlencoded") << "the body keeps its type";
    EXPECT_FALSE(seen.Headers.Has("X-Hop"));
    EXPECT_FALSE(seen.Headers.Has("Expect"));
    for (std::size_t i = 0; i < kForwardExcludedHeaders.size(); ++i)
        EXPECT_EQ(server.Raw().find(Marker(i)), std::string::npos) << kForwardExcludedHeaders[i];
}

TEST(HttpForwardClient, ReturnsTheTargetsAnswerWithoutExcludedHeaders)
{
    std::string answer = "HTTP/1.1 201 Made It\r\nContent-Type: application/json\r\nX-Target: yes\r\nSet-Cookie: t=1\r\n";
    for (std::size_t i = 0; i < kForwardExcludedHeaders.size(); ++i) {
        const std::string_view name = kForwardExcludedHeaders[i];
        if (name != "Content-Type" && name != "Content-Length" && name != "Transfer-Encoding" && name != "Connection" &&
            name != "Content-Encoding")
            answer += std::string(name) + ": " + Marker(i) + "\r\n";
    }
    answer += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\n{}\n\r\n0\r\n\r\n";
    LoopbackServer server(answer);
    const ForwardResult result = ForwardRequest(ClientRequest("GET"), server.Url() + "/x");
    server.Received();
    ASSERT_TRUE(result.Ok) << result.Error;
    EXPECT_EQ(result.Code, 201);
    EXPECT_EQ(result.StatusText, "Made It");
    EXPECT_EQ(result.ContentType, "application/json");
    EXPECT_EQ(std::string(result.Body.begin(), result.Body.end()), "{}\n");
    EXPECT_EQ(result.Headers.Value("X-Target"), "yes");
    EXPECT_EQ(result.Headers.Value("Set-Cookie"), "t=1");
    for (const auto& f : result.Headers)
        EXPECT_FALSE(IsForwardExcludedHeader(f.Name)) << f.Name;
    EXPECT_EQ(result.Headers.Count(), 2u);
}

TEST(HttpForwardClient, MethodsAndBodiesReachTheTarget)
{
    struct Case {
        const char* method;
        const char* body;
        std::size_t receivedBody;
    } cases[] = {
        {"GET", "", 0}, {"HEAD", "", 0}, {"DELETE", "", 0}, {"PUT", "data", 4},
        {"PUT", "", 0}, {"OPTIONS", "", 0}, {"PATCH", "p", 1}, {"TRACE", "", 0},
    };
    for (const auto& c : cases) {
        LoopbackServer server(std::string(c.method) == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" : kOk);
        const ForwardResult result = ForwardRequest(ClientRequest(c.method, c.body), server.Url() + "/m");
        const Request& seen = server.Received();
        EXPECT_TRUE(result.Ok) << c.method << ": " << result.Error;
        EXPECT_EQ(seen.Method, c.method);
        EXPECT_EQ(seen.Body.size(), c.receivedBody) << c.method;
        EXPECT_EQ(seen.BodyText(), c.body) << c.method;
    }
}

TEST(HttpForwardClient, TargetErrorStatusIsPassedOn)
{
    LoopbackServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
    const ForwardResult result = ForwardRequest(ClientRequest("GET"), server.Url() + "/missing");
    server.Received();
    EXPECT_TRUE(result.Ok);
    EXPECT_EQ(result.Code, 404);
    EXPECT_EQ(std::string(result.Body.begin(), result.Body.end()), "gone");
}

TEST(HttpForwardClient, FailuresGiveClearErrors)
{
    const std::string closedPort = "http://127.0.0.1:" + std::to_string(qel::test::FreePort());
    const ForwardResult refused = ForwardRequest(ClientRequest("GET"), closedPort + "/x");
    EXPECT_FALSE(refused.Ok);
    EXPECT_EQ(refused.Code, 500);
    EXPECT_EQ(refused.Error.rfind(kForwardFailedText, 0), 0u) << refused.Error;

    const ForwardResult file = ForwardRequest(ClientRequest("GET"), "file:///etc/passwd");
    EXPECT_FALSE(file.Ok);
    EXPECT_TRUE(file.Body.empty());

    LoopbackServer big("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
    ForwardOptions small;
    small.MaxResponseBody = 10;
    const ForwardResult tooLarge = ForwardRequest(ClientRequest("GET"), big.Url() + "/big", small);
    big.Received();
    EXPECT_FALSE(tooLarge.Ok);
    EXPECT_EQ(tooLarge.Code, 200) << "the target's status is kept";
    EXPECT_NE(tooLarge.Error.find(kForwardTooLargeText), std::string::npos) << tooLarge.Error;
    EXPECT_TRUE(tooLarge.Body.empty());
}
