// HTTP/2 on the server: the connection's serving loop (octets in, frames out, requests handed to
// workers), the request bridge to the same pipeline HTTP/1.1 uses, and server push.
#include "qelWebSocket_Server.h"

#include "platform/core/TextMatch.h"
#include "platform/http/Cookies.h"
#include "platform/http/ResponseWriter.h"

#include <algorithm>
#include <filesystem>

namespace qel {

using platform::core::MatchesMask;
using platform::net::ConnectionPtr;
namespace http = platform::http;

namespace {

// The client preface that opens an HTTP/2 connection is 24 octets long. BeginHTTP2 drops that many
// from the front of the input, so the session's first read starts at a frame.
constexpr std::size_t kPrefaceLength = 24;
// Requests of one connection served at once; the rest wait in a queue of kHTTP2QueuedRequests.
constexpr std::size_t kHTTP2Workers = 32;
// Both serving modes use this queue size, and HTTP2SessionOptions passes the same number to the
// session as MaxActiveStreams. Change the two uses together.
constexpr std::size_t kHTTP2QueuedRequests = 256;
// Response DATA is produced only while less than this waits to be sent.
constexpr std::size_t kHTTP2Room = 256 * 1024;
// A connection with no stream open that hears nothing for this long is closed.
constexpr std::chrono::milliseconds kHTTP2IdleTimeOut{120000};
// On a loop: read, dispatch and send turns of one pass at most.
constexpr std::size_t kHTTP2TurnsPerPass = 16;

// A whole answer made of headers alone, sent with a null body: 503 when no worker can take a
// request, 200 after an XHR post. The pseudo-field :status stands first because HTTP/2 wants
// pseudo-fields ahead of the regular ones.
TqelHTTP2HeaderList StatusOnly(std::int32_t aStatus)
{
    return {{":status", std::to_string(aStatus)}, {"server", std::string(ServerSoftware)}};
}

// The comparison is exact, so the name must already be in lower case. DoHTTP2SendResponse runs
// Lower first; "Connection" passed as it stands would not be found.
bool IsConnectionSpecific(const std::string& aLowerName)
{
    return std::find(std::begin(kH2ConnectionHeaders), std::end(kH2ConnectionHeaders), aLowerName) !=
           std::end(kH2ConnectionHeaders);
}

std::string Lower(std::string aText)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(aText.begin(), aText.end(), aText.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return aText;
}

bool StatusHasBody(std::int32_t aCode)
{
    return aCode >= 200 && aCode != 204 && aCode != 304;
}

} // namespace

// ---- The serving loop -------------------------------------------------------------------------

TqelHTTP2_SessionOptions TqelWSHTTPServer::HTTP2SessionOptions() const
{
    const auto& s = HTTP2Options().Settings;
    TqelHTTP2_SessionOptions options;
    options.Settings.EnablePush = s.EnablePush;
    options.Settings.HeaderTableSize = s.HeaderTableSize;
    options.Settings.InitialWindowSize = s.InitialWindowSize;
    options.Settings.MaxConcurrentStreams = s.MaxConcurrentStreams;
    options.Settings.MaxFrameSize = s.MaxFrameSize;
    options.Settings.MaxHeaderListSize = s.MaxHeaderListSize;
    options.Settings.EnableConnectProtocol = s.EnableConnectProtocol;
    options.MaxActiveStreams = static_cast<std::uint32_t>(kHTTP2QueuedRequests);
    // The limit for a request body is asked for from the headers alone, so only the method,
    // document and query parameters are filled in before APIBodyLimit; the split-off host is not
    // used. The lambda holds this, so the server must outlive the session that keeps it.
    options.BodyLimitFor = [this](const TqelHTTP2HeaderList& aHeaders) {
        TqelHTTPRequest head;
        head.Method = HeaderValue(aHeaders, ":method");
        std::string host;
        http::SplitTarget(HeaderValue(aHeaders, ":path"), head.Document, head.QueryParams, host);
        return APIBodyLimit(head);
    };
    return options;
}

void TqelWSHTTPServer::BeginHTTP2(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    aConnection->SetTransport(trpHTTP2);
    aConnection->SetAltSvc({}); // advertised on HTTP/1.1 answers only
    aConnection->HeadersRequest().clear();
    auto& input = aContext->InputBuffer();
    // The min keeps the erase inside the buffer. With 60 octets buffered, 24 go and the 36 left
    // are frames for the first DoHTTP2Read, so nothing that arrived along with the preface is
    // lost.
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), kPrefaceLength)));
    // The session gets a factory for post streams. It hands DoCreatePostStream a request head that
    // holds just the content type and the length, so an override cannot rely on the path or other
    // fields here.
    aConnection->DoHTTP2Start(HTTP2SessionOptions(), [this](const TqelHTTP2HeaderList& aHeaders) {
        http::Request head;
        head.Headers.Add("Content-Type", HeaderValue(aHeaders, "content-type"));
        head.ContentLength = HeaderContentLength(aHeaders);
        return DoCreatePostStream(head);
    });
    if (HTTP2Options().Events.OnConnect)
        RouteConnect(aConnection);
}

