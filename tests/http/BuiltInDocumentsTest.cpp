// The library's own documents over real loopback connections: which requests the catalogue
// answers, with what, and which it leaves to the HTTP pipeline.
#include "qelWebSocket_HTTPResponse.h"
#include "qelWebSocket_Server.h"

#include "apis/HTTPExchange.h"
#include "platform/core/ResourceTable.h"
#include "platform/core/TextMatch.h"
#include "support/FreePort.h"
#include "support/Shell.h"
#include "support/TestCertificate.h"
#include "support/TestClient.h"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using qel::platform::core::FindResource;
using qel::test::HTTPAnswer;
using qel::test::HTTPExchange;
using qel::test::TestClient;

namespace {

const std::string kCRLF = "\r\n";
const std::string kScriptType = "text/javascript; charset=utf-8";

std::string ClientScript()
{
    return std::string(FindResource("QEL_JS_QELWEBSOCKETS"));
}

std::string Polyfill()
{
    return std::string(FindResource("QEL_JS_QELWEBSOCKETSEVENTSOURCE"));
}

struct Settings {
    bool Javascript = true;
    bool Html = false;
    bool Flash = false;
    bool EventStream = false;
    bool NotFound = false; // ask the catalogue to answer what it does not have with 404
    bool IPv6 = false;
    bool TLS = false;
};

// Notes the transport a request had when it reached the pipeline, and can turn on the
// catalogue's not-found answer, which the HTTP/1.1 intake leaves off.
class ProbeServer : public qel::TqelWebSocketHTTPServer {
public:
    ~ProbeServer() override { Teardown(); }
    bool NotFound = false;
    std::atomic<qel::TwsTransport> TransportAtPipeline{qel::trpUDP};

protected:
    bool DoBuiltInDocuments(const qel::TqelWSConnectionServerPtr& aConnection, const std::string& aRequest,
                            std::uint32_t aStreamId, bool aNotFound) override
    {
        return TqelWebSocketHTTPServer::DoBuiltInDocuments(aConnection, aRequest, aStreamId, aNotFound || NotFound);
    }
    void DoHTTPRequest(const qel::TqelWSConnectionServerPtr& aConnection,
                       const qel::platform::net::ConnectionPtr& aContext) override
    {
        TransportAtPipeline = aConnection->Transport();
        TqelWebSocketHTTPServer::DoHTTPRequest(aConnection, aContext);
    }
};

// A server whose pipeline answers "pipeline:" and the path, so a request it reaches shows.
struct Server {
    ProbeServer S;
    std::uint16_t Port = qel::test::FreePort();
    Settings Use;

    explicit Server(const Settings& aSettings) : Use(aSettings)
    {
        S.SetNotifyEvents(qel::neNoSync);
        S.SetPort(Port);
        S.Bindings().push_back({Use.IPv6 ? "::1" : "127.0.0.1", Port, Use.IPv6 ? qel::ipV6 : qel::ipV4});
        S.Options().JavascriptFiles = Use.Javascript;
        S.Options().HTMLFiles = Use.Html;
        S.FallBack().Flash.Enabled = Use.Flash;
        S.FallBack().ServerSentEvents.Enabled = Use.EventStream;
        S.NotFound = Use.NotFound;
        if (Use.TLS) {
            const auto& cert = qel::test::SharedTestCertificate();
            S.SSLOptions().CertFile = S.SSLOptions().KeyFile = cert.CombinedFile;
            S.SetSSL(true);
        }
        S.SetOnCommandGet([](qel::TqelWSConnection*, const qel::platform::http::Request& req,
                             qel::platform::http::Response& resp) {
            resp.ContentType = "text/plain";
            resp.SetText("pipeline:" + req.Document);
        });
        S.SetActive(true);
    }
    ~Server() { S.SetActive(false); }

