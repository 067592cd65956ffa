/*
 * Drives Beast's push parser through one request at a time and builds a Request from its
 * callbacks. The head is parsed first with the parser stopping behind it; then the transfer coding
 * is judged, the body's target and limit are chosen, and only then is the body read into memory or
 * a sink. Status steers all of this: once it leaves NeedMore, no more input is used until Take
 * starts a fresh parser with the same options.
 */
#include "platform/http/RequestParser.h"

#include "platform/core/TextMatch.h"
#include "platform/http/Cookies.h"
#include "platform/http/KeepAlive.h"
#include "platform/http/TransferCoding.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <optional>
#include <string>

namespace qel::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

std::string Text(beast::string_view v)
{
    return std::string(v.data(), v.size());
}

// Where the body goes: memory, or a sink chosen once the head is known.
struct BodyTarget {
    std::vector<std::uint8_t> Data;
    std::shared_ptr<BodySink> Sink;
    std::string SinkError; // why the sink failed

    // Returns false with ec set when the sink throws; the body callbacks then report zero bytes
    // taken and Beast stops with that error.
    bool Deliver(beast::string_view bytes, beast::error_code& ec)
    {
        if (!Sink) {
            Data.insert(Data.end(), bytes.begin(), bytes.end());
            return true;
        }
        return Guard([&] { Sink->Write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); }, ec);
    }

    void Finish(beast::error_code& ec)
    {
        if (Sink)
            Guard([&] { Sink->Finish(); }, ec);
    }

    // Keeps a sink's exception from passing through Beast's parser. The error code only says
    // io_error, so the message waits in SinkError, where Fail looks for it to answer 500.
    template <class Fn>
    bool Guard(Fn fn, beast::error_code& ec)
    {
        try {
            fn();
            return true;
        } catch (const std::exception& e) {
            SinkError = e.what();
        } catch (...) {
            SinkError = "Request body sink failed";
        }
        ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
        return false;
    }
};

// Beast's parser with our own callbacks: fields are kept in the order they came (Beast's own
// field container groups equal names), and body bytes go straight to the body target.
class BeastParser : public bhttp::basic_parser<true> {
public:
    Request Head;
    BodyTarget Body;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code&) override
    {
        Head.RawMethod = Text(method);
        Head.Target = Text(target);
        // Beast gives the version as one number: 11 becomes major 1, minor 1.
        Head.VersionMajor = version / 10;
        Head.VersionMinor = version % 10;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override
    {
        if (!is_header_done()) // trailer fields of a chunked body are not merged into the head
            Head.Headers.Add(Text(name), Text(value));
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override
    {
        if (length && !Body.Sink) // already checked against the body limit
            Body.Data.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(beast::string_view bytes, beast::error_code& ec) override
    {
        return Body.Deliver(bytes, ec) ? bytes.size() : 0;
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, beast::error_code& ec) override
    {
        return Body.Deliver(bytes, ec) ? bytes.size() : 0;
    }
    void on_finish_impl(beast::error_code& ec) override { Body.Finish(ec); }
};

} // namespace

struct RequestParser::Impl {
    ParserOptions Options;
    std::optional<BeastParser> Parser;
    Request Current;
    bool HeadBuilt = false;
    std::size_t HeaderBytes = 0;
    ParseStatus Status = ParseStatus::NeedMore;
    int ErrorStatus = 0;
    std::string ErrorText;
    std::uint64_t BodyLimit = 0;

    void Start()
    {
        Parser.emplace();
        Parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(Options.MaxHeaderSize, UINT32_MAX)));
        // Set per request once the head says where the body goes. Not boost::none: Beast 1.74
        // compares a Content-Length against an empty limit as if it were exceeded.
        Parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        Parser->eager(false);            // stop after the head so the post-stream hook can choose
        Current = Request{};
        HeadBuilt = false;
        HeaderBytes = 0;
        Status = ParseStatus::NeedMore;
        ErrorStatus = 0;
        ErrorText.clear();
        BodyLimit = 0;
    }

    std::size_t Put(std::span<const std::uint8_t> data);
    std::size_t PutHead(std::span<const std::uint8_t> data);
    std::size_t PutBody(std::span<const std::uint8_t> data);
    void BuildHead();
    bool ChooseBodyTarget();
    std::uint64_t LimitFromHead() const;
    void Finish();
    void Fail(int status, std::string text);
    void Fail(const beast::error_code& ec);
};

