/*
 * Sends a parsed request on to another HTTP server through libcurl and collects the answer in
 * memory. The ForwardTransfer constructor prepares the easy handle, whoever holds the transfer
 * performs it, and Finish turns status, fields and body into a ForwardResult; ForwardRequest does
 * all three on the calling thread. While curl runs, OnHeader and OnBody fill one shared Gathered,
 * to which the handle keeps raw pointers. Relayable filters the fields in both directions.
 */
#include "platform/http/ForwardClient.h"

#include "platform/core/TextMatch.h"
#include "platform/http/ForwardTransfer.h"

#include <mutex>
#include <new>
#include <stdexcept>

namespace qel::platform::http {

using core::SameText;

namespace {

// Hop-by-hop fields (RFC 7230 section 6.1), and fields the forward sets or needs to control
// itself: curl writes Host from the URL, and a compressed answer could not be passed on
// because Content-Encoding never travels back.
constexpr std::array<std::string_view, 11> kNeverRelayed = {
    "Host", "Keep-Alive", "TE", "Trailer", "Upgrade", "Expect", "Accept-Encoding", "Proxy-Authorization",
    "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"};

// from must be the list the field belongs to, since its Connection fields name further ones to
// drop: with "Connection: close, X-Trace", X-Trace is not relayed.
bool Relayable(std::string_view name, const HeaderList& from)
{
    if (IsForwardExcludedHeader(name))
        return false;
    for (const auto n : kNeverRelayed)
        if (SameText(n, name))
            return false;
    // Fields named by Connection are hop-by-hop as well (RFC 7230 section 6.1).
    for (const auto& value : from.Values("Connection"))
        if (HasToken(value, name))
            return false;
    return true;
}

// A field line for curl: "Name: value", or "Name;" for an empty value ("Name:" would delete it).
std::string CurlLine(std::string_view name, std::string_view value)
{
    return value.empty() ? std::string(name) + ";" : std::string(name) + ": " + std::string(value);
}

// Takes over lines: on failure the whole list is freed before the throw, so a caller must go on
// with the returned pointer and never free the one it passed in.
curl_slist* AddLine(curl_slist* lines, const std::string& line)
{
    curl_slist* grown = curl_slist_append(lines, line.c_str());
    if (!grown) {
        curl_slist_free_all(lines);
        throw std::bad_alloc();
    }
    return grown;
}

curl_slist* BuildRequestHeaders(const Request& request, const ForwardOptions& options)
{
    curl_slist* lines = nullptr;
    for (const auto& f : request.Headers)
        if (Relayable(f.Name, request.Headers))
            lines = AddLine(lines, CurlLine(f.Name, f.Value));
    const std::string type = request.ContentType();
    lines = AddLine(lines, type.empty() ? std::string("Content-Type:") : "Content-Type: " + type); // no curl default type
    lines = AddLine(lines, "Expect:"); // send the body at once, no 100-continue round trip
    // The chain grows by one hop: an incoming "a" with a RemoteIP of "b" becomes "a, b"; with no
    // earlier value RemoteIP is sent alone.
    std::string forwardedFor = request.Headers.Value("X-Forwarded-For");
    forwardedFor += (forwardedFor.empty() ? "" : ", ") + request.RemoteIP;
    lines = AddLine(lines, CurlLine("X-Forwarded-For", forwardedFor));
    lines = AddLine(lines, CurlLine("X-Forwarded-Host", request.Host));
    lines = AddLine(lines, CurlLine("X-Forwarded-Proto", options.ForwardedProto));
    return lines;
}

} // namespace

struct ForwardTransfer::Gathered {
    ForwardResult Result;
    std::uint64_t MaxBody = 0;
    HeaderList Received;
    bool TooLarge = false;
    char ErrorText[CURL_ERROR_SIZE] = {};
};

namespace {

using Exchange = ForwardTransfer::Gathered;

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    // Checked before the bytes are stored, so Body never exceeds MaxBody: with a limit of 10 and 8
    // bytes held, 2 more fit and 3 more stop the transfer.
    if (x->Result.Body.size() + n > x->MaxBody) {
        x->TooLarge = true;
        return 0; // stops the transfer with CURLE_WRITE_ERROR
    }
    x->Result.Body.insert(x->Result.Body.end(), data, data + n);
    return n;
}

void OnHeaderLine(Exchange& x, std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty())
        return;
    if (core::StartsText(line, "HTTP/")) {
        // A new status line: an interim 1xx answer's fields do not belong to the final one.
        x.Received.Clear();
        // "HTTP/1.1 404 Not Found" has spaces at 8 and 12, so the text from 13 on is kept;
        // "HTTP/1.1 200" has no second space and gives an empty text.
        const auto code = line.find(' ');
        const auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        x.Result.StatusText = reason == std::string_view::npos ? std::string() : std::string(line.substr(reason + 1));
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return;
    x.Received.Add(core::Trim(line.substr(0, colon)), core::Trim(line.substr(colon + 1)));
}

size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    OnHeaderLine(*static_cast<Exchange*>(user), std::string_view(data, size * count));
    return size * count;
}

