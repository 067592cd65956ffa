/*
 * Tests the HTTP side of the WebSocket server from outside, over loopback, with curl for whole
 * exchanges and raw clients where timing or exact bytes matter. Fixture sets up a server and a
 * document root; a test then sets options and handlers, activates the server and sends requests.
 * The event loop tests share one pattern: take the thread count, bring many connections to a
 * waiting state, and check that the count has hardly grown. Several of them also check that open
 * descriptors return to their earlier number once the clients are gone. Server and clients run in
 * one process, so these counts cover both ends.
 */
#include "qelWebSocket_Server.h"
#include "support/FreePort.h"
#include "support/HeldTarget.h"
#include "support/LoopbackServer.h"
#include "support/OpenDescriptors.h"
#include "support/Shell.h"
#include "support/TestClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qel::test::FreePort;
using qel::test::ShellOutput;
using qel::test::TestClient;
using qel::test::WaitUntil;
namespace fs = std::filesystem;

namespace {


// A server with a document root holding a few files and, beside it, a secret the root must not serve.
struct Fixture {
    // S must stay declared before Port, because members are initialized in this order and Port's
    // initializer already uses S.
    qel::TqelWebSocketHTTPServer S;
    std::uint16_t Port = qel::test::ListenOnLoopback(S);
    fs::path Dir;

    Fixture()
    {
        // mkdtemp writes the name it chose over the six X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/qel-docroot-XXXXXX";
        Dir = mkdtemp(pattern);
        fs::create_directories(Dir / "www" / "css");
        // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
        // closed before the next line runs.
        std::ofstream(Dir / "www" / "index.html") << "<h1>home</h1>";
        std::ofstream(Dir / "www" / "css" / "site.css") << "body{}";
        std::ofstream(Dir / "www" / "app.js") << "let x=1;";
        std::ofstream(Dir / "secret.txt") << "top secret";
        // A link inside the root that leads back to its parent: "/escape/secret.txt" reaches the
        // secret without any ".." in the path.
        fs::create_directory_symlink(Dir, Dir / "www" / "escape");
        S.SetDocumentRoot((Dir / "www").string() + "/");
    }
    ~Fixture()
    {
        // The server stops before its files go, so no request is served from a folder that is half
        // removed. remove_all deletes the "escape" link itself and does not follow it, so it
        // cannot loop.
        S.SetActive(false);
        fs::remove_all(Dir);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port) + path; }
    // Status code and content type of a GET, as curl reports them.
    std::string Fetch(const std::string& path, const std::string& options = "--path-as-is")
    {
        // By default curl would resolve ".." before sending, so --path-as-is is needed for the
        // path to reach the server unchanged. Passing other options replaces it. The URL stands in
        // single quotes, which keeps backslashes as they are but means that a path must not
        // contain a single quote.
        return ShellOutput("curl -s -o /dev/null -w '%{http_code} %{content_type}' " + options + " '" + Url(path) + "'");
    }
    // Event loops, kept-alive connections, and threads that served a request and are free end.
    void OnLoops()
    {
        // The tests call this before SetActive(true), so that the server starts with these
        // options.
        S.IOHandlerOptions().IOHandlerType = qel::iohIOCP;
        S.IOHandlerOptions().IOCP.WorkOpThreads = 1;
        S.SetKeepAlive(true);
    }
    // Clients that each ask for `document`, kept alive, and for the home page behind it.
    std::vector<std::unique_ptr<TestClient>> PipelinedClients(const std::string& document, int count) const
    {
        // Each client is held by its own pointer, so a test can drop one connection with reset()
        // while the others stay open and keep their index.
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<TestClient>(Port, false));
            // Both requests leave in one send, so the second is already waiting while the first is
            // answered. Only the second asks to close: a client that sees the close after two
            // answers knows that both were served in order on one connection.
            clients.back()->Send("GET " + document + " HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        }
        return clients;
    }
};

} // namespace

TEST(HttpPipeline, DocumentRootServesFilesWithTheirTypes)
{
    Fixture f;
    f.S.SetActive(true);
    EXPECT_EQ(f.Fetch("/index.html"), "200 text/html");
    EXPECT_EQ(f.Fetch("/css/site.css"), "200 text/css");
    // The type of a script may be given as text/javascript or application/javascript, so the
    // status and the word are checked separately instead of the whole string.
    EXPECT_EQ(f.Fetch("/app.js").substr(0, 4), "200 ");
    EXPECT_NE(f.Fetch("/app.js").find("javascript"), std::string::npos);
    EXPECT_EQ(ShellOutput("curl -s '" + f.Url("/css/site.css") + "'"), "body{}");
    EXPECT_EQ(f.Fetch("/missing.html").substr(0, 3), "404");
}