// One call can carry a request through all three steps, as each looks at the state the one before
// left. A request without a body is done right after its head and goes straight to Finish; a
// failure changes Status and so skips the rest.
std::size_t RequestParser::Impl::Put(std::span<const std::uint8_t> data)
{
    std::size_t used = 0;
    if (!HeadBuilt)
        used = PutHead(data);
    if (Status == ParseStatus::NeedMore && HeadBuilt && !Parser->is_done())
        used += PutBody(data.subspan(used));
    if (Status == ParseStatus::NeedMore && HeadBuilt && Parser->is_done())
        Finish();
    return used;
}

std::size_t RequestParser::Impl::PutHead(std::span<const std::uint8_t> data)
{
    beast::error_code ec;
    const std::size_t used = Parser->put(boost::asio::const_buffer(data.data(), data.size()), ec);
    HeaderBytes += used;
    if (ec && ec != bhttp::error::need_more) {
        Fail(ec);
        return used;
    }
    // The head is unfinished, so bytes given but not used count as well. One that already fills
    // the limit needs at least one more byte, hence >= here, while the check for a finished head
    // uses > and accepts exactly the limit.
    if (!Parser->is_header_done()) {
        // Beast bounds the request line and the fields each; this bounds them together.
        if (HeaderBytes + (data.size() - used) >= Options.MaxHeaderSize)
            Fail(431, std::string(kHeaderTooLargeText));
        return used;
    }
    if (HeaderBytes > Options.MaxHeaderSize) {
        Fail(431, std::string(kHeaderTooLargeText));
        return used;
    }
    // Sets HeadBuilt before the coding and size checks, so a request they refuse ends in Error
    // with HeaderDone() true. ProbeRequestHead depends on this to tell a refused body from a
    // malformed head.
    BuildHead();
    // A body whose end cannot be told, or that comes in a coding we do not undo, is not read.
    if (const auto coding = JudgeTransferCoding(Current.Headers, Current.VersionMajor, Current.VersionMinor);
        coding.Status != 0) {
        Fail(coding.Status, coding.Text);
        return used;
    }
    if (ChooseBodyTarget())
        Parser->eager(true);
    return used;
}

// Beast may stop after part of the data, so it is called again with the rest. On need_more the
// remainder stays unused for the caller to give again; a call that uses nothing ends the loop,
// which could otherwise spin. Bytes behind the finished body are left for the next request.
std::size_t RequestParser::Impl::PutBody(std::span<const std::uint8_t> data)
{
    std::size_t used = 0;
    while (used < data.size() && !Parser->is_done()) {
        beast::error_code ec;
        const std::size_t n = Parser->put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
        used += n;
        if (ec == bhttp::error::need_more)
            break;
        if (ec) {
            Fail(ec);
            break;
        }
        if (n == 0)
            break;
    }
    return used;
}

void RequestParser::Impl::BuildHead()
{
    Current = std::move(Parser->Head);
    Request& r = Current;
    FillFromHead(r, Options.MethodOverride, Options.ParseParams);
    // Clamped to fit the signed field, where -1 means that no length was given.
    if (const auto length = Parser->content_length())
        r.ContentLength = static_cast<std::int64_t>(std::min<std::uint64_t>(*length, INT64_MAX));
    r.ExpectContinue = HasToken(r.Headers.Value("Expect"), "100-continue");
    r.KeepAlive = KeepConnectionOpen(Options.KeepAliveSetting, r.VersionMajor, r.VersionMinor, r.Headers);
    HeadBuilt = true;
}

// Needs the sink to be chosen already. For a body in memory BodyLimitFor can only lower the bound:
// with MaxBodySize at 16 MiB, an answer of 1 MiB gives 1 MiB and one of 32 MiB still gives 16 MiB.
std::uint64_t RequestParser::Impl::LimitFromHead() const
{
    if (Parser->Body.Sink)
        return Options.MaxStreamedBodySize;
    std::uint64_t limit = Options.MaxBodySize;
    if (Options.BodyLimitFor)
        if (const auto tighter = Options.BodyLimitFor(Current))
            limit = std::min(limit, *tighter);
    return limit;
}