// Chooses between the two serving modes. Without loops the call blocks in ServeHTTP2OnThread until
// the connection has ended; with loops it only prepares the job queue and returns, and
// DoHTTP2OnLoop does the serving pass by pass.
void TqelWSHTTPServer::DoStartHTTP2(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    BeginHTTP2(aConnection, aContext);
    if (!ServedByLoops()) {
        ServeHTTP2OnThread(aConnection, aContext);
        return;
    }
    // From here a loop serves the connection (ReadyForLoop sees the jobs); requests run on the
    // threads kept for handed-over work.
    aConnection->FHTTP2Heard = std::chrono::steady_clock::now();
    aConnection->FHTTP2Jobs = platform::core::BoundedJobs::Create(
        [server = &EmbeddedServer()](std::function<void()> aWork) { return server->RunOnThread(std::move(aWork)); },
        kHTTP2Workers, kHTTP2QueuedRequests);
}

// Serves the connection from start to end on the calling thread, while requests run in a pool that
// lives in this frame. That is why submit and end may capture the pool by reference: it outlasts
// every use of them.
void TqelWSHTTPServer::ServeHTTP2OnThread(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    platform::core::WorkerPool workers(kHTTP2Workers, kHTTP2QueuedRequests);
    const HTTP2Submit submit = [&workers](std::function<void()> aJob) { return workers.Submit(std::move(aJob)); };
    // Runs on both ways out, the normal end and an exception. The disconnect event comes after
    // Stop, so no request of this connection is still running when the application hears of it.
    const auto end = [&] {
        // Held polls see the connection gone and return; then the workers are joined.
        aConnection->SetDisconnected(true);
        workers.Stop();
        if (HTTP2Options().Events.OnDisconnect && !IsDestroying())
            RouteDisconnect(aConnection);
    };
    auto& input = aContext->InputBuffer();
    // One wait reads at most this much: the configured read buffer size, but not less than 64 KiB.
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(64 * 1024, MaxReadBufferSize()));
    auto heard = std::chrono::steady_clock::now();
    try {
        for (;;) {
            if (!input.empty()) {
                aConnection->DoHTTP2Read(input);
                input.clear();
                heard = std::chrono::steady_clock::now();
            }
            DispatchHTTP2Requests(aConnection, submit);
            const std::size_t queued = aContext->QueuedBytes();
            // The room is what the 256 KiB limit leaves over: with 100 KiB queued, 156 KiB may be
            // produced. The comparison comes first because the sizes are unsigned, and a
            // subtraction with more queued than the limit would wrap to a huge value.
            aConnection->DoHTTP2Send(queued < kHTTP2Room ? kHTTP2Room - queued : 0);
            if (aConnection->HTTP2Ended())
                break;
            if (aConnection->HTTP2HasSendable()) {
                // Held back by room: on as soon as half of what waits has gone.
                aContext->CheckForData(kHTTP2IdleTimeOut, cap, kHTTP2Room / 2);
                continue;
            }
            // The wait lasts at most a second, so the idle test comes round even on a silent
            // connection. It needs all four conditions: an open stream keeps the connection
            // however long its answer takes. After the GOAWAY the loop goes on, so that the next
            // DoHTTP2Send can carry it.
            if (!aContext->CheckForData(std::chrono::milliseconds(1000), cap) && input.empty() &&
                aConnection->HTTP2ActiveStreams() == 0 && std::chrono::steady_clock::now() - heard > kHTTP2IdleTimeOut)
                aConnection->DoHTTP2GoAway(h2erNO_ERROR);
        }
    } catch (...) {
        end();
        throw;
    }
    end();
    // Reached on the normal end only; after an exception the rethrow leaves the release to the
    // caller.
    ReleaseHTTP2(aConnection, aContext);
}