TEST(HttpPipeline, TraversalAttemptsAreNeverServed)
{
    Fixture f;
    f.S.SetActive(true);
    // The paths try plain, percent-encoded and mixed-case dots, encoded slashes, backslashes in
    // both forms and the link out of the root. "/" names the root folder itself, and it gets 404
    // as well, without a listing or the home page.
    for (const char* path : {"/../secret.txt", "/css/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2e/secret.txt",
                             "/css/%2e%2e/%2e%2e/secret.txt", "/..%2fsecret.txt", "/escape/secret.txt",
                             "/..\\secret.txt", "/%5c..%5csecret.txt", "/"}) {
        const std::string got = f.Fetch(path);
        EXPECT_EQ(got.substr(0, 3), "404") << path << " -> " << got;
        // Fetch throws the body away, so a second request is needed to see that the text of the
        // secret is not in the 404 answer.
        const std::string body = ShellOutput("curl -s --path-as-is '" + f.Url(path) + "'");
        EXPECT_EQ(body.find("top secret"), std::string::npos) << path;
    }
}

TEST(HttpPipeline, KeepAliveDecidesWhetherASecondRequestIsRead)
{
    // The first request has no Connection header and HTTP/1.1 connections persist by default, so a
    // close after the first answer can only come from the server's own setting.
    for (bool keepAlive : {false, true}) {
        Fixture f;
        f.S.SetKeepAlive(keepAlive);
        f.S.SetActive(true);
        TestClient c(f.Port, false);
        c.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
        auto first = c.Read(300ms);
        EXPECT_NE(first.Data.find("200 OK"), std::string::npos);
        EXPECT_EQ(first.Closed, !keepAlive) << keepAlive;
        // Without keep-alive the connection is already closed, so there is nothing left to send a
        // second request on.
        if (!keepAlive)
            continue;
        c.Send("GET /css/site.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto second = c.Read(1000ms);
        EXPECT_NE(second.Data.find("body{}"), std::string::npos) << second.Data;
        EXPECT_TRUE(second.Closed) << "the request asked to close";
    }
}

TEST(HttpPipeline, OnEventLoopsAKeptAliveConnectionHoldsNoThreadBetweenRequests)
{
    Fixture f;
    f.S.SetKeepAlive(true);
    f.S.IOHandlerOptions().IOHandlerType = qel::iohIOCP;
    f.S.SetActive(true);
    // Counted after activation, so the server's own threads are part of the baseline and only
    // growth caused by connections shows.
    const std::size_t threads = qel::test::ProcessThreads();
    const auto readUntil = [](TestClient& c, const std::string& end) { return c.ReadUntilSeen(end, 5s); };
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<TestClient>(f.Port, false));
        clients.back()->Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
        // Waiting for the end of the page makes sure that this connection is idle, not still being
        // served, when the threads are counted.
        ASSERT_NE(readUntil(*clients.back(), "<h1>home</h1>").find("200 OK"), std::string::npos);
    }
    // One thread per connection would add 40, far over the margin of 10. The check waits because a
    // thread that has just served a request may need a moment to end.
    EXPECT_TRUE(WaitUntil([&] { return qel::test::ProcessThreads() < threads + 10; }))
        << qel::test::ProcessThreads() - threads << " more threads while 40 connections wait for their next request";
    // The next request, and two sent at once, are answered on the same connections.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // Even clients send one request and odd ones two at once, so both a connection woken from
        // idle and one with a second request already behind the first are covered. "body{}"
        // belongs to the last answer in either case, so reading up to it collects everything.
        if (i % 2 == 0) {
            clients[i]->Send("GET /css/site.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            EXPECT_NE(readUntil(*clients[i], "body{}").find("200 OK"), std::string::npos);
        } else {
            clients[i]->Send("GET /app.js HTTP/1.1\r\nHost: x\r\n\r\nGET /css/site.css HTTP/1.1\r\nHost: x\r\n"
                             "Connection: close\r\n\r\n");
            const std::string both = readUntil(*clients[i], "body{}");
            EXPECT_NE(both.find("let x=1;"), std::string::npos) << both;
            EXPECT_NE(both.find("body{}"), std::string::npos) << both;
        }
        EXPECT_TRUE(clients[i]->ClosedByPeer(2000ms)) << "the last request asked to close";
    }
}

