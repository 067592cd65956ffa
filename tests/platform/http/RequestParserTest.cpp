/*
 * Checks the HTTP request parser with text as it would arrive on a connection. Tests either hand
 * it to FeedWhole or FeedWire, which append a piece, call Put, drop the used bytes and Take each
 * complete request, or drive a RequestParser by hand to see the states in between. NeedMore asks
 * for more bytes, Complete holds the request until Take, and Error lasts. The sample requests at
 * the top are shared, so a change to one affects several tests. Limits, hooks and body sinks come
 * in through ParserOptions.
 */
#include "platform/http/RequestParser.h"

#include "HttpTestWire.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace qel::platform::http;
using qel::test::Bytes;
using qel::test::FeedWhole;
using qel::test::FeedWire;

namespace {

// Has escapes and a plus sign in the target, a field name that comes twice in different case, and
// a quoted cookie value.
const std::string kGet = "GET /docs/a%20b.html?x=1&name=J%C3%B6rg+M HTTP/1.1\r\n"
                         "Host: example.test:8443\r\n"
                         "X-Custom: one\r\n"
                         "Cookie: IDHTTPSESSIONID=ABC; theme=\"dark\"\r\n"
                         "x-custom: two\r\n"
                         "\r\n";
// Content-Length must match the body: a=1& is 4 characters and b=two+words 11, together 15.
const std::string kPostForm = "POST /form HTTP/1.1\r\nHost: h\r\n"
                              "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
                              "Content-Length: 15\r\n\r\n"
                              "a=1&b=two+words";
// The chunk sizes count data only: 5 for hello and 7 for the comma, the blank and world. The
// extension after the 7 and the trailer field must be read past without reaching the body.
const std::string kChunked = "PUT /up?q HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n";
const std::string kHttp10 = "HEAD / HTTP/1.0\r\n\r\n";

std::string BodyOf(const Request& r)
{
    return std::string(r.BodyText());
}

// What a request looks like when compared across different ways of feeding it.
std::string Summary(const Request& r)
{
    // Field names keep their spelling and order here, so a parser that changed either when bytes
    // arrive in pieces would be noticed. Cookies and RawMethod are not compared.
    std::string s = r.Method + " " + r.Target + " " + r.Document + " ?" + r.QueryParams + " " + r.Version() +
                    " host=" + r.Host + " body=" + BodyOf(r) + " keep=" + std::to_string(r.KeepAlive);
    for (const auto& f : r.Headers)
        s += " [" + f.Name + ":" + f.Value + "]";
    for (const auto& p : r.Params)
        s += " {" + p.Name + "=" + p.Value + "}";
    return s;
}

std::vector<std::string> Summaries(const std::vector<Request>& requests)
{
    std::vector<std::string> out;
    for (const auto& r : requests)
        out.push_back(Summary(r));
    return out;
}

// The wire gives `requests` requests, or none and the error status, fed whole and byte by byte.
void ExpectVerdict(const char* aName, const std::string& aWire, int aStatus, std::size_t aRequests,
                   const ParserOptions& aOptions = {})
{
    const auto result = FeedWhole(aWire, aOptions);
    EXPECT_EQ(result.ErrorStatus, aStatus) << aName;
    EXPECT_EQ(result.Requests.size(), aStatus == 0 ? aRequests : 0u) << aName;
    // The cuts are 1 to size - 1, and FeedWire adds the end itself: a 4-byte wire is cut at 1, 2
    // and 3. The wire must not be empty, since size() - 1 would wrap to a huge count.
    std::vector<std::size_t> everyByte(aWire.size() - 1);
    std::iota(everyByte.begin(), everyByte.end(), std::size_t{1});
    EXPECT_EQ(FeedWire(aWire, everyByte, aOptions).ErrorStatus, aStatus) << aName << ", byte by byte";
}

} // namespace