// One pass over a connection served by a loop: read what came, finish parked answers, then
// dispatch and send in turns. It must not wait for anything, since other connections share the
// loop, so each reason to come back is left with the context through ServeAgainAt or a wake.
void TqelWSHTTPServer::DoHTTP2OnLoop(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    // A copy of the pointer, because DoEndHTTP2OnLoop sets the member to null while submit still
    // refers to the queue.
    const auto jobs = aConnection->FHTTP2Jobs;
    const auto now = std::chrono::steady_clock::now();
    auto& input = aContext->InputBuffer();
    if (!input.empty()) {
        aConnection->DoHTTP2Read(input);
        input.clear();
        aConnection->FHTTP2Heard = now;
    }
    // Comes before the sending turns, so that answers which are ready now leave in this same pass.
    AnswerParkedStreams(aConnection, aContext, now);
    const HTTP2Submit submit = [&jobs](std::function<void()> aJob) { return jobs->Submit(std::move(aJob)); };
    // Turns go on while the socket takes what they make, a bounded number per pass so that the
    // loop's other connections are not held up by a long answer.
    for (std::size_t turn = 1;; ++turn) {
        DispatchHTTP2Requests(aConnection, submit);
        const std::size_t queued = aContext->QueuedBytes();
        aConnection->DoHTTP2Send(queued < kHTTP2Room ? kHTTP2Room - queued : 0);
        if (aConnection->HTTP2Ended()) {
            DoEndHTTP2OnLoop(aConnection);
            ReleaseHTTP2(aConnection, aContext);
            return;
        }
        // Nothing held back, or the socket is full: the loop comes back when it has drained.
        if (!aConnection->HTTP2HasSendable() || aContext->FlushReady())
            break;
        // Sixteen turns of at most 256 KiB make up to 4 MiB of room in one pass. If there is still
        // more to send and the socket is taking it, another pass is asked for at once and the
        // other connections get their share in between.
        if (turn == kHTTP2TurnsPerPass) {
            aContext->ServeAgainAt(now);
            break;
        }
    }
    // Idle time counts only while no stream is open. A slow or parked request therefore keeps its
    // connection, even when the peer has been silent for more than two minutes.
    if (aConnection->HTTP2ActiveStreams() != 0)
        return;
    const auto idleEnd = aConnection->FHTTP2Heard + kHTTP2IdleTimeOut;
    if (now >= idleEnd)
        aConnection->DoHTTP2GoAway(h2erNO_ERROR); // its wake brings the pass that sends it
    else
        aContext->ServeAgainAt(idleEnd);
}

