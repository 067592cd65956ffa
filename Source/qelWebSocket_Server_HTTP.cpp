// The HTTP service of the server: the request pipeline over the platform's HTTP/1.1 engine,
// the document root, sessions, Basic credentials and the library's XHR endpoint.
#include "qelWebSocket_Server.h"

#include "qelHTTP_MultipartFormData.h"
#include "qelWebSocket_API.h"

#include "platform/core/TextMatch.h"
#include "platform/core/TimeStamp.h"
#include "platform/http/DocumentRoot.h"
#include "platform/http/FileBodySink.h"
#include "platform/http/MimeTable.h"
#include "platform/http/MultipartScanner.h"
#include "platform/http/RequestHead.h"
#include "platform/http/ResponseWriter.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

namespace qel {

using platform::core::SameText;
using platform::net::ConnectionPtr;
namespace http = platform::http;

namespace {

// Stored uploads are named by the millisecond; this many taken names in a row is a fault.
constexpr int kStampAttempts = 1000;
// A request is read at most this far ahead of the parser.
constexpr std::size_t kRequestReadAhead = 256 * 1024;
// A long answer is produced only while less than this waits to be sent.
constexpr std::size_t kResponseRoom = 256 * 1024;
// On a loop: rounds of producing and sending a long answer in one pass at most.
constexpr std::size_t kSendTurnsPerPass = 16;

// What an API is told of a request whose body has not been read.
TqelHTTPRequest HeadRecord(const http::Request& aHead)
{
    // The same field order as in DoHTTPAuthAndAPI: the content is empty, and the fifth field,
    // which there says whether a later answer is possible, is false.
    return {{}, aHead.Document, aHead.Method, aHead.QueryParams, false};
}

} // namespace

TqelWSHTTPServer::TqelWSHTTPServer() : FSessions(std::make_unique<http::SessionList>())
{
    // The three callbacks look up their handlers when they run, so a handler assigned after
    // construction is still called, and an unassigned one is skipped.
    FSessions->SetOnStart([this](http::Session& s) {
        if (FOnSessionStart)
            FOnSessionStart(s);
    });
    FSessions->SetOnEnd([this](http::Session& s) {
        if (FOnSessionEnd)
            FOnSessionEnd(s);
    });
    FSessions->SetOnInvalid([this](const std::string& id, bool& go) {
        if (FOnInvalidSession)
            FOnInvalidSession(id, go);
    });
}

TqelWSHTTPServer::~TqelWSHTTPServer()
{
    // Done here, while this class's own members still exist; by the time a base destructor runs
    // they are gone.
    Teardown();
}

std::string TqelWSHTTPServer::DocumentRoot() const
{
    std::string root = FDocumentRoot;
    // One trailing separator goes: "/srv/www/" gives "/srv/www". An empty result makes
    // DoDocumentRoot decline the request.
    if (!root.empty() && (root.back() == '/' || root.back() == '\\'))
        root.pop_back();
    return root;
}

// ---- Reading and answering requests ---------------------------------------------------------

http::ParserOptions TqelWSHTTPServer::RequestOptions() const
{
    http::ParserOptions options;
    options.ParseParams = FParseParams;
    options.KeepAliveSetting = FKeepAlive;
    // The read buffer setting doubles as the limit for the head, within bounds: a setting of 100
    // gives 1024, and a huge one gives kMaxRequestHeadSize.
    options.MaxHeaderSize = static_cast<std::size_t>(
        std::clamp<std::int64_t>(MaxReadBufferSize(), 1024, static_cast<std::int64_t>(http::kMaxRequestHeadSize)));
    // Both callbacks capture this server, so a reader built from these options must not be used
    // after the server is gone.
    options.OnPostStream = [this](const http::Request& head) { return DoCreatePostStream(head); };
    options.MaxStreamedBodySize = static_cast<std::uint64_t>(HTTPUploadFiles().EffectiveMaxSize());
    options.BodyLimitFor = [this](const http::Request& aHead) { return APIBodyLimit(HeadRecord(aHead)); };
    return options;
}

std::optional<std::uint64_t> TqelWSHTTPServer::APIBodyLimit(const TqelHTTPRequest& aHead) const
{
    // Without an API of this type, or when it names no limit, the result is empty and sets no
    // limit of its own.
    const auto* api = dynamic_cast<const TqelWSAPI_server*>(API());
    return api ? api->DoMaxRequestBody(aHead) : std::nullopt;
}

// Gives the API a chance to word the refusal of an oversized body. It starts from the server's own
// answer, so an API that changes nothing leaves code, text and type as they were. Without a
// complete head there is no request to describe, and the answer stays.
void TqelWSHTTPServer::DoBodyRefusedAPI(const http::RequestReader& aReader, http::Response& aResponse)
{
    auto* api = dynamic_cast<TqelWSAPI_server*>(API());
    if (!api || !aReader.HeadDone())
        return;
    const auto& head = aReader.Head();
    TqelHTTPResponse answer{aResponse.Code, std::string(aResponse.Text()), aResponse.ContentType, nullptr};
    try {
        // The API works on a separate record that is copied back after it returns, so an exception
        // halfway cannot leave a mixed answer.
        api->DoRequestBodyRefused(HeadRecord(head), head.ContentLength, aReader.BodyLimit(), answer);
    } catch (const std::exception&) {
        return; // the refusal goes out as the server worded it
    }
    aResponse.Code = answer.Code;
    aResponse.SetText(answer.Content);
    aResponse.ContentType = answer.ContentType;
}

std::filesystem::path TqelWSHTTPServer::UploadFolder() const
{
    const std::string& folder = HTTPUploadFiles().SaveDirectory;
    return folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder);
}