TEST(HttpRequestParser, FillsTheRequestRecord)
{
    const auto result = FeedWhole(kGet);
    ASSERT_EQ(result.Requests.size(), 1u);
    const Request& r = result.Requests[0];
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.RawMethod, "GET");
    EXPECT_EQ(r.Target, "/docs/a%20b.html?x=1&name=J%C3%B6rg+M");
    // The path is decoded, %20 to a blank, while the query stays as sent. Its decoding shows in
    // Params, where %C3%B6 becomes two UTF-8 bytes and the plus a blank.
    EXPECT_EQ(r.Document, "/docs/a b.html");
    EXPECT_EQ(r.QueryParams, "x=1&name=J%C3%B6rg+M");
    EXPECT_EQ(r.Version(), "HTTP/1.1");
    EXPECT_EQ(r.Host, "example.test:8443");
    ASSERT_EQ(r.Headers.Count(), 4u);
    EXPECT_EQ(r.Headers[1].Name, "X-Custom");
    EXPECT_EQ(r.Headers[3].Name, "x-custom");
    EXPECT_EQ(r.Headers.Value("X-CUSTOM"), "one");
    EXPECT_EQ(r.Headers.Values("x-Custom"), (std::vector<std::string>{"one", "two"}));
    ASSERT_EQ(r.Params.size(), 2u);
    EXPECT_EQ(*FindValue(r.Params, "name"), "J\xC3\xB6rg M");
    EXPECT_EQ(*FindValue(r.Cookies, "IDHTTPSESSIONID"), "ABC");
    EXPECT_EQ(*FindValue(r.Cookies, "theme"), "dark");
    // -1 marks a head that has no Content-Length field.
    EXPECT_EQ(r.ContentLength, -1);
    EXPECT_TRUE(r.Body.empty());
    EXPECT_TRUE(r.IsCommandGet());
}

TEST(HttpRequestParser, DecodesFormBodiesOnlyWhenParamsAreParsed)
{
    const auto on = FeedWhole(kPostForm);
    ASSERT_EQ(on.Requests.size(), 1u);
    EXPECT_EQ(BodyOf(on.Requests[0]), "a=1&b=two+words");
    EXPECT_EQ(on.Requests[0].ContentLength, 15);
    ASSERT_EQ(on.Requests[0].Params.size(), 2u);
    EXPECT_EQ(*FindValue(on.Requests[0].Params, "b"), "two words");

    // Turning the option off covers both sources of Params, the query of kGet and the form body of
    // kPostForm, and leaves the body itself unchanged.
    ParserOptions off;
    off.ParseParams = false;
    const auto offResult = FeedWhole(kGet + kPostForm, off);
    ASSERT_EQ(offResult.Requests.size(), 2u);
    EXPECT_TRUE(offResult.Requests[0].Params.empty());
    EXPECT_TRUE(offResult.Requests[1].Params.empty());
    EXPECT_EQ(BodyOf(offResult.Requests[1]), "a=1&b=two+words");
}

TEST(HttpRequestParser, DecodesChunkedBodies)
{
    const auto result = FeedWhole(kChunked);
    ASSERT_EQ(result.Requests.size(), 1u);
    EXPECT_EQ(BodyOf(result.Requests[0]), "hello, world");
    EXPECT_EQ(result.Requests[0].Method, "PUT");
    EXPECT_FALSE(result.Requests[0].IsCommandGet());
    EXPECT_FALSE(result.Requests[0].Headers.Has("X-Trailer")) << "trailer fields stay out of the head";
    // The trailer and its closing blank line must be used up as well, or they would be taken for
    // the start of the next request.
    EXPECT_TRUE(result.Left.empty());
}

