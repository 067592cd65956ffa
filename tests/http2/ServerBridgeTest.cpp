// HTTP/2 requests through a real server on loopback (prior knowledge): what the application's
// handler sees of a request, the answers the pipeline gives, Close as GOAWAY and the events.
#include "SessionPeer.h"
#include "qelWebSocket_Server_API_SocketIO.h"
#include "support/HeldTarget.h"
#include "support/OpenDescriptors.h"
#include "support/RecordedServer.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// A client speaking HTTP/2 with prior knowledge over a plain socket.
class H2Client {
public:
    // With prior knowledge there is no upgrade: the fixed 24-octet preface goes out first and the
    // client's SETTINGS frame must follow it directly.
    explicit H2Client(std::uint16_t aPort) : FSocket(aPort, false)
    {
        const Bytes settings = Peer.Settings();
        FSocket.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + ToText(settings));
    }
    void Send(const Bytes& aFrames) { FSocket.Send(ToText(aFrames)); }
    // Frames as text until one contains aText (or 5 s pass); all lines read so far.
    std::vector<std::string> Until(const std::string& aText)
    {
        // The wait ends when the text is seen, the connection closes or the time is up, and it
        // does not tell which, so callers check with Seen afterwards. Lines are kept between
        // calls, so a text that arrived during an earlier wait is found at once.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!Seen(aText) && !Closed && std::chrono::steady_clock::now() < until) {
            // Short reads let the loop look at the deadline even when the server sends nothing.
            const auto r = FSocket.Read(20ms);
            const auto lines = Peer.Read(ToBytes(r.Data));
            Lines.insert(Lines.end(), lines.begin(), lines.end());
            // Set after the data of the same read has been parsed, so frames that arrive together
            // with the close are not lost.
            Closed = r.Closed;
        }
        return Lines;
    }
    bool Seen(const std::string& aText) const
    {
        // Matches part of a line, so "stream=1" would also match stream 11. The tests keep to low
        // stream numbers for this reason.
        return std::any_of(Lines.begin(), Lines.end(), [&](const auto& l) { return l.find(aText) != std::string::npos; });
    }
    SessionPeer Peer;
    std::vector<std::string> Lines;
    bool Closed = false;

private:
    TestClient FSocket;
};

class ServerBridge : public ::testing::Test {
protected:
    // Switches HTTP/2 on and installs a handler that records the request before it answers or
    // throws. The server is not started here, so a test can still change options or put its own
    // handler in place before calling Start.
    ServerBridge()
    {
        R.S.HTTP2Options().Enabled = true;
        R.S.SetOnCommandGet([this](TqelWSConnection* c, const platform::http::Request& aRequest,
                                   platform::http::Response& aResponse) {
            // Streams of one connection can be served at the same time, so the handler and the
            // test share the records under this lock.
            std::lock_guard l(Lock);
            Seen.push_back(aRequest);
            // Holding a shared pointer keeps the connection object alive for a test that uses it
            // after the handler has returned.
            Connection = c ? std::static_pointer_cast<TqelWSConnectionServer>(c->shared_from_this()) : nullptr;
            if (aRequest.Document == "/boom")
                throw std::runtime_error("handler failed");
            aResponse = platform::http::TextResponse(200, "seen " + aRequest.Document);
        });
    }
    void Start() { R.S.SetActive(true); }
    RecordedServer R;
    std::mutex Lock;
    std::vector<platform::http::Request> Seen;
    std::shared_ptr<TqelWSConnectionServer> Connection;
};