TEST(HttpPipeline, OnEventLoopsPeersThatSendPartOfABodyHoldNoThread)
{
    Fixture f;
    // Echoing the body shows that the two pieces were joined in order, which a status code alone
    // would not.
    f.S.SetOnCommandGet([](qel::TqelWSConnection*, const qel::platform::http::Request& req,
                           qel::platform::http::Response& resp) { resp.SetText("got " + std::string(req.BodyText())); });
    f.S.IOHandlerOptions().IOHandlerType = qel::iohIOCP;
    f.S.SetActive(true);
    ASSERT_EQ(f.Fetch("/index.html"), "200 text/html"); // the document root is open from now on
    const std::size_t threads = qel::test::ProcessThreads();
    // The sockets of the clients count too, as they belong to this process.
    const std::size_t descriptors = qel::test::OpenDescriptors();
    std::vector<std::unique_ptr<TestClient>> clients;
    // Content-Length promises 10 bytes: "half!" brings 5 now and "rest!" the other 5 later, so
    // each request stays incomplete until the second send.
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<TestClient>(f.Port, false));
        clients.back()->Send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\nhalf!");
    }
    std::this_thread::sleep_for(300ms); // each head is complete: a thread would have taken it by now
    EXPECT_LT(qel::test::ThreadsSettledBelow(threads + 10), threads + 10) << "40 bodies half sent";
    // One goes away mid-body; the others finish theirs and are answered.
    clients[0].reset();
    for (std::size_t i = 1; i < clients.size(); ++i) {
        clients[i]->Send("rest!");
        const auto got = clients[i]->Read(5000ms); // answered, then closed as asked
        EXPECT_NE(got.Data.find("got half!rest!"), std::string::npos) << got.Data;
        EXPECT_TRUE(got.Closed);
    }
    // The clients must be destroyed before the comparison, or their own ends would keep the count
    // up. The test accepts fewer descriptors than before, since the baseline may include a
    // connection of the curl call that was still closing.
    clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return qel::test::OpenDescriptors() <= descriptors; }))
        << qel::test::OpenDescriptors() << " descriptors, " << descriptors << " before";
}

TEST(HttpPipeline, OnEventLoopsPeersThatStopReadingALongAnswerHoldNoThread)
{
    Fixture f;
    constexpr std::size_t kLength = 16 * 1024 * 1024; // more than loopback's socket buffers take
    {
        std::ofstream big(f.Dir / "www" / "big.bin", std::ios::binary);
        const std::string block(64 * 1024, 'b');
        // 256 blocks of 64 KiB make the 16 MiB, or 16777216 bytes, that the Content-Length check
        // expects.
        for (std::size_t i = 0; i < kLength / block.size(); ++i)
            big << block;
    }
    f.OnLoops();
    f.S.SetActive(true);
    ASSERT_EQ(f.Fetch("/index.html"), "200 text/html");
    const std::size_t threads = qel::test::ProcessThreads();
    const std::size_t descriptors = qel::test::OpenDescriptors();
    // Each asks for the long file and for a short one behind it; none reads yet.
    auto clients = f.PipelinedClients("/big.bin", 20);
    std::this_thread::sleep_for(500ms); // a thread writing each answer would be waiting for room by now
    EXPECT_LT(qel::test::ThreadsSettledBelow(threads + 10), threads + 10) << "20 peers not reading a long answer";
    clients[0].reset(); // one goes mid-answer
    // Another reads: the whole file, then the answer to the request sent behind it, then the close.
    const auto got = clients[1]->Read(20000ms);
    EXPECT_TRUE(got.Closed);
    // The body begins after the four bytes of the blank line that ends the headers.
    const auto body = got.Data.find("\r\n\r\n") + 4;
    // This has to be an ASSERT: the iterators in the count below would run past the end of a
    // shorter answer.
    ASSERT_GE(got.Data.size(), body + kLength);
    EXPECT_NE(got.Data.find("Content-Length: 16777216\r\n"), std::string::npos);
    // A count equal to the full length means that every byte of this range is a 'b', so nothing of
    // the second answer was mixed into the file.
    EXPECT_EQ(std::count(got.Data.begin() + body, got.Data.begin() + body + kLength, 'b'), kLength);
    // What follows the announced length must be the second answer and nothing else, so it has to
    // start with its own status line and end with the home page.
    const std::string behind = got.Data.substr(body + kLength);
    EXPECT_TRUE(behind.starts_with("HTTP/1.1 200 OK") && behind.ends_with("<h1>home</h1>")) << behind;
    clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return qel::test::OpenDescriptors() <= descriptors; }, 10000ms))
        << qel::test::OpenDescriptors() << " descriptors, " << descriptors << " before";
}