// Works in three steps: copy the list under the lock, try each answer without it, then take the
// finished ones out under the lock again. Workers can park new streams meanwhile, and these stay
// in the list because only entries noted in done are removed.
void TqelWSHTTPServer::AnswerParkedStreams(const TqelWSConnectionServerPtr& aConnection,
                                           const ConnectionPtr& aContext, std::chrono::steady_clock::time_point aNow)
{
    std::vector<std::shared_ptr<TqelWSParkedStream>> parked;
    {
        std::lock_guard l(aConnection->FHTTP2ParkedLock);
        if (aConnection->FHTTP2Parked.empty())
            return;
        parked = aConnection->FHTTP2Parked;
    }
    std::vector<std::shared_ptr<TqelWSParkedStream>> done;
    for (const auto& p : parked) {
        if (!aConnection->HTTP2StreamLive(p->Stream.StreamIdentifier)) {
            done.push_back(p); // reset by the peer: nobody takes the answer
            continue;
        }
        // The last argument says whether the deadline has passed, so that a wait can be brought to
        // its end. An answer still open asks for a pass at its deadline, which covers the case
        // that no wake comes before then.
        if (!TryLaterAnswer(aConnection, *p->Later, p->Response, aNow >= p->Later->Until)) {
            aContext->ServeAgainAt(p->Later->Until);
            continue;
        }
        done.push_back(p);
        // The response is moved out of the shared entry, which is why the entry goes into done:
        // trying it again would send an emptied answer.
        DoHTTP2SendResponse(aConnection, p->Stream, p->Request, std::move(p->Response));
    }
    std::lock_guard l(aConnection->FHTTP2ParkedLock);
    std::erase_if(aConnection->FHTTP2Parked,
                  [&](const auto& p) { return std::find(done.begin(), done.end(), p) != done.end(); });
}

void TqelWSHTTPServer::DoEndHTTP2OnLoop(const TqelWSConnectionServerPtr& aConnection)
{
    // Taking the pointer out makes a second call do nothing, so the disconnect event cannot be
    // raised twice from here.
    const auto jobs = std::exchange(aConnection->FHTTP2Jobs, nullptr);
    if (!jobs)
        return;
    // Held polls see the connection gone and return; the disconnect event follows the last
    // running request, without the loop waiting for it. Marked before the parked answers go, so
    // a request still running parks none after them.
    aConnection->SetDisconnected(true);
    {
        std::lock_guard l(aConnection->FHTTP2ParkedLock);
        aConnection->FHTTP2Parked.clear(); // held answers nobody will take
    }
    // The callback holds its own reference to the connection, which keeps it alive until the last
    // running request has finished, even though ReleaseHTTP2 follows straight after this call.
    jobs->Stop([this, aConnection] {
        if (HTTP2Options().Events.OnDisconnect && !IsDestroying())
            RouteDisconnect(aConnection);
    });
}

// Last step in both modes. Only a GOAWAY with a message and a code other than NO_ERROR is
// reported, so an idle close stays silent. The error is raised before the release, while the
// connection is still in place.
void TqelWSHTTPServer::ReleaseHTTP2(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    const auto error = aConnection->HTTP2LastError();
    if (error.ErrorResponse == h2errGO_AWAY && !error.Message.empty() && error.ErrorCode != h2erNO_ERROR)
        DoError(aConnection, error.Message);
    DoReleaseConnection(aConnection, aContext);
}

void TqelWSHTTPServer::DispatchHTTP2Requests(const TqelWSConnectionServerPtr& aConnection,
                                             const HTTP2Submit& aSubmit)
{
    for (auto& request : aConnection->DoHTTP2TakeRequests()) {
        if (DoHTTP2QuickDocument(aConnection, request))
            continue;
        // Copied before the request is moved into the job, because a refused job still needs the
        // stream number for its 503.
        const std::uint32_t stream = request.StreamIdentifier;
        // The job is mutable because DoHTTP2Request moves the body out of the request it holds.
        auto job = [this, aConnection, request = std::move(request)]() mutable { DoHTTP2Request(aConnection, request); };
        if (!aSubmit(std::move(job)))
            aConnection->DoHTTP2WriteResponse(stream, StatusOnly(503), nullptr);
    }
}

