// The OAuth2 server inside a TLS server on 127.0.0.1, driven by curl: the whole authorization-code
// exchange, Bearer requests, refused redirects and codes, and peers that misbehave. The traffic
// log of every exchange is searched for the secrets that passed.
#include "qelHTTP_OAuth2_Server.h"
#include "qelJSON.h"
#include "qelWebSocket_Server.h"
#include "support/LoopbackServer.h"
#include "support/OpenDescriptors.h"
#include "support/Shell.h"
#include "support/TestCertificate.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

using namespace qel;
using namespace qel::test;
using namespace std::chrono_literals;
using platform::http::PercentEncode;

namespace {

constexpr const char* kRedirect = "https://client.example/cb";
constexpr const char* kPassword = "p@ss w&rd";

std::string ReadFile(const std::string& aPath)
{
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of a response header line, or empty.
std::string HeaderValue(const std::string& aHead, const std::string& aName)
{
    std::istringstream lines(aHead);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(aName + ": ", 0) == 0)
            return line.substr(aName.size() + 2);
    }
    return {};
}

std::string JSONValue(const std::string& aText, const std::string& aName)
{
    TqelJSON json;
    if (!json.Read(aText) || !json.Node(aName))
        return "<none>";
    return UnescapeJSONString(json.Node(aName)->Value());
}

class OAuth2OverTLS : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto& cert = SharedTestCertificate();
        CAFile = cert.CertFile;
        Folder = std::filesystem::temp_directory_path() /
                 ("qel-oauth2-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(Folder);
        S.SSLOptions().CertFile = S.SSLOptions().KeyFile = cert.CombinedFile;
        S.SetSSL(true);
        S.Authentication().Enabled = true;
        S.Authentication().OAuth.OAuth2 = &OAuth2;
        S.LogFile().Enabled = true;
        S.LogFile().FileName = LogFileName();
        Port = ListenOnLoopback(S);
        Base = "https://127.0.0.1:" + std::to_string(Port);
        // Applications and handlers are set before the server's threads run.
        ASSERT_TRUE(OAuth2.RegisterApp("app", kRedirect, Secret, Id));
        OAuth2.OAuth2Options().Grants.MaxPending = 10;
        OAuth2.SetOnOAuth2Authentication([](TqelWSConnection*, TqelHTTPOAuth2Request*, const std::string& aUser,
                                            const std::string& aPassword, bool& Authenticated) {
            Authenticated = aUser == "alice" && aPassword == kPassword;
        });
        // The protected resource: a Bearer request passes with a live access token.
        S.SetOnCommandGet([this](TqelWSConnection* aConnection, const platform::http::Request&,
                                 platform::http::Response& aResponse) {
            const auto& lines = static_cast<TqelWSConnectionServer*>(aConnection)->HeadersRequest();
            aResponse = OAuth2.IsOAuth2TokenValid(aConnection, lines) ? platform::http::TextResponse(200, "granted")
                                                                      : platform::http::TextResponse(401, "Unauthorized");
        });
        S.SetOnError([this](TqelWSConnection*, const std::string& aError) {
            std::lock_guard l(FErrorLock);
            FLastError = aError;
        });
        S.SetActive(true);
        ASSERT_TRUE(S.Active());
    }
    void TearDown() override
    {
        S.SetActive(false);
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }

    std::string LogFileName() const { return (Folder / "traffic.log").string(); }
    std::string Curl(const std::string& aArgs)
    {
        return ShellOutput("curl -sS --max-time 10 --cacert '" + CAFile + "' " + aArgs + " 2>&1");
    }
    std::string AuthorizationURL(const std::string& aState)
    {
        return Base + "/qel/oauth2/auth?response_type=code&client_id=" + Id + "&redirect_uri=" + PercentEncode(kRedirect) +
               "&scope=read&state=" + PercentEncode(aState);
    }
    // Sign-in page, then the posted form: the redirect's head as curl printed it.
    std::string SignIn(const std::string& aState)
    {
        const std::string page = Curl("'" + AuthorizationURL(aState) + "'");
        const std::string marker = "name=\"id\" value=\"";
        const auto at = page.find(marker);
        EXPECT_NE(at, std::string::npos) << page.substr(0, 300);
        if (at == std::string::npos)
            return {};
        const std::string id = page.substr(at + marker.size(), 64);
        return Curl("-D - -o /dev/null --data-urlencode request_type=sign-in --data-urlencode username=alice "
                    "--data-urlencode 'password=" +
                    std::string(kPassword) + "' --data-urlencode id=" + id + " '" + AuthorizationURL(aState) + "'");
    }
    std::string CodeFrom(const std::string& aHead)
    {
        const std::string location = HeaderValue(aHead, "Location");
        return OAuthParam(ParseOAuthParams(location.substr(location.find('?') + 1)), "code");
    }
    std::string TokenRequest(const std::string& aFields)
    {
        return Curl(aFields + " -d client_id=" + Id + " -d client_secret=" + Secret + " " + Base + "/qel/oauth2/token");
    }
    std::string BearerStatus(const std::string& aToken)
    {
        return Curl("-o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + aToken + "' " + Base + "/api");
    }

    std::string LastError()
    {
        std::lock_guard l(FErrorLock);
        return FLastError;
    }

    TqelWebSocketHTTPServer S;
    TqelHTTPComponentServer_OAuth2 OAuth2;
    std::uint16_t Port = 0;
    std::string Base, CAFile, Secret, Id;
    std::filesystem::path Folder;
    std::mutex FErrorLock;
    std::string FLastError;
};

} // namespace