TEST(HttpPipeline, ApplicationHandlersAnswerWhatTheRootDoesNot)
{
    Fixture f;
    std::atomic<int> others{0};
    f.S.SetOnCommandGet([](qel::TqelWSConnection*, const qel::platform::http::Request& req,
                           qel::platform::http::Response& resp) {
        // The text of the exception becomes the body of a 500 answer, as the last check shows.
        // curl's -w then adds the blank and the code behind that body, giving "SID not found: 42
        // 500".
        if (req.Document == "/fail")
            throw qel::TqelWSException("SID not found: 42");
        resp.ContentType = "text/plain";
        // QueryParams comes without its question mark, so the handler puts one in: "/api/x?y=1"
        // arrives as "/api/x" and "y=1".
        resp.SetText("app:" + req.Document + "?" + req.QueryParams);
    });
    f.S.SetOnCommandOther([&](qel::TqelWSConnection*, const qel::platform::http::Request& req,
                              qel::platform::http::Response& resp) {
        ++others;
        resp.SetText(req.Method);
    });
    f.S.SetActive(true);
    EXPECT_EQ(ShellOutput("curl -s '" + f.Url("/api/x?y=1") + "'"), "app:/api/x?y=1");
    EXPECT_EQ(ShellOutput("curl -s '" + f.Url("/index.html") + "'"), "<h1>home</h1>") << "the root answers first";
    EXPECT_EQ(ShellOutput("curl -s -X DELETE '" + f.Url("/thing") + "'"), "DELETE");
    // Only the DELETE reached this handler. The GET requests before it went to the document root
    // or to the other handler, so the count is exactly 1.
    EXPECT_EQ(others, 1);
    EXPECT_EQ(ShellOutput("curl -s -w ' %{http_code}' '" + f.Url("/fail") + "'"), "SID not found: 42 500");
}

TEST(HttpPipeline, ResponsesNameTheServerAndHeadHasNoBody)
{
    Fixture f;
    f.S.SetActive(true);
    const std::string head = ShellOutput("curl -s -I '" + f.Url("/index.html") + "'");
    EXPECT_NE(head.find("Server: qelWebSockets 4.5.3\r\n"), std::string::npos) << head;
    // The home page "<h1>home</h1>" has 4 + 4 + 5 = 13 characters. A HEAD answer states the length
    // that a GET would have sent.
    EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos) << head;
}

TEST(HttpPipeline, BasicCredentialsFromTheUserList)
{
    Fixture f;
    f.S.Authentication().Enabled = true;
    f.S.Authentication().Basic.Enabled = true;
    // An entry is the name and the password joined by "=", and the password may contain a blank.
    f.S.Authentication().AuthUsers = {"alice=wonder land"};
    f.S.SetActive(true);
    // The empty options replace --path-as-is and carry no credentials, so this is the plain
    // request that must be challenged.
    EXPECT_EQ(f.Fetch("/index.html", "").substr(0, 3), "401");
    EXPECT_NE(ShellOutput("curl -s -i '" + f.Url("/index.html") + "'").find("WWW-Authenticate: Basic realm=\"qelWebSockets 4.5.3\""),
              std::string::npos);
    // The name matches in any case, but the password must match in full: "wonder" is only the
    // beginning of the stored one and gets 401.
    EXPECT_EQ(f.Fetch("/index.html", "-u 'ALICE:wonder land'").substr(0, 3), "200");
    EXPECT_EQ(f.Fetch("/index.html", "-u 'alice:wonder'").substr(0, 3), "401");
}