TEST(HttpRequestParser, SplitAtEveryByteGivesTheSameRequests)
{
    for (const std::string& wire : {kGet, kPostForm, kChunked, kHttp10, kGet + kChunked + kPostForm + kHttp10}) {
        const auto whole = Summaries(FeedWhole(wire).Requests);
        ASSERT_FALSE(whole.empty());
        // Runs from 1 to size - 1, so neither piece is empty. In the joined wire the cuts also
        // fall inside later requests, when the parser has already given up earlier ones.
        for (std::size_t cut = 1; cut < wire.size(); ++cut) {
            const auto split = FeedWire(wire, {cut});
            EXPECT_EQ(Summaries(split.Requests), whole) << "cut at " << cut;
            EXPECT_TRUE(split.Left.empty()) << "cut at " << cut;
        }
        std::vector<std::size_t> everyByte(wire.size() - 1);
        std::iota(everyByte.begin(), everyByte.end(), std::size_t{1});
        EXPECT_EQ(Summaries(FeedWire(wire, everyByte).Requests), whole) << "one byte at a time";
    }
}

TEST(HttpRequestParser, PipelinedRequestsLeaveTheRestForTheNext)
{
    const std::string second = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string wire = kPostForm + second + "GET /thi";
    RequestParser parser;
    ParseStatus status;
    std::size_t used = parser.Put(Bytes(wire), status);
    ASSERT_EQ(status, ParseStatus::Complete);
    EXPECT_EQ(used, kPostForm.size());
    // The finished request is still in the parser, so Put uses 0 bytes. The same subspan is
    // offered again after Take, which is why used is not advanced here.
    EXPECT_EQ(parser.Put(Bytes(wire).subspan(used), status), 0u) << "nothing more until the request is taken";
    EXPECT_EQ(parser.Take().Document, "/form");

    const std::size_t used2 = parser.Put(Bytes(wire).subspan(used), status);
    ASSERT_EQ(status, ParseStatus::Complete);
    EXPECT_EQ(used2, second.size());
    EXPECT_EQ(parser.Take().Document, "/second");

    parser.Put(Bytes(wire).subspan(used + used2), status);
    EXPECT_EQ(status, ParseStatus::NeedMore);
}