TEST_F(ServerBridge, TheHandlerSeesPathQueryCookiesHostAndFormParameters)
{
    Start();
    H2Client c(R.Port);
    auto get = SessionPeer::RequestFields("GET", "/a%20b?x=1&y=2");
    // Index 2 has to be the field that the server takes the host from, as g.Host is compared with
    // this value below.
    get[2].Value = "example.com:99";
    // HTTP/2 allows cookies to be split over several fields; both must end up in the request's
    // cookies.
    get.push_back({"cookie", "a=1"});
    get.push_back({"cookie", "b=2"});
    c.Send(c.Peer.Headers(1, get, true));
    auto post = SessionPeer::RequestFields("POST", "/f?b=2");
    post.push_back({"content-type", "application/x-www-form-urlencoded"});
    // The header block leaves the stream open and the DATA frame ends it, so the request is
    // complete only once the body is in.
    c.Send(Join({c.Peer.Headers(3, post, false), SessionPeer::Data(3, ToBytes("a=1"), true)}));
    // The two are served at once: either may finish first.
    c.Until("DATA stream=3");
    c.Until("DATA stream=1");
    ASSERT_TRUE(c.Seen("HEADERS stream=1 :status=200")) << ::testing::PrintToString(c.Lines);
    std::lock_guard l(Lock);
    ASSERT_EQ(Seen.size(), 2u);
    // The order of the records depends on which stream was served first, so GET is moved to the
    // front.
    if (Seen[0].Method != "GET")
        std::swap(Seen[0], Seen[1]);
    const auto& g = Seen[0];
    EXPECT_EQ(g.Method, "GET");
    // The path is decoded, with %20 as a space, and parted from the query, which stays as it was
    // sent.
    EXPECT_EQ(g.Document, "/a b");
    EXPECT_EQ(g.QueryParams, "x=1&y=2");
    EXPECT_EQ(g.Host, "example.com:99");
    EXPECT_EQ(g.Version(), "HTTP/2.0");
    ASSERT_NE(platform::http::FindValue(g.Params, "y"), nullptr);
    EXPECT_EQ(*platform::http::FindValue(g.Params, "y"), "2");
    ASSERT_NE(platform::http::FindValue(g.Cookies, "b"), nullptr);
    EXPECT_EQ(*platform::http::FindValue(g.Cookies, "a"), "1");
    const auto& p = Seen[1];
    EXPECT_EQ(p.Method, "POST");
    EXPECT_EQ(p.BodyText(), "a=1");
    // The parameters join both sources: a comes from the form body and b from the query.
    ASSERT_NE(platform::http::FindValue(p.Params, "a"), nullptr);
    ASSERT_NE(platform::http::FindValue(p.Params, "b"), nullptr);
}

TEST_F(ServerBridge, AFailingHandlerGives500AndAnUnansweredRequest404)
{
    Start();
    H2Client c(R.Port);
    c.Send(c.Peer.Get(1, "/boom"));
    // The fixture's handler receives GET and POST, but this DELETE is left without an answer and
    // the pipeline replies 404.
    c.Send(c.Peer.Headers(3, SessionPeer::RequestFields("DELETE", "/thing"), true));
    c.Until("HEADERS stream=3");
    c.Until("HEADERS stream=1");
    EXPECT_TRUE(c.Seen("HEADERS stream=1 :status=500")) << ::testing::PrintToString(c.Lines);
    EXPECT_TRUE(c.Seen("HEADERS stream=3 :status=404")) << ::testing::PrintToString(c.Lines);
    // Neither the exception nor the 404 may end the connection: a further stream on it must be
    // served.
    c.Send(c.Peer.Get(5, "/after"));
    c.Until("DATA stream=5");
    EXPECT_TRUE(c.Seen("HEADERS stream=5 :status=200")) << ::testing::PrintToString(c.Lines);
}

TEST_F(ServerBridge, CloseSendsGoAwayWithTheCloseCodesLowOctet)
{
    Start();
    H2Client c(R.Port);
    c.Send(c.Peer.Get(1, "/first"));
    // The DATA frame shows that the handler has run, so Connection is set by now.
    c.Until("DATA stream=1");
    std::shared_ptr<TqelWSConnectionServer> conn;
    {
        std::lock_guard l(Lock);
        conn = Connection;
    }
    ASSERT_NE(conn, nullptr);
    conn->Close(1000);
    c.Until("GOAWAY");
    // 1000 is 3E8 in hexadecimal and its low octet E8 is 232. The length of 8 is the last stream
    // number and the error code at 4 octets each, with no debug data behind them.
    EXPECT_TRUE(c.Seen("GOAWAY stream=0 length=8 last=1 code=232")) << ::testing::PrintToString(c.Lines);
    // No line contains this text, so the call reads on until the server closes the connection or 5
    // s pass.
    c.Until("never");
    EXPECT_TRUE(c.Closed);
}