TEST(HttpPipeline, MalformedRequestsGetAnErrorStatus)
{
    Fixture f;
    f.S.SetActive(true);
    TestClient c(f.Port, false);
    c.Send("GET / HTTP/1.1\r\nBad Header Without Colon\r\n\r\n");
    const auto got = c.Read(1000ms);
    // rfind with position 0 can match only at the very start, so this checks that the answer
    // begins with the 400 status line.
    EXPECT_EQ(got.Data.rfind("HTTP/1.1 400", 0), 0u) << got.Data;
    EXPECT_TRUE(got.Closed);
}

TEST(HttpPipeline, XhrPostIsDeliveredAsAMessageOfTheNamedConnection)
{
    Fixture f;
    // The handlers run on the server's threads while the test reads the same variables, so
    // received and target are touched only under this lock.
    std::mutex lock;
    std::string received;
    std::shared_ptr<qel::TqelWSConnection> target;
    // "hello" is no HTTP request, so the connection arrives here and is accepted as plain TCP.
    // That gives the test a live connection whose Guid can be named in the URL of the POST.
    f.S.SetOnUnknownProtocol([](qel::TqelWSConnection* c, bool& accept) {
        c->SetTransport(qel::trpTCP);
        accept = true;
    });
    f.S.SetOnConnect([&](qel::TqelWSConnection* c) {
        std::lock_guard l(lock);
        // Holding a shared pointer keeps the connection object alive until the test has read its
        // Guid, whatever the server does with it meanwhile.
        target = std::static_pointer_cast<qel::TqelWSConnection>(c->shared_from_this());
    });
    f.S.SetOnMessage([&](qel::TqelWSConnection*, const std::string& text) {
        std::lock_guard l(lock);
        received = text;
    });
    f.S.SetActive(true);
    TestClient raw(f.Port, false);
    raw.Send("hello");
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard l(lock);
        return target != nullptr;
    }));
    std::string guid;
    {
        // The Guid is copied in a short block of its own because OnMessage takes the same lock.
        // Holding it during the curl call would block the handler while the test waits for the
        // answer.
        std::lock_guard l(lock);
        guid = target->Guid();
    }
    EXPECT_EQ(ShellOutput("curl -s -o /dev/null -w '%{http_code}' --data 'posted text' '" + f.Url("/qel/xhr/" + guid) + "'"),
              "200");
    // No waiting is needed here: the test relies on the message being delivered before the POST is
    // answered with 200.
    std::lock_guard l(lock);
    EXPECT_EQ(received, "posted text");
}

TEST(HttpPipeline, ForwardingTakesTheTargetsAnswer)
{
    Fixture target;
    target.S.SetOnCommandGet([](qel::TqelWSConnection*, const qel::platform::http::Request& req,
                                qel::platform::http::Response& resp) {
        // The target returns the X-Forwarded-For value it received as a header of its answer, so
        // one look at the front server's answer shows both that the header was added and that the
        // target's headers came back.
        resp.Headers.Add("X-Seen-Forwarded-For", req.Headers.Value("X-Forwarded-For"));
        resp.SetText("from target " + req.Document);
    });
    target.S.SetActive(true);
    Fixture front;
    std::atomic<int> after{0};
    front.S.SetOnBeforeForwardHTTP([&](qel::TqelWSConnection*, const qel::platform::http::Request& req,
                                       qel::TqelWSServerForwardHTTP& forward) {
        // Only paths that begin with "/api/" are forwarded, so the home page is still answered by
        // the front server's own root.
        forward.Enabled = req.Document.rfind("/api/", 0) == 0;
        forward.URL = "http://127.0.0.1:" + std::to_string(target.Port);
    });
    front.S.SetOnAfterForwardHTTP([&](qel::TqelWSConnection*, const qel::platform::http::Request&,
                                      const qel::platform::http::Response& resp, std::exception_ptr e) {
        // A good forward adds 1 and anything else 100, so a total of 1 proves a single call
        // without an error; one failure could not be mistaken for several successes.
        after += (resp.Code == 200 && !e) ? 1 : 100;
    });
    front.S.SetActive(true);
    const std::string answer = ShellOutput("curl -s -i '" + front.Url("/api/v1") + "'");
    EXPECT_NE(answer.find("from target /api/v1"), std::string::npos) << answer;
    EXPECT_NE(answer.find("X-Seen-Forwarded-For: 127.0.0.1"), std::string::npos) << answer;
    EXPECT_EQ(after, 1);
    EXPECT_EQ(ShellOutput("curl -s '" + front.Url("/index.html") + "'"), "<h1>home</h1>") << "not forwarded";
}