bool RequestParser::Impl::ChooseBodyTarget()
{
    std::uint64_t limit = 0;
    try {
        // The hook is asked only while a body is still to come. Without one, Beast has already
        // made its finish callback, and a sink set now would never get its Finish.
        if (!Parser->is_done() && Options.OnPostStream)
            Parser->Body.Sink = Options.OnPostStream(Current);
        limit = LimitFromHead();
    } catch (const std::exception& e) {
        Fail(500, e.what());
        return false;
    }
    // Stored before the size check, so BodyLimit() also explains a 413. The check must skip a
    // length of -1, which as an unsigned number would exceed nearly every limit.
    BodyLimit = limit;
    // Refused before any of the body is read (RFC 9110 section 15.5.14).
    if (Current.ContentLength >= 0 && static_cast<std::uint64_t>(Current.ContentLength) > limit) {
        Fail(413, std::string(kBodyTooLargeText) + " (" + std::to_string(Current.ContentLength) +
                      " bytes announced, limit " + std::to_string(limit) + ")");
        return false;
    }
    // This bounds a chunked body, whose length the head does not tell; going over it comes back as
    // Beast's body_limit error.
    Parser->body_limit(limit);
    return true;
}

// The sink's own Finish has already run in Beast's callback. PostStream and Body must be moved
// over before AddFormParams, which reads both.
void RequestParser::Impl::Finish()
{
    auto& body = Parser->Body;
    Current.PostStream = std::move(body.Sink);
    Current.Body = std::move(body.Data);
    if (Options.ParseParams)
        AddFormParams(Current);
    Status = ParseStatus::Complete;
}

void RequestParser::Impl::Fail(int status, std::string text)
{
    // A failed request's body sink goes at once (a file sink takes its file with it).
    if (Parser)
        Parser->Body.Sink.reset();
    Status = ParseStatus::Error;
    ErrorStatus = status;
    ErrorText = std::move(text);
}

void RequestParser::Impl::Fail(const beast::error_code& ec)
{
    if (ec == bhttp::error::header_limit)
        Fail(431, std::string(kHeaderTooLargeText));
    else if (ec == bhttp::error::body_limit)
        Fail(413, std::string(kBodyTooLargeText) + " (limit " + std::to_string(BodyLimit) + ")");
    else if (ec == bhttp::error::bad_version)
        Fail(505, std::string(kVersionNotSupportedText));
    else if (!Parser->Body.SinkError.empty())
        Fail(500, Parser->Body.SinkError);
    else
        Fail(400, std::string(kBadRequestText) + " (" + ec.message() + ")");
}

RequestParser::RequestParser(ParserOptions options) : FImpl(std::make_unique<Impl>())
{
    // Start reads MaxHeaderSize, so the options must be in place first.
    FImpl->Options = std::move(options);
    FImpl->Start();
}

// Defined here because the unique_ptr can only delete Impl where its type is complete.
RequestParser::~RequestParser() = default;

std::size_t RequestParser::Put(std::span<const std::uint8_t> data, ParseStatus& status)
{
    std::size_t used = 0;
    // After Complete or Error nothing is used, so pipelined bytes stay with the caller until Take.
    if (FImpl->Status == ParseStatus::NeedMore)
        used = FImpl->Put(data);
    status = FImpl->Status;
    return used;
}

bool RequestParser::HeaderDone() const
{
    return FImpl->HeadBuilt;
}

const Request& RequestParser::Current() const
{
    return FImpl->Current;
}

Request RequestParser::Take()
{
    // Moved out before Start resets Current. Start also clears an error or a half-read request, so
    // ProbeRequestHead can take a head alone.
    Request done = std::move(FImpl->Current);
    FImpl->Start();
    return done;
}

int RequestParser::ErrorStatus() const
{
    return FImpl->ErrorStatus;
}

const std::string& RequestParser::ErrorText() const
{
    return FImpl->ErrorText;
}

std::uint64_t RequestParser::BodyLimit() const
{
    return FImpl->BodyLimit;
}

} // namespace qel::platform::http