TEST_F(ServerBridge, ConnectAndDisconnectEventsOnlyWhenAskedFor)
{
    std::atomic<int> disconnects{0};
    R.S.SetOnDisconnect([&](TqelWSConnection*, std::int32_t) { ++disconnects; });
    Start();
    {
        H2Client c(R.Port);
        c.Send(c.Peer.Get(1));
        c.Until("DATA stream=1");
    }
    // Here the wait has to run out: 300 ms without an event is the expected result. Leaving the
    // block above has closed the client, so a disconnect event would have had its cause.
    EXPECT_FALSE(WaitUntil([&] { return R.ConnectedCount() > 0 || disconnects > 0; }, 300ms));
    R.S.SetActive(false);
    R.S.HTTP2Options().Events.OnConnect = true;
    R.S.HTTP2Options().Events.OnDisconnect = true;
    Start();
    {
        H2Client c(R.Port);
        c.Send(c.Peer.Get(1));
        c.Until("DATA stream=1");
    }
    // Both counts were still 0 after the first run, so exactly 1 each belongs to the second
    // client.
    EXPECT_TRUE(WaitUntil([&] { return R.ConnectedCount() == 1 && disconnects == 1; }));
}

TEST_F(ServerBridge, BasicCredentialsAreAskedForAndChecked)
{
    auto& auth = R.S.Authentication();
    auth.Enabled = true;
    auth.Basic.Enabled = true;
    // Users are listed as name=password, while the header carries name:password in Base64.
    auth.AuthUsers = {"ann=secret"};
    Start();
    H2Client c(R.Port);
    // The request without credentials is refused on its own stream, and the next one on the same
    // connection still gets through with its header.
    c.Send(c.Peer.Get(1, "/private"));
    auto fields = SessionPeer::RequestFields("GET", "/private");
    fields.push_back({"authorization", "Basic YW5uOnNlY3JldA=="}); // ann:secret
    c.Send(c.Peer.Headers(3, fields, true));
    c.Until("DATA stream=3");
    c.Until("HEADERS stream=1");
    EXPECT_TRUE(c.Seen("HEADERS stream=1 :status=401")) << ::testing::PrintToString(c.Lines);
    EXPECT_TRUE(c.Seen("www-authenticate=Basic realm=")) << ::testing::PrintToString(c.Lines);
    EXPECT_TRUE(c.Seen("HEADERS stream=3 :status=200")) << ::testing::PrintToString(c.Lines);
}