TEST(HttpRequestParser, LimitsRejectWithTheirStatus)
{
    ParserOptions small;
    // The bound covers the request line and the fields together. With pad at 200, the first case
    // has a head of 16 + 3 + 200 + 4 = 223 bytes and passes; in the line plus fields case the two
    // parts are 216 and 207, each below 256, but 423 in all.
    small.MaxHeaderSize = 256;
    // Ten bytes pass and eleven do not. A declared length is refused from the head alone, while a
    // chunked body is refused as its sizes add up past the bound, 6 + 5 = 11.
    small.MaxBodySize = 10;
    const std::string pad(200, 'x');
    struct Case {
        const char* name;
        std::string wire;
        int status; // 0: accepted
    } cases[] = {
        {"header within the limit", "GET / HTTP/1.1\r\nA: " + pad + "\r\n\r\n", 0},
        {"header over the limit", "GET / HTTP/1.1\r\nA: " + pad + pad + "\r\n\r\n", 431},
        {"long target", "GET /" + pad + pad + " HTTP/1.1\r\n\r\n", 431},
        {"line plus fields over the limit", "GET /" + pad + " HTTP/1.1\r\nA: " + pad + "\r\n\r\n", 431},
        {"unterminated header", "GET / HTTP/1.1\r\nA: " + pad + pad, 431},
        {"body at the limit", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 0},
        {"declared body over the limit, nothing sent", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413},
        {"chunked body over the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n01234\r\n0\r\n\r\n", 413},
        {"bad request line", "GET\r\n\r\n", 400},
        {"HTTP/2.0 on the request line", "GET / HTTP/2.0\r\n\r\n", 505},
        {"length and chunked together", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"unparsable length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
    };
    for (const auto& c : cases)
        ExpectVerdict(c.name, c.wire, c.status, 1, small);
}

// RFC 9112 section 6: a body's end is told by chunked alone, as the last coding; anything else
// is refused before a byte of the body is taken, so what follows is never read as a request.
TEST(HttpRequestParser, TransferCodingsOtherThanChunkedAloneAreRefused)
{
    // 501 goes to chunked as the last coding after a different one; 400 goes to lists where
    // chunked is missing, repeated or not last, and to chunked on HTTP/1.0.
    const struct {
        const char* Name;
        std::string Head;
        int Status; // 0: accepted
    } cases[] = {
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 0},
        {"chunked, any case and blanks", "POST / HTTP/1.1\r\nTransfer-Encoding:  ChunKed \r\n", 0},
        {"chunked, identity", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n", 400},
        {"identity alone", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n", 400},
        {"gzip alone", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", 400},
        {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n", 400},
        {"gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
        {"gzip then chunked in two fields", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         501},
        {"chunked on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", 400},
    };
    // The first line break ends the head, then come a whole chunked body and a second request. An
    // accepted row thus gives 2 requests; a refused one must give none, so /next is not read out
    // of the refused body.
    const std::string bodyAndNext = "\r\n5\r\nhello\r\n0\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
    for (const auto& c : cases)
        ExpectVerdict(c.Name, c.Head + bodyAndNext, c.Status, 2);
}

TEST(HttpRequestParser, ABoundChosenFromTheHeadRefusesBodiesPastIt)
{
    ParserOptions options;
    // The hook decides from the parsed head. 5 replaces the general bound for /small, and nullopt
    // leaves that one in force, so the 6 bytes for /big pass.
    options.BodyLimitFor = [](const Request& head) -> std::optional<std::uint64_t> {
        if (head.Document == "/small")
            return 5;
        return std::nullopt;
    };
    const struct {
        const char* Name;
        std::string Wire;
        int Status;
    } cases[] = {
        {"announced within", "POST /small HTTP/1.1\r\nContent-Length: 5\r\n\r\n01234", 0},
        {"announced past it, nothing sent", "POST /small HTTP/1.1\r\nContent-Length: 6\r\n\r\n", 413},
        {"chunked past it", "POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n0\r\n\r\n", 413},
        {"another endpoint", "POST /big HTTP/1.1\r\nContent-Length: 6\r\n\r\n012345", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FeedWhole(c.Wire, options).ErrorStatus, c.Status) << c.Name;
    // Driven by hand, because FeedWhole gives back the status but neither the error text nor the
    // bound.
    RequestParser parser(options);
    ParseStatus status;
    parser.Put(Bytes("POST /small HTTP/1.1\r\nContent-Length: 16000000\r\n\r\n"), status);
    EXPECT_EQ(parser.ErrorText(), std::string(kBodyTooLargeText) + " (16000000 bytes announced, limit 5)");
    EXPECT_EQ(parser.BodyLimit(), 5u);
}

TEST(HttpRequestParser, ErrorIsStickyAndExplained)
{
    ParserOptions small;
    small.MaxBodySize = 1;
    RequestParser parser(small);
    ParseStatus status;
    parser.Put(Bytes("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n"), status);
    ASSERT_EQ(status, ParseStatus::Error);
    EXPECT_EQ(parser.ErrorStatus(), 413);
    EXPECT_EQ(parser.ErrorText(), std::string(kBodyTooLargeText) + " (2 bytes announced, limit 1)");
    // After an error Put uses nothing and repeats the status, so a caller that loops until its
    // bytes are used must leave on Error, as FeedWire does.
    EXPECT_EQ(parser.Put(Bytes("ab"), status), 0u);
    EXPECT_EQ(status, ParseStatus::Error);
}

TEST(HttpRequestParser, PostMethodOverrideHeaders)
{
    struct Case {
        std::string line;
        std::string header;
        bool enabled;
        std::string method;
    } cases[] = {
        {"POST", "X-HTTP-Method: DELETE", true, "DELETE"},
        {"POST", "x-method-override: PUT", true, "PUT"},
        {"POST", "X-HTTP-Method: DELETE", false, "POST"},
        {"GET", "X-HTTP-Method: DELETE", true, "GET"},
        {"POST", "X-HTTP-Method: ", true, "POST"},
    };
    // The header replaces Method only if the option is on, the request line says POST and the
    // value is not empty. RawMethod keeps the word from the request line in each row.
    for (const auto& c : cases) {
        ParserOptions options;
        options.MethodOverride = c.enabled;
        const auto result = FeedWhole(c.line + " / HTTP/1.1\r\n" + c.header + "\r\nContent-Length: 0\r\n\r\n", options);
        ASSERT_EQ(result.Requests.size(), 1u) << c.header;
        EXPECT_EQ(result.Requests[0].Method, c.method) << c.line << " " << c.header;
        EXPECT_EQ(result.Requests[0].RawMethod, c.line);
    }
}

TEST(HttpRequestParser, TargetForms)
{
    struct Case {
        const char* target;
        const char* document;
        const char* query;
        const char* host;
    } cases[] = {
        {"/", "/", "", "hosthdr"},
        {"/a/b%2Fc?", "/a/b/c", "", "hosthdr"},
        {"/x?y?z=%41", "/x", "y?z=%41", "hosthdr"},
        {"/%252e%252e/", "/%2e%2e/", "", "hosthdr"},
        {"/bad%zz%4", "/bad%zz%4", "", "hosthdr"},
        {"/plus+stays", "/plus+stays", "", "hosthdr"},
        {"http://other.test:81/p%61th?q=1", "/path", "q=1", "other.test:81"},
        {"http://other.test", "/", "", "other.test"},
        {"*", "*", "", "hosthdr"},
    };
    // The first question mark splits path and query, and escapes are decoded once: %252e becomes
    // %2e and not a dot. Broken escapes and a plus stay as they are in the path. A target with a
    // host overrides the Host header, and its missing path reads as /.
    for (const auto& c : cases) {
        const auto result = FeedWhole(std::string("OPTIONS ") + c.target + " HTTP/1.1\r\nHost: hosthdr\r\n\r\n");
        ASSERT_EQ(result.Requests.size(), 1u) << c.target;
        EXPECT_EQ(result.Requests[0].Document, c.document) << c.target;
        EXPECT_EQ(result.Requests[0].QueryParams, c.query) << c.target;
        EXPECT_EQ(result.Requests[0].Host, c.host) << c.target;
    }
}

TEST(HttpRequestParser, HeadIsReadyBeforeTheBodyAndExpectContinueIsSeen)
{
    RequestParser parser;
    ParseStatus status;
    const std::string head = "POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
    EXPECT_EQ(parser.Put(Bytes(head), status), head.size());
    // NeedMore alone does not tell whether the head is there. Together with HeaderDone it means
    // that only the body is awaited, and Current can be read before Take; a client that sent
    // Expect may be waiting for an answer at this point.
    EXPECT_EQ(status, ParseStatus::NeedMore);
    ASSERT_TRUE(parser.HeaderDone());
    EXPECT_TRUE(parser.Current().ExpectContinue);
    EXPECT_EQ(parser.Current().Document, "/up");
    EXPECT_EQ(parser.Put(Bytes("abcd"), status), 4u);
    EXPECT_EQ(status, ParseStatus::Complete);
    EXPECT_EQ(BodyOf(parser.Take()), "abcd");
}

namespace {
// Gathers what the parser writes, counts the calls and notes Finish. With Throw set it fails
// before it stores anything, which lets a test see how the parser handles a failing destination.
struct RecordingSink : BodySink {
    std::string Data;
    int Writes = 0;
    bool Finished = false;
    bool Throw = false;
    void Write(std::span<const std::uint8_t> bytes) override
    {
        if (Throw)
            throw std::runtime_error("disk full");
        Data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        ++Writes;
    }
    void Finish() override { Finished = true; }
};
} // namespace

TEST(HttpRequestParser, PostStreamHookTakesTheBody)
{
    auto sink = std::make_shared<RecordingSink>();
    std::string seenDocument, seenType;
    ParserOptions options;
    options.MaxBodySize = 4; // a streamed body is not held to the in-memory limit
    // Returning a sink sends the body there, and nullptr keeps it in memory. The captured strings
    // show that the path and the content type are known when the hook runs.
    options.OnPostStream = [&](const Request& head) -> std::shared_ptr<BodySink> {
        seenDocument = head.Document;
        seenType = head.ContentType();
        return head.ContentType().find("multipart/form-data") != std::string::npos ? sink : nullptr;
    };
    const std::string body = "--b\r\ncontent\r\n--b--\r\n";
    const std::string wire = "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    // The 21 body bytes arrive as 11, 7 and 3, so the sink must be written to while the body is
    // still incomplete.
    const auto split = FeedWire(wire, {wire.size() - 10, wire.size() - 3}, options);
    ASSERT_EQ(split.Requests.size(), 1u);
    const Request& r = split.Requests[0];
    EXPECT_EQ(seenDocument, "/upload");
    EXPECT_EQ(seenType, "multipart/form-data; boundary=b");
    EXPECT_TRUE(r.Body.empty());
    EXPECT_EQ(r.PostStream, sink);
    EXPECT_EQ(sink->Data, body);
    EXPECT_GE(sink->Writes, 2);
    EXPECT_TRUE(sink->Finished);

    // Without a sink the in-memory limit applies.
    const auto kept = FeedWhole("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", options);
    // There is no Content-Type here, so the hook returns nullptr and 5 bytes meet the bound of 4.
    EXPECT_EQ(kept.ErrorStatus, 413);
}

TEST(HttpRequestParser, FailingSinkOrHookAnswers500)
{
    auto sink = std::make_shared<RecordingSink>();
    sink->Throw = true;
    ParserOptions options;
    options.OnPostStream = [&](const Request&) { return sink; };
    RequestParser parser(options);
    ParseStatus status;
    // The exception from Write must not leave Put: it becomes status 500, with the exception's
    // text as the error text.
    parser.Put(Bytes("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"), status);
    EXPECT_EQ(status, ParseStatus::Error);
    EXPECT_EQ(parser.ErrorStatus(), 500);
    EXPECT_EQ(parser.ErrorText(), "disk full");

    options.OnPostStream = [](const Request&) -> std::shared_ptr<BodySink> { throw std::runtime_error("no folder"); };
    EXPECT_EQ(FeedWhole("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", options).ErrorStatus, 500);

    ParserOptions limited;
    // A sink is free of MaxBodySize but has this bound of its own: 3 announced bytes exceed 2,
    // which gives 413 and not 500.
    limited.MaxStreamedBodySize = 2;
    limited.OnPostStream = [](const Request&) { return std::make_shared<RecordingSink>(); };
    EXPECT_EQ(FeedWhole("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", limited).ErrorStatus, 413);
}

TEST(HttpRequestParser, AFailedRequestLetsItsSinkGoAtOnce)
{
    struct Case {
        const char* What;
        std::string Wire;
        int Status;
    };
    const Case cases[] = {
        {"announced length over the bound", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", 413},
        {"chunked body growing past the bound",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n", 413},
        {"broken chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nzz\r\n", 400},
    };
    for (const auto& c : cases) {
        // Watches the sink without owning it. The hook's local pointer is gone once the hook
        // returns, so seen expires as soon as the parser lets go of its own.
        std::weak_ptr<RecordingSink> seen;
        ParserOptions options;
        // The first row announces 9, over 6 from the head on; the second passes with 4 and fails
        // at 4 + 4 = 8; the third stays below 6 and fails on zz, which is no hexadecimal size.
        options.MaxStreamedBodySize = 6;
        options.OnPostStream = [&](const Request&) {
            auto sink = std::make_shared<RecordingSink>();
            seen = sink;
            return sink;
        };
        RequestParser parser(options);
        ParseStatus status;
        parser.Put(Bytes(c.Wire), status);
        EXPECT_EQ(status, ParseStatus::Error) << c.What;
        EXPECT_EQ(parser.ErrorStatus(), c.Status) << c.What;
        // parser is still alive here, so the sink must have been let go on the error itself and
        // not by the destructor.
        EXPECT_TRUE(seen.expired()) << c.What << ": the parser still holds the sink";
    }
}