// Returns a file for the body, or null when the upload is not to be stored: another stream type, a
// body below MinSize, or a type other than multipart/form-data. MinSize 0 switches the size test
// off. With MinSize 1000, a length of 999 gives null, and so does a negative length, which counts
// as 0.
std::shared_ptr<http::BodySink> TqelWSHTTPServer::DoCreatePostStream(const http::Request& aHead) const
{
    const auto& upload = HTTPUploadFiles();
    if (upload.StreamType != pstFileStream)
        return nullptr;
    const std::int64_t length = std::max<std::int64_t>(0, aHead.ContentLength);
    if (upload.MinSize != 0 && length < upload.MinSize)
        return nullptr;
    if (!platform::core::ContainsText(aHead.ContentType(), "multipart/form-data"))
        return nullptr;
    // The next millisecond's stamp for as long as a file of that name exists (never waiting:
    // this may run on an event loop).
    const std::filesystem::path folder = UploadFolder();
    // The clock is read once and the attempt number is added to it, so the tries cover 1000
    // successive milliseconds, from the current one to 999 later, without repeating a name.
    const auto now = std::chrono::system_clock::now();
    for (int attempt = 0; attempt < kStampAttempts; ++attempt) {
        const std::string stamp =
            platform::core::LocalTimeStamp(now + std::chrono::milliseconds(attempt), "%Y%m%d%H%M%S", "");
        if (auto sink = http::FileBodySink::CreateNew(folder / (stamp + std::string(http::kStoredBodySuffix))))
            return sink;
    }
    throw TqelWSException(std::string(http::kCannotCreateUploadText) + " in " + folder.string());
}

bool TqelWSHTTPServer::WantsBodyGathered(const http::HeadProbeResult& aProbe) const
{
    // Uploads to files and OAuth2 endpoints take a request's head before its body: a file grows
    // as the body comes, and an oversized or late body is refused on their own terms.
    if (HTTPUploadFiles().StreamType == pstFileStream || Authentication().OAuth.OAuth2)
        return false;
    return TqelWSServer_Indy_Base::WantsBodyGathered(aProbe);
}

// Settles a stored upload before any handler sees the request. With RemoveBoundaries off the file
// is kept as received; otherwise its parts are extracted into the upload folder and the raw body
// goes. Bodies held in another kind of sink are left alone.
void TqelWSHTTPServer::DoDoneWithPostStream(http::Request& aRequest)
{
    auto stored = std::dynamic_pointer_cast<http::FileBodySink>(aRequest.PostStream);
    if (!stored)
        return;
    if (!HTTPUploadFiles().RemoveBoundaries) {
        stored->Keep();
        return;
    }
    // After this the local pointer is the one that counts: the raw file must outlive ExtractFiles,
    // which reads it, and goes when this method ends.
    aRequest.PostStream.reset(); // the stored body is deleted with the last reference, also on failure
    TqelHTTPMultipartFormDataDecoder decoder;
    decoder.ExtractFiles(stored->Body(), http::MultipartBoundary(aRequest.ContentType()), UploadFolder().string());
}