// A GET of a document-root file, where no forwarding, credentials, API or sessions come first,
// reaches no application code: it is answered here on the connection's thread, without a
// worker's two thread switches, exactly as the pipeline would answer it. False when the request
// needs the pipeline.
bool TqelWSHTTPServer::DoHTTP2QuickDocument(const TqelWSConnectionServerPtr& aConnection,
                                            const TqelHTTP2_CompletedRequest& aRequest)
{
    http::Request request;
    request.RawMethod = HeaderValue(aRequest.Headers, ":method");
    // Each test names something that would send the request through the pipeline: a body, a
    // forwarding hook, an API, authentication or sessions. A new feature that must see requests
    // before files are served needs a test here too, or GET and HEAD requests for files will pass
    // it by.
    if ((request.RawMethod != "GET" && request.RawMethod != "HEAD") || !aRequest.Body.empty() ||
        aRequest.PostStream || FOnBeforeForwardHTTP || API() != nullptr || Authentication().Enabled ||
        FSessionState)
        return false;
    const std::string root = DocumentRoot();
    if (root.empty())
        return false;
    const std::string path = HeaderValue(aRequest.Headers, ":path");
    std::string host;
    http::SplitTarget(path, request.Document, request.QueryParams, host);
    if (request.RawMethod == "GET" &&
        DoBuiltInDocuments(aConnection, "GET " + path + " HTTP/2", aRequest.StreamIdentifier, false))
        return true;
    http::Response response;
    // Nothing has been written for the stream up to here, so returning false leaves the request
    // whole for a worker.
    if (!DoDocumentRoot(request, response))
        return false;
    // Set only now because DoHTTP2SendResponse needs it, as the authority for pushed links.
    request.Host = HeaderValue(aRequest.Headers, ":authority");
    DoHTTP2SendResponse(aConnection, aRequest, request, std::move(response));
    return true;
}

// ---- The request bridge -----------------------------------------------------------------------

http::Request TqelWSHTTPServer::DoHTTP2BuildRequest(const TqelWSConnectionServerPtr& aConnection,
                                                    TqelHTTP2_CompletedRequest& aRequest) const
{
    http::Request r;
    r.RawMethod = HeaderValue(aRequest.Headers, ":method");
    r.Target = HeaderValue(aRequest.Headers, ":path");
    r.VersionMajor = 2;
    r.VersionMinor = 0;
    std::string cookies;
    for (const auto& field : aRequest.Headers) {
        // Pseudo-fields such as :method are read by name and must not show up as ordinary headers.
        if (field.Name.starts_with(':'))
            continue;
        if (field.Name == "cookie") // a client may split cookies over fields (RFC 7540 section 8.1.2.5)
            cookies += (cookies.empty() ? "" : "; ") + field.Value;
        else
            r.Headers.Add(field.Name, field.Value);
    }
    // Joined into one field: cookie fields "a=1" and "b=2" become "a=1; b=2".
    if (!cookies.empty())
        r.Headers.Add("cookie", cookies);
    // HTTP/2 clients name the host in :authority. It is added as a host header before FillFromHead
    // runs, so code written for HTTP/1.1 finds it; a Host field the client sent itself wins.
    const std::string authority = HeaderValue(aRequest.Headers, ":authority");
    if (!authority.empty() && r.Headers.Value("Host").empty())
        r.Headers.Add("host", authority);
    http::FillFromHead(r, true, ParseParams());
    const std::string length = HeaderValue(aRequest.Headers, "content-length");
    // -1 stands for no content-length field at all, which differs from a stated length of 0.
    r.ContentLength = length.empty() ? -1 : HeaderContentLength(aRequest.Headers);
    r.Body = std::move(aRequest.Body);
    r.PostStream = aRequest.PostStream;
    if (ParseParams())
        http::AddFormParams(r);
    r.KeepAlive = true;
    r.RemoteIP = aConnection->IP();
    r.RemotePort = static_cast<std::uint16_t>(aConnection->Port());
    return r;
}