TEST_F(OAuth2OverTLS, CurlCompletesTheAuthorizationCodeExchange)
{
    const std::string state = "st&te=1 x";
    const std::string head = SignIn(state);
    ASSERT_EQ(head.rfind("HTTP/1.1 302 Moved Temporarily\r\n", 0), 0u) << head;
    const std::string location = HeaderValue(head, "Location");
    const std::string code = CodeFrom(head);
    ASSERT_EQ(code.size(), 32u) << head;
    EXPECT_EQ(location, std::string(kRedirect) + "?code=" + code + "&state=st%26te%3D1%20x");

    const std::string tokenAnswer = TokenRequest("-D - -d grant_type=authorization_code -d code=" + code +
                                                 " --data-urlencode redirect_uri=" + kRedirect);
    ASSERT_EQ(tokenAnswer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << tokenAnswer;
    EXPECT_EQ(HeaderValue(tokenAnswer, "Content-Type"), "application/json");
    EXPECT_NE(tokenAnswer.find("Cache-Control: no-store\r\n"), std::string::npos);
    const std::string token = tokenAnswer.substr(tokenAnswer.find("\r\n\r\n") + 4);
    EXPECT_EQ(JSONValue(token, "token_type"), "Bearer") << token;
    const std::string access = JSONValue(token, "access_token");
    const std::string refresh = JSONValue(token, "refresh_token");
    ASSERT_EQ(access.size(), 64u) << token;
    ASSERT_EQ(refresh.size(), 64u) << token;
    EXPECT_LE(std::stoi(JSONValue(token, "expires_in")), 3600);
    EXPECT_EQ(BearerStatus(access), "200");

    const std::string renewed = TokenRequest("-d grant_type=refresh_token -d refresh_token=" + refresh + " -d scope=read");
    const std::string access2 = JSONValue(renewed, "access_token");
    ASSERT_EQ(access2.size(), 64u) << renewed;
    EXPECT_EQ(BearerStatus(access2), "200");
    EXPECT_EQ(BearerStatus(access), "401") << "the refreshed-away token is refused";
    EXPECT_EQ(BearerStatus("not-a-token"), "401");

    // A second use of the code fails and takes the grant's tokens along.
    const std::string again =
        TokenRequest("-d grant_type=authorization_code -d code=" + code + " --data-urlencode redirect_uri=" + kRedirect);
    EXPECT_EQ(JSONValue(again, "error_description"), "Invalid request") << again;
    EXPECT_EQ(BearerStatus(access2), "401");

    S.SetActive(false);
    const std::string log = ReadFile(LogFileName());
    EXPECT_NE(log.find("POST /qel/oauth2/token"), std::string::npos) << "the exchange is in the log";
    for (const std::string& secret : {code, access, refresh, access2, Secret, std::string(kPassword),
                                     PercentEncode(kPassword), std::string("p%40ss+w%26rd")})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the traffic log";
}

TEST_F(OAuth2OverTLS, AnExpiredTokenIsRefused)
{
    ASSERT_TRUE(OAuth2.AddToken("app", "short-lived-token", "", std::chrono::system_clock::now() + 1200ms));
    EXPECT_EQ(BearerStatus("short-lived-token"), "200");
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(BearerStatus("short-lived-token"), "401");
    EXPECT_FALSE(OAuth2.RemoveToken("short-lived-token")) << "its grant is gone";
}

TEST_F(OAuth2OverTLS, AForeignRedirectAddressIsRefusedAndNothingRedirects)
{
    for (const char* responseType : {"code", "token"}) {
        const std::string head = Curl("-D - '" + Base + "/qel/oauth2/auth?response_type=" + responseType +
                                      "&client_id=" + Id + "&redirect_uri=" + PercentEncode("https://evil.example/cb") +
                                      "&state=s'");
        EXPECT_EQ(head, "HTTP/1.1 400 Bad Request\r\n\r\n") << responseType;
    }
    EXPECT_EQ(OAuth2.Requests().GetCount(), 0);
}

TEST_F(OAuth2OverTLS, AnotherResponseTypeIsRefusedAtTheRegisteredAddress)
{
    const std::string head = Curl("-D - -o /dev/null '" + Base + "/qel/oauth2/auth?response_type=token&client_id=" +
                                  Id + "&state=s%201'");
    EXPECT_EQ(head.rfind("HTTP/1.1 302 ", 0), 0u) << head;
    EXPECT_EQ(HeaderValue(head, "Location"), std::string(kRedirect) +
                                                 "?error=unsupported_response_type&error_description=" +
                                                 PercentEncode(kOAuth2ResponseTypeNotCode) + "&state=s%201");
    EXPECT_EQ(OAuth2.Requests().GetCount(), 0);
}

TEST_F(OAuth2OverTLS, CurlAuthenticatesTheClientWithBasic)
{
    const std::string form = " -d grant_type=authorization_code --data-urlencode redirect_uri=" + std::string(kRedirect);
    const std::string basic = "-u " + Id + ":" + Secret;
    const std::string token = Curl(basic + form + " -d code=" + CodeFrom(SignIn("b")) + " " + Base + "/qel/oauth2/token");
    EXPECT_EQ(JSONValue(token, "token_type"), "Bearer") << token;
    EXPECT_EQ(BearerStatus(JSONValue(token, "access_token")), "200");
    const std::string wrong =
        Curl("-u " + Id + ":guess" + form + " -d code=" + CodeFrom(SignIn("b")) + " " + Base + "/qel/oauth2/token");
    EXPECT_EQ(JSONValue(wrong, "error_description"), kOAuth2ClientSecretDiffers) << wrong;
    const std::string both = Curl(basic + form + " -d client_secret=" + Secret + " -d code=" + CodeFrom(SignIn("b")) +
                                  " " + Base + "/qel/oauth2/token");
    EXPECT_EQ(JSONValue(both, "error_description"), kOAuth2CredentialsTwice) << both;
}

TEST_F(OAuth2OverTLS, AFloodOfAuthorizationRequestsKeepsTheNewestWithinTheBound)
{
    std::string urls;
    for (int i = 0; i < 30; ++i)
        urls += " -o /dev/null '" + AuthorizationURL(std::to_string(i)) + "'";
    Curl(urls);
    EXPECT_EQ(OAuth2.Requests().PendingCount(), 10);
    EXPECT_EQ(CodeFrom(SignIn("after")).size(), 32u) << "a fresh request still works";
}

TEST_F(OAuth2OverTLS, ABodyArrivingInPiecesIsGathered)
{
    const std::string body = "grant_type=refresh_token&refresh_token=feed&client_id=" + Id + "&client_secret=" + Secret;
    TestClient c(Port, true);
    c.Send("POST /qel/oauth2/token HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
    std::this_thread::sleep_for(50ms);
    c.Send(body.substr(5, 20));
    std::this_thread::sleep_for(50ms);
    c.Send(body.substr(25));
    const auto answer = c.Read(5000ms);
    EXPECT_TRUE(answer.Closed);
    const std::string json = answer.Data.substr(answer.Data.find("\r\n\r\n") + 4);
    EXPECT_EQ(JSONValue(json, "error_description"), "Refresh Token not found feed") << answer.Data;
}

TEST_F(OAuth2OverTLS, AnOversizedBodyIsRefusedAtOnce)
{
    TestClient c(Port, true);
    c.Send("POST /qel/oauth2/token HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kMaxOAuth2Body + 1) +
           "\r\n\r\ngrant_type=");
    const auto answer = c.Read(3000ms);
    EXPECT_EQ(answer.Data, "HTTP/1.1 413 Payload Too Large\r\n\r\n");
    EXPECT_TRUE(answer.Closed);
}

TEST_F(OAuth2OverTLS, AStalledBodyIsAnsweredLaterWhileOthersAreServed)
{
    TestClient stalled(Port, true);
    stalled.Send("POST /qel/oauth2/token HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\ngrant_type=");
    auto gone = std::make_unique<TestClient>(Port, true);
    gone->Send("POST /qel/oauth2/auth HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nrequest_type=sign-in");
    gone.reset(); // disappears mid-body
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CodeFrom(SignIn("meanwhile")).size(), 32u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the stalled peer holds nobody up";
    const auto answer = stalled.Read(15000ms);
    EXPECT_EQ(answer.Data, "HTTP/1.1 408 Request Timeout\r\n\r\n");
    EXPECT_TRUE(answer.Closed);
}

TEST_F(OAuth2OverTLS, OnEventLoopsBodiesStillComingHoldNoThread)
{
    S.SetActive(false);
    S.IOHandlerOptions().IOHandlerType = iohIOCP;
    S.IOHandlerOptions().IOCP.WorkOpThreads = 1;
    S.SetActive(true);
    EXPECT_EQ(CodeFrom(SignIn("first")).size(), 32u);
    const std::size_t threads = test::ProcessThreads();
    const std::string body = "grant_type=refresh_token&refresh_token=feed&client_id=" + Id + "&client_secret=" + Secret;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<TestClient>(Port, true));
        clients.back()->Send("POST /qel/oauth2/token HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
    }
    std::this_thread::sleep_for(300ms); // the heads have reached the server
    EXPECT_LT(test::ThreadsSettledBelow(threads + 5), threads + 5) << "10 bodies under way";
    for (auto& c : clients)
        c->Send(body.substr(5));
    for (auto& c : clients) {
        const auto answer = c->Read(5000ms);
        EXPECT_TRUE(answer.Closed);
        const std::string json = answer.Data.substr(std::min(answer.Data.size(), answer.Data.find("\r\n\r\n") + 4));
        EXPECT_EQ(JSONValue(json, "error_description"), "Refresh Token not found feed") << answer.Data;
    }
}

TEST_F(OAuth2OverTLS, AGrantWhoseApplicationWentFailsWithAnErrorEvent)
{
    const std::string code = CodeFrom(SignIn("s"));
    OAuth2.UnRegisterApp("app");
    const std::string head = TokenRequest("-D - -d grant_type=authorization_code -d code=" + code);
    EXPECT_EQ(head, "HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_TRUE(WaitUntil([&] { return LastError() == "Application is not Assigned."; })) << LastError();
}