TEST_F(ServerBridge, OnEventLoopsIdleConnectionsHoldNoThreadAndABlockedRequestHoldsUpNoOther)
{
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool open = false;
    R.S.SetOnCommandGet([&](TqelWSConnection*, const platform::http::Request& aRequest, platform::http::Response& aResponse) {
        if (aRequest.Document == "/wait") {
            std::unique_lock l(gateLock);
            // The limit of 10 s frees the thread even if the test ends early without opening the
            // gate. It is longer than the 5 s of Until, so the request stays blocked while the
            // other streams are checked.
            gateChanged.wait_for(l, 10s, [&] { return open; });
        }
        aResponse = platform::http::TextResponse(200, "seen " + aRequest.Document);
    });
    R.S.IOHandlerOptions().IOHandlerType = iohIOCP;
    Start();
    {
        H2Client warm(R.Port); // the work threads are made once
        warm.Send(warm.Peer.Get(1, "/warm"));
        warm.Until("DATA stream=1");
        ASSERT_TRUE(warm.Seen("DATA stream=1"));
    }
    const std::size_t threads = ProcessThreads();
    const std::size_t descriptors = OpenDescriptors();
    std::vector<std::unique_ptr<H2Client>> idle;
    for (int i = 0; i < 30; ++i) {
        idle.push_back(std::make_unique<H2Client>(R.Port));
        idle.back()->Send(idle.back()->Peer.Get(1, "/once"));
        idle.back()->Until("DATA stream=1");
        ASSERT_TRUE(idle.back()->Seen("HEADERS stream=1 :status=200")) << i;
    }
    // The margin of 10 lies well below the 30 connections, so one thread for each of them would
    // fail here.
    EXPECT_LT(ThreadsSettledBelow(threads + 10), threads + 10) << "30 idle HTTP/2 connections";

    {
        H2Client blocked(R.Port);
        blocked.Send(blocked.Peer.Get(1, "/wait"));
        blocked.Send(blocked.Peer.Get(3, "/beside"));
        blocked.Until("DATA stream=3");
        EXPECT_TRUE(blocked.Seen("HEADERS stream=3 :status=200")) << "the neighbour stream is answered";
        // The space after the number keeps other stream numbers that start with 1 from matching.
        EXPECT_FALSE(blocked.Seen("stream=1 ")) << ::testing::PrintToString(blocked.Lines);
        idle[0]->Send(idle[0]->Peer.Get(3, "/other"));
        idle[0]->Until("DATA stream=3");
        EXPECT_TRUE(idle[0]->Seen("HEADERS stream=3 :status=200")) << "another connection is answered";
        {
            // The flag changes under the lock, so the handler cannot miss the notification between
            // testing the flag and going to sleep.
            std::lock_guard l(gateLock);
            open = true;
        }
        gateChanged.notify_all();
        blocked.Until("DATA stream=1");
        EXPECT_TRUE(blocked.Seen("HEADERS stream=1 :status=200")) << ::testing::PrintToString(blocked.Lines);
    }
    idle.clear();
    // The blocked client is already gone and clear closes the idle ones, so the count must come
    // back to what it was before them.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptors; }))
        << OpenDescriptors() << " descriptors, " << descriptors << " before";
}

TEST_F(ServerBridge, OnEventLoopsHeldPollsWaitWithoutAThreadUntilTheirSessionSends)
{
    TqelWSServer_API_SocketIO api;
    R.S.SetNotifyEvents(neNoSync);
    R.S.IOHandlerOptions().IOHandlerType = iohIOCP;
    api.SetServer(&R.S);
    Start();
    const auto body = [](H2Client& c, std::uint32_t aStream) {
        const auto& b = c.Peer.Received[aStream];
        return std::string(b.begin(), b.end());
    };
    const auto target = [](const std::string& aSid) { return "/socket.io/?EIO=3&transport=polling&sid=" + aSid; };
    std::vector<std::unique_ptr<H2Client>> clients;
    std::vector<TqelSocketIOSessionPtr> sessions;
    std::size_t threads = 0;
    for (int i = 0; i < 20; ++i) {
        auto& c = *clients.emplace_back(std::make_unique<H2Client>(R.Port));
        c.Send(c.Peer.Get(1, "/socket.io/?EIO=3&transport=polling&t=1"));
        c.Until("DATA stream=1");
        const std::string handshake = body(c, 1);
        const auto at = handshake.find("\"sid\":\"");
        ASSERT_NE(at, std::string::npos) << handshake;
        // The searched text is 7 characters long, so the session id starts at + 7; 20 characters
        // are taken as the id.
        sessions.push_back(api.FindSession(handshake.substr(at + 7, 20)));
        ASSERT_NE(sessions.back(), nullptr);
        c.Send(c.Peer.Get(3, target(sessions.back()->Sid())));
        // The session has nothing to send, so the poll stays open. Waiting for it here makes sure
        // that it is held before the threads are counted.
        ASSERT_TRUE(WaitUntil([&] { return sessions.back()->PollsWaiting() == 1; })) << i;
        if (i == 0)
            threads = ProcessThreads(); // the work threads are made by now
    }
    // The count was taken with one poll held. A thread for each of the other 19 would go past the
    // margin of 10.
    EXPECT_LT(ThreadsSettledBelow(threads + 10), threads + 10) << "20 held polls over HTTP/2";
    // A poll whose stream the client resets is let go.
    clients[0]->Send(SessionPeer::Reset(3));
    EXPECT_TRUE(WaitUntil([&] { return sessions[0]->PollsWaiting() == 0; }));
    // Each session's packet answers its poll; the connection goes on.
    for (std::size_t i = 1; i < sessions.size(); ++i) {
        // In Socket.IO 42 marks a message that carries an event. The loop starts at 1 because the
        // poll of session 0 has been reset.
        sessions[i]->Send("42[\"late\"]");
        clients[i]->Until("DATA stream=3");
        EXPECT_TRUE(clients[i]->Seen("HEADERS stream=3 :status=200")) << ::testing::PrintToString(clients[i]->Lines);
        EXPECT_NE(body(*clients[i], 3).find("42[\"late\"]"), std::string::npos) << body(*clients[i], 3);
    }
    // A client that goes while its poll is held leaves none behind.
    clients[1]->Send(clients[1]->Peer.Get(5, target(sessions[1]->Sid())));
    ASSERT_TRUE(WaitUntil([&] { return sessions[1]->PollsWaiting() == 1; }));
    // Destroying the client closes its socket without resetting the stream first, so the server
    // has to let the poll go because of the lost connection.
    clients[1].reset();
    EXPECT_TRUE(WaitUntil([&] { return sessions[1]->PollsWaiting() == 0; }));
    R.S.SetActive(false);
    // api is local and is destroyed before the fixture's server, so the two are separated here,
    // after the server has stopped.
    api.SetServer(nullptr);
}