bool SendsBody(const Request& request)
{
    return !request.Body.empty() || request.Method == "POST" || request.Method == "PUT" || request.Method == "PATCH";
}

void SetMethod(CURL* curl, const Request& request)
{
    // NOBODY tells curl that no body follows the answer; sending HEAD merely as a custom method
    // would leave it waiting for one.
    if (request.Method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (request.Method == "GET" && request.Body.empty())
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    else
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    if (request.Method != "HEAD" && SendsBody(request)) {
        // The size is given explicitly because the body may hold zero bytes. curl does not copy
        // POSTFIELDS, so request must outlive the transfer; an empty body is passed as "" because
        // a null pointer would make curl ask a read callback instead.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.Body.empty() ? "" : reinterpret_cast<const char*>(request.Body.data()));
    }
}

void SetTransport(CURL* curl, const std::string& url, const ForwardOptions& options)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L); // a redirect goes back to the client as it is
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.ConnectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.Timeout.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.VerifyPeer ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.VerifyPeer ? 2L : 0L);
    if (!options.CaFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.CaFile.c_str());
}

void TakeHeaders(ForwardResult& result, const HeaderList& received)
{
    result.ContentType = received.Value("Content-Type");
    for (const auto& f : received)
        if (Relayable(f.Name, received))
            result.Headers.Add(f.Name, f.Value);
}

} // namespace

bool IsForwardExcludedHeader(std::string_view name)
{
    for (const auto n : kForwardExcludedHeaders)
        if (SameText(n, name))
            return true;
    return false;
}

void EnsureCurlReady()
{
    static std::once_flag once;
    // A throw leaves the flag unset, so the next call tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl did not initialise");
    });
}

ForwardResult ForwardFailure(std::int32_t code, const std::string& why)
{
    ForwardResult result;
    result.Code = code;
    result.Error = std::string(kForwardFailedText) + why;
    return result;
}

ForwardTransfer::ForwardTransfer(Request request, const std::string& url, const ForwardOptions& options)
    : FRequest(std::move(request)), FGathered(std::make_unique<Gathered>())
{
    EnsureCurlReady();
    FGathered->MaxBody = options.MaxResponseBody;
    FCurl = curl_easy_init();
    if (!FCurl)
        return;
    // The destructor does not run when a constructor throws, so the handle has to be released
    // here; AddLine has already freed the list if it failed.
    try {
        FLines = BuildRequestHeaders(FRequest, options);
    } catch (...) {
        curl_easy_cleanup(FCurl);
        throw;
    }
    SetTransport(FCurl, url, options);
    SetMethod(FCurl, FRequest);
    // curl keeps a pointer to the list, not a copy, so FLines must stay until the transfer is
    // over.
    curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, FLines);
    curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, FGathered.get());
    curl_easy_setopt(FCurl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(FCurl, CURLOPT_HEADERDATA, FGathered.get());
    curl_easy_setopt(FCurl, CURLOPT_ERRORBUFFER, FGathered->ErrorText);
}

ForwardTransfer::~ForwardTransfer()
{
    // The handle goes first because it still refers to FLines and Gathered. The list may be null
    // after an early return from the constructor, which curl accepts.
    if (FCurl)
        curl_easy_cleanup(FCurl);
    curl_slist_free_all(FLines);
}

// Moves the gathered result out, which is why a second call would find it emptied. A transfer that
// completes is Ok whatever the HTTP status, a 404 included.
ForwardResult ForwardTransfer::Finish(CURLcode rc)
{
    if (!FCurl)
        return ForwardFailure(500, "no libcurl handle");
    ForwardResult& result = FGathered->Result;
    long code = 0;
    curl_easy_getinfo(FCurl, CURLINFO_RESPONSE_CODE, &code);
    // code stays 0 when no status arrived, for instance after a refused connection. A transfer cut
    // later keeps the target's status, so Code can be 200 while Ok is false.
    result.Code = code > 0 ? static_cast<std::int32_t>(code) : 500;
    TakeHeaders(result, FGathered->Received);
    if (rc == CURLE_OK) {
        result.Ok = true;
        return std::move(result);
    }
    result.Body.clear(); // a cut answer is not passed on
    const char* errorText = FGathered->ErrorText;
    // The size limit is tested first because curl only sees a refused write and would describe it
    // as a write error.
    result.Error = std::string(kForwardFailedText) +
                   (FGathered->TooLarge ? std::string(kForwardTooLargeText)
                                        : std::string(errorText[0] ? errorText : curl_easy_strerror(rc)));
    return std::move(result);
}

ForwardResult ForwardRequest(const Request& request, const std::string& url, const ForwardOptions& options)
{
    ForwardTransfer transfer(request, url, options);
    // Without a handle Finish returns before looking at the code, so CURLE_FAILED_INIT only fills
    // the argument.
    return transfer.Finish(transfer.Handle() ? curl_easy_perform(transfer.Handle()) : CURLE_FAILED_INIT);
}

} // namespace qel::platform::http
