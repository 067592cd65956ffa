// Attaching an API to a server, its resource table, and how its HTTP hook answers requests.
#include "qelWebSocket_API.h"
#include "qelWebSocket_Server.h"
#include "apis/HTTPExchange.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace qel::test {
namespace {

// Resources from a fixed table; records which hooks ran.
class ProbeAPI : public TqelWSAPI_server {
public:
    std::map<std::string, std::string> Texts;
    bool AnswerRequests = false;
    int Processed = 0, Served = 0;

    using TqelWSAPI_server::DoHTTPRequest;
    void EndLoadingNow() { EndLoading(); }

protected:
    std::string DoLoadResource(const std::string& aName) override
    {
        const auto it = Texts.find(aName);
        return it == Texts.end() ? std::string() : it->second;
    }
    bool DoProcessHTTPRequest(const TqelHTTPRequest&, TqelHTTPResponse& aResponse) override
    {
        ++Processed;
        if (AnswerRequests) {
            aResponse.Code = 202;
            aResponse.Content = "processed";
            aResponse.ContentType = "text/plain";
        }
        return AnswerRequests;
    }
    void DoProcessHTTPResource(const TqelHTTPRequest&, TqelHTTPResponse& aResponse) override
    {
        ++Served;
        aResponse.Content += "+";
    }
};

TqelHTTPRequest Get(const std::string& aDocument)
{
    return {"", aDocument, "GET", ""};
}

TEST(APIAttach, SettingTheServerRegistersAndClearingItUnregisters)
{
    TqelWebSocketHTTPServer server;
    ProbeAPI api;
    api.SetServer(&server);
    EXPECT_EQ(server.API(), &api);
    EXPECT_EQ(api.Server(), &server);
    api.SetServer(nullptr);
    EXPECT_EQ(server.API(), nullptr);
    EXPECT_EQ(api.Server(), nullptr);
}

TEST(APIAttach, MovingToAnotherServerLeavesTheFirst)
{
    TqelWebSocketHTTPServer first, second;
    ProbeAPI api;
    api.SetServer(&first);
    api.SetServer(&second);
    EXPECT_EQ(first.API(), nullptr);
    EXPECT_EQ(second.API(), &api);
}

TEST(APIAttach, SecondAPIReplacesTheFirst)
{
    TqelWebSocketHTTPServer server;
    ProbeAPI one, two;
    one.SetServer(&server);
    two.SetServer(&server);
    EXPECT_EQ(server.API(), &two);
}

TEST(APIAttach, WhileLoadingOnlyStoresAndLoadedRegisters)
{
    TqelWebSocketHTTPServer server;
    ProbeAPI api;
    api.BeginLoading();
    api.SetServer(&server);
    EXPECT_EQ(api.Server(), &server);
    EXPECT_EQ(server.API(), nullptr);
    api.EndLoadingNow();
    EXPECT_EQ(server.API(), &api);
}

TEST(APIAttach, DestroyedAPIUnregistersFromItsServer)
{
    TqelWebSocketHTTPServer server;
    {
        ProbeAPI api;
        api.SetServer(&server);
    }
    EXPECT_EQ(server.API(), nullptr);
}

TEST(APIAttach, DestroyedServerIsForgottenByTheAPI)
{
    ProbeAPI api;
    {
        TqelWebSocketHTTPServer server;
        api.SetServer(&server);
    }
    EXPECT_EQ(api.Server(), nullptr);
}

TEST(APIAttach, RegisteringTakesTheServersNotifyEvents)
{
    TqelWebSocketHTTPServer server;
    server.SetNotifyEvents(neSynchronous);
    ProbeAPI api;
    api.SetNotifyEvents(neNoSync);
    api.SetServer(&server);
    EXPECT_EQ(api.NotifyEvents(), neSynchronous);
}

TEST(APIResources, TableIsCommaTextAndFirstPairWins)
{
    ProbeAPI api;
    EXPECT_EQ(api.Resources(), "");
    api.AddResource("/a.js", "A");
    api.AddResource("/A.JS", "B");
    EXPECT_EQ(api.Resources(), "/a.js=A,/A.JS=B");
    EXPECT_EQ(api.ResourceName("/A.js"), "A");
    EXPECT_EQ(api.ResourceName("/none"), "");
}

struct ContentTypeCase {
    const char* Path;
    const char* Type;
};

class APIResourceType : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(APIResourceType, ServedWithTypeByExtensionIgnoringCase)
{
    ProbeAPI api;
    api.Texts["R"] = "text";
    // Registered in capitals, asked for as written in the case.
    std::string upper = GetParam().Path;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    api.AddResource(upper, "R");
    TqelHTTPResponse response;
    ASSERT_TRUE(api.DoHTTPRequest(Get(GetParam().Path), response));
    EXPECT_EQ(response.Code, 200);
    EXPECT_EQ(response.ContentType, GetParam().Type);
    EXPECT_EQ(response.Content, "text+"); // after DoProcessHTTPResource
    EXPECT_EQ(api.Processed, 0);
}

INSTANTIATE_TEST_SUITE_P(Extensions, APIResourceType,
                         ::testing::Values(ContentTypeCase{"/lib/x.js", "application/javascript"},
                                           ContentTypeCase{"/x.Js", "application/javascript"},
                                           ContentTypeCase{"/style.css", "text/css"},
                                           ContentTypeCase{"/style.Css", "text/css"},
                                           ContentTypeCase{"/page.html", "text/html"},
                                           ContentTypeCase{"/noextension", "text/html"},
                                           ContentTypeCase{"/x.jsx", "text/html"}));

TEST(APIResources, MissingOrEmptyResourceGoesToProcessRequest)
{
    ProbeAPI api;
    api.AddResource("/empty.js", "EMPTY");
    api.Texts["EMPTY"] = "";
    for (const char* path : {"/empty.js", "/unknown.js"}) {
        TqelHTTPResponse response;
        EXPECT_FALSE(api.DoHTTPRequest(Get(path), response)) << path;
    }
    EXPECT_EQ(api.Processed, 2);
    EXPECT_EQ(api.Served, 0);
}

TEST(APIResources, LoaderFunctionSuppliesTextsWhenNotOverridden)
{
    TqelWSAPI_server api;
    api.AddResource("/page.html", "PAGE");
    TqelHTTPResponse response;
    EXPECT_FALSE(api.DoHTTPRequest(Get("/page.html"), response));
    api.SetResourceLoader([](const std::string& aName) { return aName == "PAGE" ? "<p>" : ""; });
    EXPECT_TRUE(api.DoHTTPRequest(Get("/page.html"), response));
    EXPECT_EQ(response.Content, "<p>");
}

class APIOverHTTP : public ::testing::Test {
protected:
    TqelWebSocketHTTPServer S;
    std::uint16_t Port = ListenOnLoopback(S);
    ProbeAPI Api;
    void SetUp() override
    {
        Api.Texts["R"] = "body";
        Api.AddResource("/Script.JS", "R");
        Api.SetServer(&S);
        S.SetActive(true);
    }
    ~APIOverHTTP() override { S.SetActive(false); }
};

TEST_F(APIOverHTTP, ResourceAnswersThroughTheServer)
{
    const auto answer = HTTPExchange(Port, "GET", "/script.js");
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "body+");
    EXPECT_NE(answer.Head.find("application/javascript"), std::string::npos) << answer.Head;
}

TEST_F(APIOverHTTP, RequestTheAPIDoesNotAnswerContinuesInThePipeline)
{
    S.SetOnCommandGet([](TqelWSConnection*, const platform::http::Request&, platform::http::Response& r) {
        r.Code = 200;
        r.SetText("application");
    });
    EXPECT_EQ(HTTPExchange(Port, "GET", "/other").Body, "application");
    Api.AnswerRequests = true;
    const auto answer = HTTPExchange(Port, "GET", "/other");
    EXPECT_EQ(answer.Status, 202);
    EXPECT_EQ(answer.Body, "processed");
}

TEST_F(APIOverHTTP, WithoutAnAPITheServerAnswersItself)
{
    Api.SetServer(nullptr);
    EXPECT_EQ(HTTPExchange(Port, "GET", "/script.js").Status, 404);
}

} // namespace
} // namespace qel::test