// Parses what is buffered, then gets more. Under loops it does not wait but returns OnLoop, and
// the caller must put the reader in FReading so that the parsed part is not lost. On a thread it
// waits here until the request is complete or has failed.
TqelWSHTTPServer::TqelWSRequestRead TqelWSHTTPServer::ReadRequest(const TqelWSConnectionServerPtr& aConnection,
                                                                  const ConnectionPtr& aContext,
                                                                  http::RequestReader& aReader, http::Request& aRequest,
                                                                  http::Response& aError)
{
    using State = http::RequestReader::State;
    for (;;) {
        const auto step = aReader.Take(aContext->InputBuffer(), std::chrono::steady_clock::now());
        switch (step.What) {
        case State::Complete:
            aRequest = aReader.TakeRequest();
            return TqelWSRequestRead::Complete;
        case State::Failed:
            aError = http::TextResponse(aReader.ErrorStatus(), aReader.ErrorText());
            return TqelWSRequestRead::Failed;
        case State::TimedOut:
            aError = http::TextResponse(408, "Request Timeout");
            return TqelWSRequestRead::Failed;
        // Nothing is put in aError here, so the caller closes the connection without an error
        // answer.
        case State::WentQuiet: return TqelWSRequestRead::Failed;
        case State::NeedMore: break;
        }
        // This has to go out before the wait below: a client that asked for it may hold its body
        // back until it comes.
        if (step.SendContinue)
            aConnection->DoWriteRaw(std::span(reinterpret_cast<const std::uint8_t*>(http::kContinueResponse.data()),
                                              http::kContinueResponse.size()));
        if (ServedByLoops())
            return TqelWSRequestRead::OnLoop;
        // Read a bounded piece at a time: a fast upload then costs no more memory than a slow one.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(step.Until - std::chrono::steady_clock::now());
        // Rounding up turns 0.4 ms into 1 ms; rounding down would give 0 and make the loop spin. A
        // deadline already past is raised to 0, and the next Take judges it with the new time.
        aContext->CheckForData(std::max(left, std::chrono::milliseconds(0)),
                               aContext->InputBuffer().size() + kRequestReadAhead);
    }
}

std::shared_ptr<TqelWSReadingRequest> TqelWSHTTPServer::TakeReading(const TqelWSConnectionServerPtr& aConnection,
                                                                    bool aXHR)
{
    // The move leaves FReading null, so the connection no longer counts as being read on the loop.
    // A parked reader goes on from where it stopped; aXHR applies to a new one.
    if (auto reading = std::move(aConnection->FReading)) {
        reading->ForThread = false;
        return reading;
    }
    return std::make_shared<TqelWSReadingRequest>(RequestOptions(), aXHR);
}

// One step of reading without a thread; FReading must be set. Each call feeds the parser what has
// come in. Once the outcome is known, good or bad, a thread takes over through DoResumeRequest.
void TqelWSHTTPServer::DoReadRequestOnLoop(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    auto& reading = *aConnection->FReading;
    const auto step = reading.Reader.Take(aContext->InputBuffer(), std::chrono::steady_clock::now());
    if (step.What != http::RequestReader::State::NeedMore) {
        // A thread serves the request, or answers what went wrong, as it would have read it.
        reading.ForThread = true;
        aContext->AskForThread();
        return;
    }
    // Coming back at the deadline even if no byte arrives is what lets a stalled request time out.
    aContext->ServeAgainAt(step.Until);
}

void TqelWSHTTPServer::DoResumeRequest(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    // The kind was settled when reading began. Either method picks the parked reader up through
    // TakeReading.
    if (aConnection->FReading->XHR)
        DoXHRRequest(aConnection, aContext);
    else
        DoHTTPRequest(aConnection, aContext);
}

void TqelWSHTTPServer::WriteResponse(const TqelWSConnectionServerPtr& aConnection, http::Response aResponse,
                                     const http::Request& aRequest)
{
    WriteResponse(aConnection, std::move(aResponse), aRequest.KeepAlive, aRequest.Method == "HEAD");
}