TEST(HttpPipeline, OnEventLoopsForwardsWaitingForTheirTargetHoldNoThread)
{
    // target is declared before f, so the server is destroyed first and does not outlive the place
    // it forwards to.
    qel::test::HeldTarget target;
    // No listener is started on this port, so a forward to it fails without depending on any
    // outside host.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(FreePort());
    Fixture f;
    f.OnLoops();
    std::atomic<int> after{0};
    f.S.SetOnBeforeForwardHTTP([&](qel::TqelWSConnection*, const qel::platform::http::Request& req,
                                   qel::TqelWSServerForwardHTTP& forward) {
        forward.Enabled = req.Document.rfind("/api/", 0) == 0 || req.Document == "/nowhere";
        forward.URL = req.Document == "/nowhere" ? nowhere : target.Url();
    });
    f.S.SetOnAfterForwardHTTP([&](qel::TqelWSConnection*, const qel::platform::http::Request& req,
                                  const qel::platform::http::Response& resp, std::exception_ptr e) {
        // The warm-up request to "/nowhere" is meant to fail and is left out of the count. For the
        // others the path must be unchanged and the answer a 200, or 100 is added.
        if (req.Document != "/nowhere")
            after += (req.Document == "/api/x" && resp.Code == 200 && !e) ? 1 : 100;
    });
    f.S.SetActive(true);
    // The first forward starts what forwards share; a target that is not there fails it.
    ASSERT_EQ(ShellOutput("curl -s '" + f.Url("/nowhere") + "'").rfind("Forward failed: ", 0), 0u);
    ASSERT_EQ(f.Fetch("/index.html"), "200 text/html");
    const std::size_t threads = qel::test::ProcessThreads();
    const std::size_t descriptors = qel::test::OpenDescriptors();
    auto clients = f.PipelinedClients("/api/x", 20); // forwarded, then the home page
    // All 20 requests must have reached the target before threads are counted, otherwise the count
    // could be taken while forwards had not begun to wait.
    ASSERT_TRUE(WaitUntil([&] { return target.Requests() == 20; })) << target.Requests();
    EXPECT_LT(qel::test::ThreadsSettledBelow(threads + 10), threads + 10) << "20 forwards waiting for their target";
    clients[0].reset(); // goes while its forward waits: the forward is given up
    // The target sees its connection closed, which shows that the server drops the forward when
    // its client leaves and does not hold it until an answer comes.
    EXPECT_TRUE(WaitUntil([&] { return target.Closed() == 1; })) << target.Closed();
    target.AnswerAll();
    for (std::size_t i = 1; i < clients.size(); ++i) {
        const auto got = clients[i]->Read(5000ms);
        // The search starts at 1 to skip the status line at 0 and find where the second answer
        // begins. Everything before that point is the forwarded answer and must end with the
        // target's "held".
        const auto second = got.Data.find("HTTP/1.1", 1);
        EXPECT_TRUE(got.Data.starts_with("HTTP/1.1 200 OK") && got.Data.substr(0, second).ends_with("held"))
            << got.Data;
        EXPECT_TRUE(second != std::string::npos && got.Data.ends_with("<h1>home</h1>")) << got.Data;
        EXPECT_TRUE(got.Closed);
    }
    // 20 forwards less the one given up. Had the after handler been called for that one with an
    // error, the sum would be 119.
    EXPECT_EQ(after, 19);
    clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return qel::test::OpenDescriptors() <= descriptors; }))
        << qel::test::OpenDescriptors() << " descriptors, " << descriptors << " before";
}