TEST_F(ServerBridge, OnEventLoopsForwardedStreamsAreAnsweredAsTheirTargetAnswersAndAResetOneIsGivenUp)
{
    HeldTarget target;
    std::atomic<int> after{0};
    R.S.IOHandlerOptions().IOHandlerType = iohIOCP;
    R.S.SetOnBeforeForwardHTTP([&](TqelWSConnection*, const platform::http::Request&, TqelWSServerForwardHTTP& aForward) {
        aForward.Enabled = true;
        aForward.URL = target.Url();
    });
    R.S.SetOnAfterForwardHTTP([&](TqelWSConnection*, const platform::http::Request& aRequest,
                                  const platform::http::Response& aResponse, std::exception_ptr aError) {
        // A correct end of the kept request adds 1 and any other call adds 100. The final value of
        // 1 therefore shows one good call and none for the reset stream, which would have made it
        // 101.
        after += (aRequest.Document == "/api/kept" && aResponse.Code == 200 && !aError) ? 1 : 100;
    });
    Start();
    H2Client c(R.Port);
    c.Send(c.Peer.Get(1, "/api/kept"));
    c.Send(c.Peer.Get(3, "/api/reset"));
    // Both requests must have reached the target before the reset, or there would be no running
    // forward to give up.
    ASSERT_TRUE(WaitUntil([&] { return target.Requests() == 2; })) << target.Requests();
    // The stream the client resets gives up its forward; the other's answer comes when the target's does.
    c.Send(SessionPeer::Reset(3));
    EXPECT_TRUE(WaitUntil([&] { return target.Closed() == 1; })) << target.Closed();
    // The target has not answered yet, so nothing may have been sent on the kept stream.
    EXPECT_FALSE(c.Seen("stream=1"));
    target.AnswerAll();
    c.Until("DATA stream=1");
    EXPECT_TRUE(c.Seen("HEADERS stream=1 :status=200")) << ::testing::PrintToString(c.Lines);
    const auto& body = c.Peer.Received[1];
    EXPECT_EQ(std::string(body.begin(), body.end()), "held");
    EXPECT_EQ(after, 1);
}

} // namespace
} // namespace qel::test