std::unique_ptr<http::ResponseWriter> TqelWSHTTPServer::MakeWriter(http::Response aResponse, bool aKeepAlive, bool aHead)
{
    http::WriterOptions options;
    options.ServerName = std::string(qel::ServerSoftware);
    // The connection stays open when both sides agree: the request asked for it and the response
    // does not close. The response is examined here, before it is moved into the writer below.
    options.KeepAlive = aKeepAlive && !aResponse.CloseConnection;
    options.HeadRequest = aHead;
    return std::make_unique<http::ResponseWriter>(std::move(aResponse), options);
}

void TqelWSHTTPServer::WriteResponse(const TqelWSConnectionServerPtr& aConnection, http::Response aResponse,
                                     bool aKeepAlive, bool aHead)
{
    // Produces the complete answer before returning. On a serving thread without a loop it pauses
    // while the send queue is full, so a large file does not pile up in memory.
    const auto writer = MakeWriter(std::move(aResponse), aKeepAlive, aHead);
    std::vector<std::uint8_t> piece;
    const auto& context = aConnection->TCPConnection();
    while (writer->Next(piece)) {
        aConnection->DoWriteRaw(piece);
        // A file answer is read on only as fast as the peer takes it (a thread waits; a loop
        // never does).
        if (context && context->OnServingThread() && !context->ServedByLoop())
            context->WaitForRoom(kResponseRoom);
    }
}

// Returns true when the answer has been produced to its end, false when the queue has reached
// kResponseRoom. Room is tested before each piece, so the last one may go past the limit: at
// 262143 queued bytes another piece is still written, at 262144 none is. Without a socket there is
// no queue to measure and the answer runs to its end.
bool TqelWSHTTPServer::WriteWhileRoom(const TqelWSConnectionServerPtr& aConnection, http::ResponseWriter& aWriter)
{
    const auto& context = aConnection->TCPConnection();
    std::vector<std::uint8_t> piece;
    while (!context || context->QueuedBytes() < kResponseRoom) {
        if (!aWriter.Next(piece))
            return true;
        aConnection->DoWriteRaw(piece);
    }
    return false;
}

// Returns false when part of the answer is left. FSending then holds the writer, and DoSendOnLoop
// finishes the answer and decides whether to close, so the caller must leave the connection alone.
bool TqelWSHTTPServer::BeginResponse(const TqelWSConnectionServerPtr& aConnection, http::Response aResponse,
                                     const http::Request& aRequest)
{
    // Worked out before the move below, after which the response can no longer be relied on.
    const bool keepAlive = aRequest.KeepAlive && !aResponse.CloseConnection;
    auto writer = MakeWriter(std::move(aResponse), aRequest.KeepAlive, aRequest.Method == "HEAD");
    if (WriteWhileRoom(aConnection, *writer))
        return true;
    aConnection->FSending = std::make_shared<TqelWSSendingResponse>(TqelWSSendingResponse{std::move(writer), keepAlive});
    return false;
}

void TqelWSHTTPServer::DoSendOnLoop(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    // This copy of the pointer keeps the record alive after FSending is reset, as KeepAlive is
    // still read then.
    const auto sending = aConnection->FSending;
    // Pieces go on while the socket takes them, a bounded number of turns per pass so that the
    // loop's other connections are not held up by one long answer.
    for (std::size_t turn = 1; !WriteWhileRoom(aConnection, *sending->Writer); ++turn) {
        if (aContext->FlushReady())
            return; // the socket is full: the loop comes back when it has drained
        // Sixteen turns of about 256 KiB let one connection send roughly 4 MiB per pass. The
        // socket is not full here, so another pass is requested at once instead of waiting for it
        // to drain.
        if (turn == kSendTurnsPerPass) {
            aContext->ServeAgainAt(std::chrono::steady_clock::now());
            return;
        }
    }
    // Cleared before the next request is served, or the connection would still count as sending
    // this answer.
    aConnection->FSending.reset();
    if (!sending->KeepAlive) {
        DoReleaseConnection(aConnection, aContext);
        return;
    }
    aConnection->AwaitNextRequest();
    ServeUnclassified(aConnection, aContext); // a request sent meanwhile, or the wait for one
}

void TqelWSHTTPServer::ApplySession(http::Request& aRequest, http::Response& aResponse)
{
    if (!FSessionState)
        return;
    // Set again on each request, so a changed time-out applies from the next request on.
    FSessions->SetTimeOut(FSessionTimeOut);
    const auto lookup = FSessions->ForRequest(aRequest, FAutoStartSession);
    // A cookie is set just for a session created by this request; a client that brought a known id
    // already has one. HttpOnly keeps page scripts from reading it.
    if (lookup.Created && lookup.Found)
        aResponse.Headers.Add("Set-Cookie", std::string(http::kSessionCookieName) + "=" + lookup.Found->Id() +
                                                "; Path=/; HttpOnly");
}