    HTTPAnswer Get(const std::string& aTarget)
    {
        TestClient client(Port, Use.TLS, Use.IPv6);
        return HTTPExchange(client, "GET", aTarget);
    }
};

enum class Outcome { Served, NotFound, Pipeline, Nothing };

struct Case {
    const char* Name;
    Settings Use;
    const char* Target;
    Outcome Expect;
    std::string Body{};                      // Served: the exact body
    std::string Type{};                      // Served: the content type
    qel::TwsTransport Transport = qel::trpHTTP; // Pipeline: the transport it arrived with
};

void ExpectOutcome(const Case& c, Server& s, const HTTPAnswer& a)
{
    switch (c.Expect) {
    case Outcome::Served:
        EXPECT_EQ(a.Status, 200);
        EXPECT_NE(a.Head.find("\r\nContent-Type: " + c.Type + "\r\n"), std::string::npos) << a.Head;
        EXPECT_NE(a.Head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << a.Head;
        EXPECT_EQ(a.Head.find("Content-Length"), std::string::npos) << "the end of the connection ends the body";
        EXPECT_TRUE(a.Body == c.Body) << "body of " << a.Body.size() << " bytes, expected " << c.Body.size();
        EXPECT_TRUE(a.Closed);
        break;
    case Outcome::NotFound:
        EXPECT_EQ(a.Head + "\r\n\r\n" + a.Body, "HTTP/1.1 404 Not Found\r\n\r\n");
        EXPECT_TRUE(a.Closed);
        break;
    case Outcome::Pipeline:
        EXPECT_EQ(a.Status, 200);
        EXPECT_EQ(a.Body, "pipeline:" + std::string(c.Target).substr(0, std::string(c.Target).find('?')));
        EXPECT_EQ(s.S.TransportAtPipeline.load(), c.Transport);
        break;
    case Outcome::Nothing:
        EXPECT_EQ(a.Head, "");
        EXPECT_EQ(a.Body, "");
        EXPECT_TRUE(a.Closed) << "treated as answered: the connection ends without a response";
        break;
    }
}

// Placeholders spelt in several cases, and a second class for the client script's name.
struct MixedCasePlaceholders : qel::TqelWSHTTPResponse_Base {
    static std::string GetFileName() { return "placeholders.js"; }
    std::string GetResponse() const override { return "{%HOST%}|{%Port%}|{%sSl%}|{%host%}"; }
};
struct SecondClientScript : qel::TqelWSHTTPResponse_Base {
    static std::string GetFileName() { return "qelWebSockets.js"; }
    std::string GetResponse() const override { return "second"; }
};

void RegisterTestDocuments()
{
    static const bool once = [] {
        qel::TqelWSHTTPResponse::RegisterFileName(qel::HTTPResponseClassOf<MixedCasePlaceholders>());
        qel::TqelWSHTTPResponse::RegisterFileName(qel::HTTPResponseClassOf<SecondClientScript>());
        return true;
    }();
    (void)once;
}

} // namespace

TEST(BuiltInDocuments, TheProgramCarriesNoFlashBridge)
{
    // What the Flash fallback's names yield below: nothing, as for any missing document.
    EXPECT_TRUE(FindResource("QEL_JS_QELWEBSOCKETSFLASH").empty());
    EXPECT_TRUE(FindResource("QEL_WEBSOCKETMAIN_SWF").empty());
    EXPECT_FALSE(ClientScript().empty());
    EXPECT_FALSE(Polyfill().empty());
    EXPECT_NE(Polyfill().find("EventSource"), std::string::npos);
}

TEST(BuiltInDocuments, RequestsAreAnsweredByTheCatalogueOrLeftToThePipeline)
{
    const std::string client = ClientScript() + kCRLF;
    const std::string polyfill = Polyfill() + kCRLF;
    const Case cases[] = {
        {"directories in front of the name", {}, "/a/b/qelWebSockets.js", Outcome::Served, client, kScriptType},
        {"both fallbacks: polyfill, Flash driver (missing: nothing), client",
         {.Flash = true, .EventStream = true}, "/qelWebSockets.js", Outcome::Served, polyfill + client, kScriptType},
        {"event-stream fallback", {.EventStream = true}, "/qelWebSockets.js", Outcome::Served, polyfill + client,
         kScriptType},
        {"Flash fallback alone adds nothing", {.Flash = true}, "/qelWebSockets.js", Outcome::Served, client,
         kScriptType},
        {"another spelling of the name: the document without fallbacks", {.EventStream = true},
         "/QELWEBSOCKETS.JS", Outcome::Served, client, kScriptType},
        {"the polyfill by its own name", {}, "/qelWebSocketsEventSource.js", Outcome::Served, polyfill, kScriptType},
        {"the missing Flash driver", {.Flash = true}, "/qelWebSocketsFlash.js", Outcome::Pipeline},
        {"the missing Flash driver, not-found on", {.Flash = true, .NotFound = true}, "/qelWebSocketsFlash.js",
         Outcome::NotFound},
        {"the API's script", {}, "/qelRTCMultiConnection.js", Outcome::Pipeline},
        {"the API's script, not-found on", {.NotFound = true}, "/qelRTCMultiConnection.js", Outcome::NotFound},
        {"scripts off", {.Javascript = false}, "/qelWebSockets.js", Outcome::Pipeline},
        {"style sheets", {.Html = true}, "/qelRTCMultiConnection.css", Outcome::Pipeline},
        {"style sheets, not-found on", {.Html = true, .NotFound = true}, "/site.css", Outcome::NotFound},
        {"pages off", {}, "/qelWebSockets.html", Outcome::Pipeline},
        {"other pages", {.Html = true}, "/index.html", Outcome::Pipeline},
        {"favicon", {.Html = true}, "/favicon.ico", Outcome::Pipeline},
        {"favicon, not-found on", {.NotFound = true}, "/favicon.ico", Outcome::Nothing},
        {"the Flash movie's name (not carried)", {}, "/bridge/WebSocketMain.swf", Outcome::Nothing},
        {"the movie's name with scripts and pages off", {.Javascript = false}, "/WebSocketMain.swf", Outcome::Nothing},
        {"a name outside the masks", {.Html = true}, "/notes.txt", Outcome::Pipeline, {}, {}, qel::trpUndefined},
        {"a query behind the name", {}, "/qelWebSockets.js?v=1", Outcome::Pipeline, {}, {}, qel::trpUndefined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Server s(c.Use);
        const auto answer = s.Get(c.Target);
        ExpectOutcome(c, s, answer);
    }
}

// A short request must not fetch the same documents over and over: each at most once.
TEST(BuiltInDocuments, AListNamingADocumentTwiceIsRefused)
{
    std::string many = "/qelWebSockets.js";
    for (int i = 1; i < 200; ++i)
        many += ",qelWebSockets.js";
    const struct {
        const char* Name;
        std::string Target;
        int Status;
        std::string Body;
    } cases[] = {
        {"two documents once each", "/qelWebSockets.js,qelWebSocketsEventSource.js", 200,
         ClientScript() + kCRLF + Polyfill() + kCRLF},
        {"the same name in another case", "/qelWebSockets.js,QELWEBSOCKETS.JS", 400,
         "A request names each of the library's documents at most once."},
        {"the client script 200 times", many, 400, "A request names each of the library's documents at most once."},
        {"names of no document, twice", "/none.js,none.js", 200, "pipeline:/none.js,none.js"},
    };
    Server s(Settings{});
    for (const auto& c : cases) {
        const auto answer = s.Get(c.Target);
        EXPECT_EQ(answer.Status, c.Status) << c.Name << ": " << answer.Head;
        EXPECT_TRUE(answer.Body == c.Body) << c.Name << ": " << answer.Body.size() << " bytes";
        EXPECT_TRUE(answer.Closed) << c.Name;
    }
}

TEST(BuiltInDocuments, RegisteredDocumentsJoinInOrderAndTheFirstClassForANameWins)
{
    RegisterTestDocuments();
    using qel::TqelWSHTTPResponse;
    EXPECT_EQ(TqelWSHTTPResponse::GetResponseMessage("PLACEHOLDERS.JS"), "{%HOST%}|{%Port%}|{%sSl%}|{%host%}\r\n");
    EXPECT_EQ(TqelWSHTTPResponse::GetResponseMessage("qelWebSockets.js"), ClientScript() + kCRLF);
    EXPECT_EQ(TqelWSHTTPResponse::GetResponseMessage("none.js,qelWebSocketsEventSource.js,,placeholders.js"),
              Polyfill() + kCRLF + "{%HOST%}|{%Port%}|{%sSl%}|{%host%}\r\n");
    EXPECT_EQ(TqelWSHTTPResponse::GetResponseMessage(""), "");
    EXPECT_EQ(TqelWSHTTPResponse::GetResponseMessage("qelWebSocketsFlash.js,none.js"), "");
}

TEST(BuiltInDocuments, PlaceholdersNameTheAddressThePortAndTLS)
{
    struct Variant {
        const char* Name;
        Settings Use;
        std::string Host;
        std::string S;
    } variants[] = {
        {"IPv4", {.Html = true}, "127.0.0.1", ""},
        {"IPv6", {.Html = true, .IPv6 = true}, "[::1]", ""},
        {"TLS", {.Html = true, .TLS = true}, "127.0.0.1", "s"},
    };
    RegisterTestDocuments();
    for (const auto& v : variants) {
        SCOPED_TRACE(v.Name);
        Server s(v.Use);
        const std::string port = std::to_string(s.Port);
        const auto page = s.Get("/qelWebSockets.html");
        EXPECT_EQ(page.Status, 200);
        EXPECT_NE(page.Head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << page.Head;
        EXPECT_NE(page.Body.find("src=\"http" + v.S + "://" + v.Host + ":" + port + "/qelWebSockets.js\""),
                  std::string::npos);
        EXPECT_NE(page.Body.find("new qelWebSocket('ws" + v.S + "://" + v.Host + ":" + port + "')"),
                  std::string::npos);
        EXPECT_EQ(page.Body.find("{%"), std::string::npos) << "every placeholder is filled";
        EXPECT_EQ(s.Get("/placeholders.js").Body, v.Host + "|" + port + "|" + v.S + "|" + v.Host + "\r\n");
        // The same through curl, a client of its own.
        const std::string url = std::string("http") + v.S + "://" + v.Host + ":" + port + "/dir/qelWebSockets.html";
        const std::string byCurl = qel::test::ShellOutput("curl -sgk --max-time 5 '" + url + "'");
        EXPECT_NE(byCurl.find("new qelWebSocket('ws" + v.S + "://" + v.Host + ":" + port + "')"), std::string::npos)
            << byCurl.substr(0, 200);
    }
}

TEST(BuiltInDocuments, CurlGetsTheClientScriptAfterItsFallback)
{
    Server s({.EventStream = true});
    const std::string body = qel::test::ShellOutput("curl -s --max-time 5 http://127.0.0.1:" +
                                                    std::to_string(s.Port) + "/js/qelWebSockets.js");
    EXPECT_EQ(body, Polyfill() + kCRLF + ClientScript() + kCRLF);
}

TEST(BuiltInDocuments, StalledAndVanishingPeersDoNotHoldUpOthers)
{
    Server s({.EventStream = true});
    // Half a request line that never ends, and peers that leave before the answer is read.
    TestClient stalled(s.Port, false);
    stalled.Send("GET /qelWebSockets.js HT");
    for (int i = 0; i < 20; ++i) {
        TestClient gone(s.Port, false);
        gone.Send("GET /qelWebSockets.js HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    const auto answer = s.Get("/qelWebSockets.js");
    EXPECT_EQ(answer.Status, 200);
    EXPECT_TRUE(answer.Body == Polyfill() + kCRLF + ClientScript() + kCRLF);
    EXPECT_FALSE(stalled.ClosedByPeer(100ms)) << "the stalled request is still being gathered";
}