// Runs on a worker thread. It ends in one of several ways: a built-in document, the bare 200 for
// an XHR post, a parked stream, or a response sent at the end. An exception becomes a response as
// well, so the stream does not stay open without an answer.
void TqelWSHTTPServer::DoHTTP2Request(const TqelWSConnectionServerPtr& aConnection,
                                      TqelHTTP2_CompletedRequest& aRequest)
{
    const std::uint32_t stream = aRequest.StreamIdentifier;
    if (!aConnection->HTTP2StreamLive(stream))
        return; // reset while it waited
    const std::string method = HeaderValue(aRequest.Headers, ":method");
    const std::string path = HeaderValue(aRequest.Headers, ":path");
    http::Request request;
    http::Response response;
    try {
        if (method == "GET" && DoBuiltInDocuments(aConnection, "GET " + path + " HTTP/2", stream, false))
            return;
        request = DoHTTP2BuildRequest(aConnection, aRequest);
        if (DoHTTP2XHRPost(aConnection, request)) {
            aConnection->DoHTTP2WriteResponse(stream, StatusOnly(200), nullptr);
            return;
        }
        std::shared_ptr<TqelHTTPAnswerLater> later;
        // A held answer can be taken over only where a loop will finish it later. In the other
        // mode a null pointer is passed, and the response that comes back is sent from here.
        response = DoServeRequest(aConnection, request, ServedByLoops() ? &later : nullptr);
        if (later) {
            ParkHTTP2Stream(aConnection, aRequest, std::move(request), std::move(response), std::move(later));
            return;
        }
    } catch (const std::exception& e) {
        // If building the request threw, request is still empty, so DoHTTP2SendResponse treats it
        // as neither GET nor HEAD and promises no pushes.
        response = http::ExceptionResponse(e);
    }
    DoHTTP2SendResponse(aConnection, aRequest, request, std::move(response));
}

// Hands a held answer to the loop and frees the worker. AnswerParkedStreams later finishes and
// sends it on the loop's thread.
void TqelWSHTTPServer::ParkHTTP2Stream(const TqelWSConnectionServerPtr& aConnection,
                                       const TqelHTTP2_CompletedRequest& aRequest, http::Request aHTTPRequest,
                                       http::Response aResponse, std::shared_ptr<TqelHTTPAnswerLater> aLater)
{
    const auto context = aConnection->TCPConnection();
    if (!context)
        return;
    const auto wake = WakerOf(context);
    aLater->Start(wake);
    TqelWSParkedStream parked{std::move(aLater), {}, std::move(aHTTPRequest), std::move(aResponse)};
    // Only the stream numbers are kept from the completed request, since sending the response
    // needs nothing else of it; the HTTP request travels separately.
    parked.Stream.StreamIdentifier = aRequest.StreamIdentifier;
    parked.Stream.StreamIdentifierRequest = aRequest.StreamIdentifierRequest;
    parked.Stream.StreamIdentifierPush = aRequest.StreamIdentifierPush;
    {
        std::lock_guard l(aConnection->FHTTP2ParkedLock);
        // Checked under the lock that DoEndHTTP2OnLoop takes to clear the list, after it has set
        // the flag. Either this sees the flag, or the entry is already in the list and is cleared
        // there; none is left behind.
        if (aConnection->Disconnected())
            return; // ended while this request ran: nobody takes the answer
        aConnection->FHTTP2Parked.push_back(std::make_shared<TqelWSParkedStream>(std::move(parked)));
    }
    // The wait may have ended between Start and the push, when its own wake found no entry yet.
    // This second wake makes the loop look again.
    wake(); // the loop learns when the wait ends
}