// Serves the requests of one connection in turn. The way out matters: a break leads to
// DoReleaseConnection and closes, while a return leaves the connection open because a loop carries
// on with it. Before each return the state the loop needs has been stored in the connection or the
// connection awaits its next request.
void TqelWSHTTPServer::DoHTTPRequest(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    aConnection->SetTransport(trpHTTP);
    auto reading = TakeReading(aConnection, false);
    for (;;) {
        http::Request request;
        http::Response response;
        const auto read = ReadRequest(aConnection, aContext, reading->Reader, request, response);
        if (read == TqelWSRequestRead::OnLoop) {
            aConnection->FReading = std::move(reading);
            return;
        }
        if (read == TqelWSRequestRead::Failed) {
            // An oversized body is the one failure the API may reword, and that must happen before
            // the answer is written.
            if (response.Code == 413)
                DoBodyRefusedAPI(reading->Reader, response);
            if (response.Code >= 400)
                WriteResponse(aConnection, std::move(response), request);
            break;
        }
        request.RemoteIP = aConnection->IP();
        request.RemotePort = static_cast<std::uint16_t>(aConnection->Port());
        std::shared_ptr<TqelHTTPAnswerLater> later;
        // On threads the null pointer tells the steps below that the answer has to be ready when
        // the call returns.
        response = DoServeRequest(aConnection, request, ServedByLoops() ? &later : nullptr);
        if (aConnection->Disconnected())
            break; // a step closed the connection itself
        if (later) {
            // Its answer comes later: the connection waits on its loop until woken.
            later->Start(WakerOf(aContext));
            // The request goes out of scope with this return, so the two facts needed for writing,
            // keep-alive and HEAD, are saved with the response as filled so far.
            aConnection->FParked = std::make_shared<TqelWSParkedRequest>(
                TqelWSParkedRequest{later, std::move(response), request.KeepAlive, request.Method == "HEAD"});
            return;
        }
        // Taken before the response is moved into the writer.
        const bool last = !request.KeepAlive || response.CloseConnection;
        if (!ServedByLoops())
            WriteResponse(aConnection, std::move(response), request);
        else if (!BeginResponse(aConnection, std::move(response), request))
            return; // its loop writes the rest as the peer takes it, then goes on
        if (last)
            break;
        // Bytes already in the buffer belong to a further request sent without waiting. They are
        // served by this thread in the next round, as the loop may get no new data to announce
        // them.
        if (ServedByLoops() && aContext->InputBuffer().empty()) {
            // Until its next request begins the connection waits on a loop, without a thread.
            aConnection->AwaitNextRequest();
            return;
        }
    }
    DoReleaseConnection(aConnection, aContext);
}

// ---- The pipeline ---------------------------------------------------------------------------

std::function<void()> TqelWSHTTPServer::WakerOf(const ConnectionPtr& aContext)
{
    // The weak reference lets a waker outlive its connection: it neither keeps a closed one in
    // memory nor does anything once it is gone.
    return [weak = std::weak_ptr<platform::net::TcpConnection>(aContext)] {
        if (auto context = weak.lock())
            context->Wake();
    };
}

// Turns whatever happens into a response: a request no step takes gets 404, and a standard
// exception from the upload, session or pipeline steps becomes an error answer instead of ending
// the serving thread.
http::Response TqelWSHTTPServer::DoServeRequest(const TqelWSConnectionServerPtr& aConnection, http::Request& aRequest,
                                                std::shared_ptr<TqelHTTPAnswerLater>* aLater)
{
    http::Response response;
    try {
        DoDoneWithPostStream(aRequest);
        ApplySession(aRequest, response);
        if (!DoPipeline(aConnection, aRequest, response, aLater))
            response = http::TextResponse(404, "Not Found");
    } catch (const std::exception& e) {
        response = http::ExceptionResponse(e);
    }
    return response;
}

