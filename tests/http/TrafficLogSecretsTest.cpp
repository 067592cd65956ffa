// Requests carrying each kind of secret, sent in pieces through a server whose traffic log is
// on: none of the secrets reaches the log file, while the requests themselves do.
#include "qelWebSocket_Server.h"
#include "qelWebSocket_Server_API_SocketIO.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"
#include "support/Upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using namespace qel;
using namespace qel::test;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The answer's head and, when it tells its length, its body (which may come separately).
std::string ReadAnswer(TestClient& aClient)
{
    std::string answer = ReadResponseHead(aClient, 2000ms);
    const auto headEnd = answer.find("\r\n\r\n");
    const auto length = answer.find("Content-Length: ");
    if (headEnd == std::string::npos || length == std::string::npos || length > headEnd)
        return answer;
    const std::size_t whole = headEnd + 4 + std::stoul(answer.substr(length + 16));
    const auto until = std::chrono::steady_clock::now() + 2000ms;
    while (answer.size() < whole && std::chrono::steady_clock::now() < until) {
        const auto got = aClient.Read(5ms);
        answer += got.Data;
        if (got.Closed)
            break;
    }
    return answer;
}

// Sends the text in three pieces, cut inside it, then reads the answer.
std::string Exchange(std::uint16_t aPort, const std::string& aRequest)
{
    TestClient c(aPort, false);
    const std::size_t a = aRequest.size() / 3, b = 2 * aRequest.size() / 3;
    c.Send(aRequest.substr(0, a));
    std::this_thread::sleep_for(20ms);
    c.Send(aRequest.substr(a, b - a));
    std::this_thread::sleep_for(20ms);
    c.Send(aRequest.substr(b));
    return ReadAnswer(c);
}

} // namespace

TEST(TrafficLogSecrets, NoSecretReachesTheLogFile)
{
    const std::string dir = std::filesystem::temp_directory_path() / ("qel-secrets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/traffic.log";
    std::string sid;
    {
        TqelWebSocketHTTPServer s;
        const std::uint16_t port = ListenOnLoopback(s);
        s.LogFile().Enabled = true;
        s.LogFile().FileName = file;
        TqelWSServer_API_SocketIO api;
        api.SetServer(&s);
        s.SetActive(true);

        const auto open = Exchange(port, "GET /socket.io/?EIO=3&transport=polling&t=1 HTTP/1.1\r\nHost: a\r\n\r\n");
        const auto at = open.find("\"sid\":\"");
        ASSERT_NE(at, std::string::npos) << open;
        sid = open.substr(at + 7, 20);
        Exchange(port, "GET /socket.io/?EIO=3&transport=polling&sid=" + sid + " HTTP/1.1\r\nHost: a\r\n\r\n");
        Exchange(port, "GET /page HTTP/1.1\r\nHost: a\r\nAuthorization: Basic QWxhZGRpbjpvcGVuc2VzYW1l\r\n"
                       "Cookie: IDHTTPSESSIONID=COOKIESECRET42\r\n\r\n");
        Exchange(port, "GET /api HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer "
                       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJKV1RTRUNSRVQifQ.SIGNATURESECRET\r\n\r\n");
        Exchange(port, "GET /cb?code=AUTHCODESECRET&state=s HTTP/1.1\r\nHost: a\r\n\r\n");
        Exchange(port, "GET /copied HTTP/1.1\r\nHost: a\r\nX-Foo: Authorization: Basic Q09QSUVEU0VDUkVU\r\n\r\n");
        Exchange(port, "GET /qel/auth/url/alice/URLPASSWORDSECRET HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n");
        Exchange(port, "POST /token HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: 52\r\n\r\nclient_id=app&client_secret=CLIENTSECRET&password=PW1");
        s.SetActive(false);
    }
    const std::string log = ReadFile(file);
    EXPECT_NE(log.find("GET /page HTTP/1.1"), std::string::npos) << "the requests are logged";
    EXPECT_NE(log.find("/qel/auth/url/alice/[redacted]"), std::string::npos);
    for (const std::string& secret : {sid, std::string("QWxhZGRpbjpvcGVuc2VzYW1l"), std::string("COOKIESECRET42"),
                                     std::string("SIGNATURESECRET"), std::string("eyJzdWIiOiJKV1RTRUNSRVQifQ"),
                                     std::string("AUTHCODESECRET"), std::string("URLPASSWORDSECRET"),
                                     std::string("CLIENTSECRET"), std::string("PW1"),
                                     std::string("Q09QSUVEU0VDUkVU")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log";
    std::filesystem::remove_all(dir);
}

TEST(TrafficLogSecrets, ALinkAtTheLogsNameStopsTheStartWithItsReason)
{
    const std::string dir = std::filesystem::temp_directory_path() / ("qel-loglink-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/traffic.log";
    std::filesystem::create_symlink(dir + "/elsewhere", file);
    TqelWebSocketHTTPServer s;
    ListenOnLoopback(s);
    s.LogFile().Enabled = true;
    s.LogFile().FileName = file;
    try {
        s.SetActive(true);
        ADD_FAILURE() << "started with the log behind a link";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("a symbolic link at its name is not followed"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(s.Active());
    EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere")) << "nothing was created through the link";
    std::filesystem::remove_all(dir);
}