bool TqelWSHTTPServer::DoHTTP2XHRPost(const TqelWSConnectionServerPtr&, const http::Request& aRequest)
{
    // A target such as "/app/qel/xhr/7" matches. Only the body is delivered here; the caller
    // writes the 200.
    if (aRequest.RawMethod != "POST" || !MatchesMask(aRequest.Target, "*/qel/xhr/*"))
        return false;
    DeliverXHRBody(aRequest);
    return true;
}

void TqelWSHTTPServer::DoHTTP2SendResponse(const TqelWSConnectionServerPtr& aConnection,
                                           const TqelHTTP2_CompletedRequest& aRequest,
                                           const http::Request& aHTTPRequest, http::Response aResponse)
{
    std::unique_ptr<TqelHTTP2_ResponseBody> body;
    // Read before the body is moved into the response body below, which would leave the string
    // empty. For a file it is replaced by the file's length.
    std::uint64_t length = aResponse.Body.size();
    if (StatusHasBody(aResponse.Code)) {
        // An already opened file comes first, then a file name, then the body in memory; only one
        // source is used.
        if (aResponse.BodyFileOpened) {
            body = std::make_unique<TqelHTTP2_ResponseBody>(std::move(aResponse.BodyFileOpened));
            length = body->Length();
        } else if (!aResponse.BodyFile.empty()) {
            body = std::make_unique<TqelHTTP2_ResponseBody>(aResponse.BodyFile);
            length = body->Length();
        } else if (!aResponse.Body.empty()) {
            body = std::make_unique<TqelHTTP2_ResponseBody>(std::move(aResponse.Body));
        }
    }
    // Only the body is dropped. The length stays, so a HEAD answer carries the same length a GET
    // would.
    if (aHTTPRequest.RawMethod == "HEAD")
        body.reset();
    http::WriterOptions options;
    options.ServerName = std::string(ServerSoftware);
    TqelHTTP2HeaderList fields = {{":status", std::to_string(aResponse.Code)}};
    for (const auto& f : http::ResponseFields(aResponse, length, options)) {
        std::string name = Lower(f.Name);
        if (!IsConnectionSpecific(name))
            fields.push_back({std::move(name), f.Value});
    }
    const std::uint32_t stream = aRequest.StreamIdentifier;
    std::vector<std::string> links;
    // Pushes are promised only for a GET that is not itself a pushed stream, so one push cannot
    // set off another.
    if (aRequest.StreamIdentifierPush == 0 && aHTTPRequest.RawMethod == "GET")
        links = PushPromiseLinks(aHTTPRequest.Document);
    aConnection->DoHTTP2WriteResponse(stream, fields, std::move(body), links, SSL() ? "https" : "http",
                                      aHTTPRequest.Host);
}

// ---- Server push ------------------------------------------------------------------------------

void TqelWSHTTPServer::PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const std::vector<std::string>& aLinks)
{
    std::lock_guard l(FPushPromiseLock);
    // Entries are not merged. With two for the same path, PushPromiseLinks returns the first; a
    // single removal takes that one out, and the second then takes effect.
    FPushPromiseList.emplace_back(aPathMatch, aLinks);
}

void TqelWSHTTPServer::PushPromiseRemovePreLoadLinks(const std::string& aPathMatch)
{
    std::lock_guard l(FPushPromiseLock);
    const auto it = std::find_if(FPushPromiseList.begin(), FPushPromiseList.end(),
                                 [&](const auto& entry) { return entry.first == aPathMatch; });
    if (it != FPushPromiseList.end())
        FPushPromiseList.erase(it);
}

std::vector<std::string> TqelWSHTTPServer::PushPromiseLinks(const std::string& aDocument) const
{
    std::lock_guard l(FPushPromiseLock);
    // The path is compared as a whole, without wildcards: "/index.html" does not match "/". The
    // links are returned as a copy, so the caller uses them after the lock is gone.
    for (const auto& [path, links] : FPushPromiseList)
        if (path == aDocument)
            return links;
    return {};
}

} // namespace qel