// The first step that returns true has answered, so the order is part of the behaviour:
// forwarding, then credentials and API, then the document root for GET, then the program's
// handler. The document root and the handlers are reached only after the credentials check. False
// means that no step took the request.
bool TqelWSHTTPServer::DoPipeline(const TqelWSConnectionServerPtr& aConnection, const http::Request& aRequest,
                                  http::Response& aResponse, std::shared_ptr<TqelHTTPAnswerLater>* aLater)
{
    if (DoForwardHTTP(aConnection, aRequest, aResponse, aLater))
        return true;
    if (DoHTTPAuthAndAPI(aConnection, aRequest, aResponse, aLater))
        return true;
    const bool commandGet = aRequest.IsCommandGet();
    if (commandGet && DoDocumentRoot(aRequest, aResponse)) {
        DoAltSvcHeader(aConnection, aResponse);
        return true;
    }
    // For a GET this is reached when the document root had nothing to serve, so the handler can
    // supply what is not on disk.
    const auto& handler = commandGet ? FOnCommandGet : FOnCommandOther;
    if (!handler)
        return false;
    handler(aConnection.get(), aRequest, aResponse);
    DoAltSvcHeader(aConnection, aResponse);
    return true;
}

// The configured users are tried first and the event is asked when none matches. Its result starts
// as false, so a handler that does nothing refuses. A request without credentials is refused
// without asking the event.
bool TqelWSHTTPServer::DoBasicAuthentication(const TqelWSConnectionServerPtr& aConnection,
                                             const http::Request& aRequest)
{
    const auto& credentials = aRequest.Authorization;
    if (!credentials.Exists)
        return false;
    const std::string& user = credentials.Username;
    const std::string& password = credentials.Password;
    if (MatchesAuthUser(user, password))
        return true;
    bool authenticated = false;
    if (FOnAuthentication)
        FOnAuthentication(aConnection.get(), user, password, authenticated);
    return authenticated;
}

bool TqelWSHTTPServer::DoHTTPAuthAndAPI(const TqelWSConnectionServerPtr& aConnection,
                                        const http::Request& aRequest, http::Response& aResponse,
                                        std::shared_ptr<TqelHTTPAnswerLater>* aLater)
{
    if (Authentication().Enabled && !DoHTTPCredentials(aConnection, aRequest)) {
        // Ask for credentials rather than dropping the socket, so a browser can offer its prompt.
        aResponse = http::TextResponse(401, "Unauthorized");
        if (Authentication().Basic.Enabled)
            aResponse.AuthRealm = std::string(kAuthRealm);
        // The Bearer challenge is added besides the Basic realm, so a client may see both. In this
        // case the connection is closed after the answer.
        if (HasTokenValidator()) {
            aResponse.Headers.Add("WWW-Authenticate", "Bearer");
            aResponse.CloseConnection = true;
        }
        // True although access was refused: the 401 is the answer, and false would let the
        // pipeline go on to the document root.
        return true;
    }
    // The fifth field tells the API whether it may answer later, which holds when the caller
    // passed a place for that.
    TqelHTTPRequest request{std::string(aRequest.BodyText()), aRequest.Document, aRequest.Method,
                            aRequest.QueryParams, aLater != nullptr, aRequest.Headers.Value("Origin")};
    TqelHTTPResponse answer;
    if (!DoHTTPRequestAPI(aConnection, request, answer))
        return false;
    // The response is left unfilled here; DoAnswerLater completes it once the API has its answer.
    if (answer.Later && aLater) {
        *aLater = std::move(answer.Later);
        return true;
    }
    TakeAnswer(aConnection, answer, aResponse);
    return true;
}

void TqelWSHTTPServer::TakeAnswer(const TqelWSConnectionServerPtr& aConnection, const TqelHTTPResponse& aAnswer,
                                  http::Response& aResponse)
{
    // Fields are filled one by one, so headers added earlier, such as a session cookie, stay. The
    // type is set after the text so that the API's own type stands.
    aResponse.Code = aAnswer.Code;
    aResponse.SetText(aAnswer.Content);
    aResponse.ContentType = aAnswer.ContentType;
    DoAltSvcHeader(aConnection, aResponse);
}

