/*
 * Compares the bytes written for a Response with the expected HTTP text. Options fixes the server
 * name and date, so a whole head can be compared exactly, and Written turns the output of
 * SerializeResponse into a string. The cases cover which fields the writer sets itself, which it
 * takes from the Response, and what it refuses. The last one uses ResponseWriter directly and
 * pulls a file body through Next in pieces.
 */
#include "platform/http/ResponseWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qel::platform::http;

namespace {

const auto kDate = std::chrono::system_clock::from_time_t(784111777); // Sun, 06 Nov 1994 08:49:37 GMT

WriterOptions Options(bool keepAlive, bool head = false)
{
    WriterOptions o;
    o.ServerName = "qelWebSockets 4.5.3";
    o.KeepAlive = keepAlive;
    o.HeadRequest = head;
    o.Date = kDate;
    return o;
}

std::string Written(const Response& r, const WriterOptions& o)
{
    const auto bytes = SerializeResponse(r, o);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(HttpResponseWriter, FormatsDates)
{
    EXPECT_EQ(FormatHttpDate(kDate), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHttpDate(kDate), "Sun, 06 Nov 1994 08:49:37 GMT"); // remembered
    // The text has whole seconds, so 999 ms later is still the same date.
    EXPECT_EQ(FormatHttpDate(kDate + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHttpDate(kDate + std::chrono::seconds(1)), "Sun, 06 Nov 1994 08:49:38 GMT");
    // Going back after a later second must not return the text remembered for that later one.
    EXPECT_EQ(FormatHttpDate(kDate), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpResponseWriter, WritesHeadAndBody)
{
    Response r;
    r.ContentType = "text/html";
    r.Charset = "utf-8";
    r.Headers.Add("X-One", "1");
    r.Headers.Add("Content-Length", "999"); // the writer owns framing fields
    r.Headers.Add("Connection", "upgrade");
    r.SetText("<p>hi</p>");
    // The length is counted from the body, 3 + 2 + 4 = 9 for "<p>hi</p>", and not taken from the
    // added "999". In the same way "upgrade" gives way to the keep-alive option, while X-One
    // passes through.
    EXPECT_EQ(Written(r, Options(true)), "HTTP/1.1 200 OK\r\n"
                                         "Server: qelWebSockets 4.5.3\r\n"
                                         "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                         "Content-Type: text/html; charset=utf-8\r\n"
                                         "X-One: 1\r\n"
                                         "Content-Length: 9\r\n"
                                         "Connection: keep-alive\r\n"
                                         "\r\n"
                                         "<p>hi</p>");
}

TEST(HttpResponseWriter, StatusRulesForLengthAndBody)
{
    struct Case {
        std::int32_t code;
        bool head;
        bool hasLength;
        bool hasBody;
    } cases[] = {
        {200, false, true, true}, {404, false, true, true}, {200, true, true, false},
        {204, false, false, false}, {304, false, false, false}, {101, false, false, false},
    };
    for (const auto& c : cases) {
        Response r;
        r.Code = c.code;
        r.SetText("abc");
        const std::string out = Written(r, Options(false, c.head));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(out.rfind("HTTP/1.1 " + std::to_string(c.code) + " " + std::string(StatusText(c.code)) + "\r\n", 0), 0u)
            << out;
        EXPECT_EQ(out.find("Content-Length: 3\r\n") != std::string::npos, c.hasLength) << c.code << " " << c.head;
        // The blank line is part of the match, so the body must follow the head directly.
        EXPECT_EQ(out.ends_with("\r\n\r\nabc"), c.hasBody) << c.code << " " << c.head;
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
    }
}

TEST(HttpResponseWriter, ContentTypeDefaultsAndCharset)
{
    struct Case {
        const char* type;
        const char* charset;
        const char* body;
        // An untyped response counts as HTML only when it has a body; a type that was set is
        // written even for an empty one. A charset already inside the type wins over the separate
        // field, so "latin1" stays and "utf-8" isn't added.
        const char* expected; // nullptr: no Content-Type line
    } cases[] = {
        {"", "", "x", "Content-Type: text/html\r\n"},
        {"", "", "", nullptr},
        {"application/json", "", "", "Content-Type: application/json\r\n"},
        {"text/css", "utf-8", "x", "Content-Type: text/css; charset=utf-8\r\n"},
        {"text/css; charset=latin1", "utf-8", "x", "Content-Type: text/css; charset=latin1\r\n"},
    };
    for (const auto& c : cases) {
        Response r;
        r.ContentType = c.type;
        r.Charset = c.charset;
        r.SetText(c.body);
        const std::string out = Written(r, Options(false));
        if (c.expected)
            EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("Content-Type"), std::string::npos) << out;
    }
}

TEST(HttpResponseWriter, CustomStatusTextRealmAndServerOverride)
{
    Response r;
    r.Code = 401;
    r.StatusText = "Who Are You";
    // Quotes in the realm must come out with a backslash, or the first one would end the quoted
    // string early.
    r.AuthRealm = "qel \"4.5\"";
    r.Headers.Add("Server", "other");
    const std::string out = Written(r, Options(false));
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Who Are You\r\n", 0), 0u);
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"qel \\\"4.5\\\"\"\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Server: other\r\n"), std::string::npos);
    // The added Server field replaces the one from the options; two would be wrong.
    EXPECT_EQ(out.find("qelWebSockets"), std::string::npos);
}

TEST(HttpResponseWriter, RefusesTextThatWouldSplitTheHead)
{
    // A line break in a value would start a new header line, and a space or colon in a name would
    // change where the name ends. Both are refused by throwing, not by cleaning the text up.
    auto withHeader = [](std::string name, std::string value) {
        Response r;
        r.Headers.Add(name, value);
        return r;
    };
    EXPECT_THROW(Written(withHeader("X-A", "1\r\nSet-Cookie: x=1"), Options(false)), std::invalid_argument);
    EXPECT_THROW(Written(withHeader("X-A", "1\nx"), Options(false)), std::invalid_argument);
    EXPECT_THROW(Written(withHeader("X A", "1"), Options(false)), std::invalid_argument);
    EXPECT_THROW(Written(withHeader("X-A:", "1"), Options(false)), std::invalid_argument);
    Response r;
    // The content type goes into the head by its own field, so it needs the same check as the
    // added headers.
    r.ContentType = "text/html\r\nX: y";
    r.SetText("x");
    EXPECT_THROW(Written(r, Options(false)), std::invalid_argument);
    EXPECT_NO_THROW(Written(withHeader("X-Ok!#$", "any text; \"quoted\""), Options(false)));
}

TEST(HttpResponseWriter, StreamsAFileInPieces)
{
    // The process id keeps test runs at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("qel_http_writer_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "big.bin";
    std::string content;
    // Since 7 is odd, the low byte runs through all 256 values before it repeats, so zeros and
    // line breaks are in the file too.
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>(i * 7);
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // writer opens it.
    std::ofstream(file, std::ios::binary) << content;

    Response r;
    r.ContentType = "application/octet-stream";
    r.BodyFile = file;
    ResponseWriter writer(r, Options(false));
    EXPECT_EQ(writer.ContentLength(), 1000u);
    std::vector<std::uint8_t> piece;
    // The first piece is the head alone; the body starts with the next call.
    ASSERT_TRUE(writer.Next(piece, 300));
    const std::string head(piece.begin(), piece.end());
    EXPECT_NE(head.find("Content-Length: 1000\r\n"), std::string::npos);
    std::string body;
    int pieces = 0;
    while (writer.Next(piece, 300)) {
        EXPECT_LE(piece.size(), 300u);
        body.append(piece.begin(), piece.end());
        ++pieces;
    }
    // 1000 bytes at 300 a piece: three full pieces and one of 100.
    EXPECT_EQ(pieces, 4);
    EXPECT_EQ(body, content);

    r.BodyFile = dir / "missing.bin";
    // A missing file shows at construction, before a status line could have gone out.
    EXPECT_THROW(ResponseWriter(r, Options(false)), std::runtime_error);
    std::filesystem::remove_all(dir);
}