TEST(HttpPipeline, MultipartUploadsGoToAFileWhenFileStreamsAreChosen)
{
    // The same upload runs with each stream type. The body must end up in exactly one place: on
    // disk with an empty req.Body, or in memory with an empty folder.
    for (bool fileStream : {true, false}) {
        Fixture f;
        const fs::path saved = f.Dir / "uploads";
        fs::create_directory(saved);
        auto& upload = f.S.HTTPUploadFiles();
        upload.StreamType = fileStream ? qel::pstFileStream : qel::pstMemoryStream;
        upload.RemoveBoundaries = false; // the stored body stays as it came
        upload.SaveDirectory = saved.string() + "/";
        std::atomic<std::size_t> inMemory{0};
        f.S.SetOnCommandGet([&](qel::TqelWSConnection*, const qel::platform::http::Request& req,
                                qel::platform::http::Response& resp) {
            inMemory = req.Body.size();
            resp.SetText("stored");
        });
        f.S.SetActive(true);
        // The stream closes at the end of this statement, so curl reads a complete file of 5000
        // bytes.
        std::ofstream(f.Dir / "photo.bin") << std::string(5000, 'p');
        EXPECT_EQ(ShellOutput("curl -s -F 'file=@" + (f.Dir / "photo.bin").string() + "' '" + f.Url("/upload") + "'"),
                  "stored");
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(saved))
            files.push_back(e.path());
        if (fileStream) {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(files[0].extension(), ".qel_ps");
            // Year 4, month, day, hour, minute and second 2 each, and milliseconds 3 make 17
            // digits.
            EXPECT_EQ(files[0].stem().string().size(), 17u) << "yyyymmddhhnnsszzz";
            // With the boundaries kept, the stored body holds the part's headers and delimiters as
            // well as the 5000 bytes, so it must be larger than the photo.
            EXPECT_GT(fs::file_size(files[0]), 5000u);
            EXPECT_EQ(inMemory, 0u);
        } else {
            EXPECT_TRUE(files.empty());
            EXPECT_GT(inMemory, 5000u);
        }
    }
}

namespace {
// Answers every request with the size of the body it carried.
void AnswerBodySizes(qel::TqelWebSocketHTTPServer& s)
{
    // One handler serves both events, so the answer does not depend on which of them a method is
    // sent to.
    const auto answer = [](qel::TqelWSConnection*, const qel::platform::http::Request& req,
                           qel::platform::http::Response& resp) { resp.SetText(std::to_string(req.Body.size())); };
    s.SetOnCommandGet(answer);
    s.SetOnCommandOther(answer);
}
} // namespace

TEST(HttpPipeline, OnEventLoopsBodiesStillArrivingHoldNoThread)
{
    Fixture f;
    f.OnLoops();
    AnswerBodySizes(f.S);
    f.S.SetActive(true);
    ASSERT_EQ(f.Fetch("/index.html"), "200 text/html");
    const std::size_t threads = qel::test::ProcessThreads();
    const std::size_t descriptors = qel::test::OpenDescriptors();
    // Half send a long body by its length, half a chunked one; each sends a first piece only.
    constexpr std::size_t kLong = 600000;
    // 1000 bytes are 3e8 in hexadecimal, the size line that the chunked clients send ahead of each
    // piece.
    const std::string piece(1000, 'b');
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<TestClient>(f.Port, false));
        const bool chunked = i % 2 == 1;
        clients.back()->Send("POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                             (chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n3e8\r\n") + piece + "\r\n"
                                      : "Content-Length: " + std::to_string(kLong) + "\r\n\r\n" + piece));
    }
    std::this_thread::sleep_for(300ms); // the heads have reached the server
    EXPECT_LT(qel::test::ThreadsSettledBelow(threads + 10), threads + 10) << "20 bodies under way";
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const bool chunked = i % 2 == 1;
        // The odd clients add a second chunk of 1000 and the empty last chunk, 2000 bytes in
        // total. The even ones send the missing 599000 to reach the announced 600000.
        clients[i]->Send(chunked ? "3e8\r\n" + piece + "\r\n0\r\n\r\n" : std::string(kLong - piece.size(), 'b'));
    }
    // Reading is a loop of its own, so all the bodies are sent before the first answer is awaited.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto got = clients[i]->Read(10000ms);
        EXPECT_TRUE(got.Closed);
        EXPECT_TRUE(got.Data.starts_with("HTTP/1.1 200 OK")) << got.Data;
        // The leading CR LF is the end of the headers, so the number has to be the whole body; a
        // longer number that merely ends in 2000 would not pass.
        EXPECT_TRUE(got.Data.ends_with(i % 2 == 1 ? "\r\n2000" : "\r\n" + std::to_string(kLong))) << got.Data;
    }
    clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return qel::test::OpenDescriptors() <= descriptors; }))
        << qel::test::OpenDescriptors() << " descriptors, " << descriptors << " before";
}