// Runs when the parked answer may be ready or its time is up. From Until on, TryLaterAnswer is
// told that this is the last chance. A forward has no such limit, as its Until is the largest time
// there is.
void TqelWSHTTPServer::DoAnswerLater(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    const auto parked = aConnection->FParked;
    if (!TryLaterAnswer(aConnection, *parked->Later, parked->Response,
                        std::chrono::steady_clock::now() >= parked->Later->Until)) {
        // Woken without an answer: the request stays parked until the next wake or the deadline.
        aContext->ServeAgainAt(parked->Later->Until);
        return;
    }
    // The local pointer keeps the record alive, since its response is still to be written.
    aConnection->FParked.reset();
    // Must come before the response is moved out in the next call.
    const bool keepAlive = parked->KeepAlive && !parked->Response.CloseConnection;
    WriteResponse(aConnection, std::move(parked->Response), keepAlive, parked->Head);
    if (!keepAlive) {
        DoReleaseConnection(aConnection, aContext);
        return;
    }
    aConnection->AwaitNextRequest();
    ServeUnclassified(aConnection, aContext); // a request sent meanwhile, or the wait for one
}

bool TqelWSHTTPServer::DoHTTPRequestAPI(const TqelWSConnectionServerPtr& aConnection,
                                        const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse)
{
    // An API of another type does not serve HTTP requests; false then lets the pipeline try its
    // next step.
    auto* api = dynamic_cast<TqelWSAPI_server*>(API());
    return api && api->DoHTTPRequest(aConnection, aRequest, aResponse);
}

bool TqelWSHTTPServer::DoDocumentRoot(const http::Request& aRequest, http::Response& aResponse)
{
    const std::string root = DocumentRoot();
    if (root.empty())
        return false;
    const auto found = http::ResolveDocument(root, aRequest.Document);
    // Any other verdict counts as not found here, so the request passes on to the handler and,
    // failing that, to 404.
    if (found.Verdict != http::DocumentVerdict::Serve)
        return false;
    aResponse.Code = 200;
    aResponse.Charset = FCharset;
    aResponse.ContentType = std::string(http::MimeTypeForFile(found.File.filename().string()));
    aResponse.BodyFile = found.File;
    aResponse.BodyFileOpened = found.Opened;
    return true;
}

void TqelWSHTTPServer::DoAltSvcHeader(const TqelWSConnectionServerPtr& aConnection, http::Response& aResponse)
{
    const std::string line = aConnection->AltSvc();
    // Splits at the first colon, because the value may hold more: "Alt-Svc: h3=":443"" gives the
    // name Alt-Svc and the value h3=":443". An empty line has no colon and adds nothing.
    const auto colon = line.find(':');
    if (colon != std::string::npos)
        aResponse.Headers.Add(line.substr(0, colon), platform::core::Trim(line.substr(colon + 1)));
}

// ---- The library's XHR endpoint -------------------------------------------------------------

void TqelWSHTTPServer::DoXHRRequest(const TqelWSConnectionServerPtr& aConnection, const ConnectionPtr& aContext)
{
    // Serves a single request and then closes, whatever keep-alive the client asked for. The true
    // given to TakeReading marks the reader, so that a request parked on the loop resumes here and
    // not in DoHTTPRequest.
    aConnection->SetTransport(trpHTTP);
    auto reading = TakeReading(aConnection, true);
    http::Request request;
    http::Response error;
    const auto read = ReadRequest(aConnection, aContext, reading->Reader, request, error);
    if (read == TqelWSRequestRead::OnLoop) {
        aConnection->FReading = std::move(reading);
        return;
    }
    // The empty answer confirms delivery. If reading failed or no connection has the given id, the
    // client sees just the close.
    if (read == TqelWSRequestRead::Complete && DeliverXHRBody(request))
        aConnection->DoSendResponseHTTP({}, "text/html", 0, {});
    DoReleaseConnection(aConnection, aContext);
}

// Hands the body to another connection as if it had arrived there as a message. The target is
// named by the path: "/qel/xhr/abc" loses the nine characters of "/qel/xhr/" and leaves "abc".
bool TqelWSHTTPServer::DeliverXHRBody(const http::Request& aRequest)
{
    std::string guid = aRequest.Document;
    for (std::size_t at; (at = guid.find("/qel/xhr/")) != std::string::npos;)
        guid.erase(at, 9);
    auto target = FindConnection(guid);
    if (!target)
        return false;
    const std::string text(aRequest.BodyText());
    // Stored before routing, so that code run by RouteMessage finds this text as the target's
    // latest message.
    target->SetMsgReceived(text);
    RouteMessage(target, text);
    return true;
}

} // namespace qel