TEST(HttpPipeline, ARequestExpectingContinueIsToldToSendItsBody)
{
    Fixture f;
    AnswerBodySizes(f.S);
    f.S.SetActive(true);
    struct Case {
        std::string Version;
        std::size_t Length;
        bool Told;
    };
    // An HTTP/1.0 client does not know interim answers, so it must not get one even though it sent
    // the Expect header. The short and the long body are both told to continue.
    for (const Case& c : {Case{"1.1", 300000, true}, Case{"1.1", 10, true}, Case{"1.0", 10, false}}) {
        TestClient client(f.Port, false);
        client.Send("POST /up HTTP/" + c.Version + "\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
                    "Content-Length: " + std::to_string(c.Length) + "\r\n\r\n");
        // Where no interim answer is due, the test can only wait a while and see that nothing
        // came, so that case gets a short limit of 500 ms.
        const std::string told = client.ReadUntilSeen("\r\n\r\n", c.Told ? 5000ms : 500ms);
        EXPECT_EQ(told, c.Told ? "HTTP/1.1 100 Continue\r\n\r\n" : "") << c.Version << " " << c.Length;
        // The 1.0 client sends its body without being told and must still get its 200.
        client.Send(std::string(c.Length, 'b'));
        const auto got = client.Read(5000ms);
        EXPECT_TRUE(got.Closed && got.Data.starts_with("HTTP/1.1 200 OK") &&
                    got.Data.ends_with("\r\n" + std::to_string(c.Length)))
            << c.Version << " " << c.Length << ": " << got.Data;
    }
}

// A body whose end is not told by chunked alone is refused before it is read, and nothing behind
// it is taken for a request of its own (a proxy in front may have framed it otherwise).
TEST(HttpPipeline, TransferCodingsOtherThanChunkedAloneAreRefused)
{
    Fixture f;
    AnswerBodySizes(f.S);
    // Keep-alive is on, so a close after a refused request comes from the refusal itself and not
    // from the server's setting.
    f.S.SetKeepAlive(true);
    f.S.SetActive(true);
    const struct {
        const char* Coding;
        const char* Answer;
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK"},
        {"chunked, identity", "HTTP/1.1 400 Bad Request"},
        {"identity", "HTTP/1.1 400 Bad Request"},
        {"gzip, chunked", "HTTP/1.1 501 Not Implemented"},
    };
    for (const auto& c : cases) {
        TestClient client(f.Port, false);
        // The body is a complete chunked "hello" with a second request right behind it. If the
        // server went on reading after a refusal, that request would be answered too.
        client.Send(std::string("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + c.Coding +
                    "\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const auto got = client.Read(5000ms);
        // In the accepted case it is the second request that asks for the close.
        EXPECT_TRUE(got.Closed) << c.Coding;
        EXPECT_TRUE(got.Data.starts_with(c.Answer)) << c.Coding << ": " << got.Data;
        const bool served = std::string_view(c.Answer).ends_with("200 OK");
        // Searching from 1 skips the first status line, so a hit means a second answer. There must
        // be one exactly when the first request was accepted.
        EXPECT_EQ(got.Data.find("HTTP/1.1", 1) != std::string::npos, served)
            << c.Coding << ": the request behind it is served only after a body read whole: " << got.Data;
    }
}

// A body announced past its bound is refused before any of it is sent, and a client waiting for
// "100 Continue" is never told to send it.
TEST(HttpPipeline, ABodyAnnouncedPastTheBoundIsRefusedUnread)
{
    Fixture f;
    AnswerBodySizes(f.S);
    f.S.SetActive(true);
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
        TestClient client(f.Port, false);
        // 16777217 is 16 * 1024 * 1024 + 1, one byte past the limit. No body follows, so an answer
        // can come only if the server decides from the headers alone.
        client.Send(std::string("POST /up HTTP/1.1\r\nHost: x\r\n") + expect + "Content-Length: 16777217\r\n\r\n");
        const auto got = client.Read(5000ms);
        EXPECT_TRUE(got.Closed) << expect;
        // The answer has to begin with the 413 line, which also excludes a "100 Continue" sent
        // ahead of it.
        EXPECT_TRUE(got.Data.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << got.Data;
        EXPECT_TRUE(got.Data.ends_with("(16777217 bytes announced, limit 16777216)")) << got.Data;
    }
}
