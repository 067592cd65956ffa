/*
 * Checks the scanner that finds the parts of a multipart body as it streams in, giving events and
 * byte offsets rather than the data. Put takes the unused bytes, says how many it used and reports
 * at most one event, so callers drop what was used and call again. Scan does this for a body cut
 * at chosen offsets and joins the events into one line, which the tests compare with a written
 * expectation or with the line from the uncut body. Offsets count from the start of the whole
 * body, not of the current piece.
 */
#include "platform/http/MultipartScanner.h"

#include "HttpTestWire.h"
#include "support/MultipartBody.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace qel::platform::http;
using qel::test::Bytes;
using qel::test::FormPart;
using qel::test::MultipartBody;

namespace {

constexpr std::string_view kBoundary = "----qelFormBoundary7MA4YWxk";

// The events as one line: "start:a.txt end:a.txt[10,15) skipped closed".
std::string Describe(const MultipartResult& r)
{
    switch (r.Event) {
    case MultipartEvent::PartStart:
        return "start:" + r.FileName;
    case MultipartEvent::PartEnd:
        return "end:" + r.FileName + "[" + std::to_string(r.DataStart) + "," + std::to_string(r.DataEnd) + ")";
    case MultipartEvent::PartSkipped:
        return "skipped";
    case MultipartEvent::Closed:
        return "closed";
    case MultipartEvent::None:
        break;
    }
    return "none";
}

// Feeds the body in pieces ending at each cut, giving unused bytes again with the next piece.
std::string Scan(std::string_view body, std::string_view boundary, std::vector<std::size_t> cuts = {},
                 std::size_t maxHeader = kMaxPartHeaderSize)
{
    MultipartScanner scanner(boundary, maxHeader);
    std::string pending, events;
    std::size_t from = 0;
    // The end of the body acts as the last cut, so what follows the last given offset is delivered
    // too; with no cuts it is the only piece.
    cuts.push_back(body.size());
    for (const std::size_t to : cuts) {
        pending.append(body.substr(from, to - from));
        from = to;
        for (;;) {
            MultipartResult r;
            const std::size_t used = scanner.Put(Bytes(pending), r);
            EXPECT_LE(used, pending.size());
            pending.erase(0, used);
            // from counts the bytes delivered and pending holds the unused ones: 40 delivered with
            // 6 pending must give position 34.
            EXPECT_EQ(scanner.Position(), from - pending.size());
            // An event counts as progress even if no bytes were used. Only a Put with neither ends
            // the piece; leaving on used == 0 alone could lose events still due.
            if (r.Event != MultipartEvent::None)
                events += (events.empty() ? "" : " ") + Describe(r);
            else if (used == 0)
                break;
        }
    }
    return events;
}

// "end:<name>[start,end)" for data of the given length that starts skip bytes into the first
// occurrence of marker.
std::string End(const std::string& name, std::string_view body, std::string_view marker, std::size_t skip,
                std::size_t length)
{
    const std::size_t start = body.find(marker) + skip;
    return "end:" + name + "[" + std::to_string(start) + "," + std::to_string(start + length) + ")";
}

} // namespace

TEST(MultipartScanner, ReportsEachFilesNameAndWhereItsDataLies)
{
    // The length 10 is given because the data has a zero byte, where a plain C string would end.
    // Its line breaks and dashes look like the beginning of a delimiter and must come back as
    // data.
    const std::string binary("b\0\r\n-\r\n--\xff", 10);
    const std::string body = MultipartBody(kBoundary, {{"first", "a.txt", "alpha"},
                                                       {"comment", std::nullopt, "plain field"},
                                                       {"second", "b.bin", binary}});
    MultipartScanner scanner(kBoundary);
    std::vector<MultipartResult> ends;
    std::string_view rest = body;
    // r is kept across the calls, so Put must set Event anew each time, or one PartEnd would be
    // collected twice. The loop ends only when the entire body is used.
    for (MultipartResult r; !rest.empty();) {
        rest.remove_prefix(scanner.Put(Bytes(rest), r));
        if (r.Event == MultipartEvent::PartEnd)
            ends.push_back(r);
    }
    ASSERT_EQ(ends.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a.txt", "alpha"}, {"", "plain field"}, {"b.bin", binary}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ends[i].FileName, expected[i].first);
        EXPECT_EQ(body.substr(ends[i].DataStart, ends[i].DataEnd - ends[i].DataStart), expected[i].second);
    }
    EXPECT_TRUE(scanner.Closed());
    EXPECT_EQ(scanner.Position(), body.size());
}

TEST(MultipartScanner, CasesOfDelimitersHeadersAndEnds)
{
    const std::string b = "--XyZ";
    const std::string head = "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n.txt\"\r\n\r\n";
    // Over the bound of 128 that this test passes to Scan, while head with its 64 characters stays
    // under it.
    const std::string longHead = "\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    struct Case {
        const char* What;
        std::string Body;
        std::string Expected;
    };
    // head ends at offset 69 (5 for b, 64 for itself), and the next line break belongs to the
    // delimiter, so the empty file lies at [69,69).
    const std::string empty = b + head + "\r\n" + b + "--";
    const std::string field = b + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n" + b + "--";
    const std::string unclosed = b + head + "abc";
    const std::string preamble = "preamble\r\n" + b + head + "abc\r\n" + b + "--\r\nepilogue\r\n" + b + head;
    // The line break that ends the blank line also serves as the one before the delimiter, so the
    // data is empty at [15,15).
    const std::string dataIsDelimiter = b + "\r\nX: y\r\n\r\n" + b + "--";
    const std::string delimiterInHead = b + "\r\nX: y\r\n" + b + head + "d\r\n" + b + "--";
    const std::string dashesInData = b + head + "x--XyZ-\r\n-" + "\r\n" + b + "--";
    const std::string tooLong = b + longHead + "skipped data\r\n" + b + head + "kept\r\n" + b + "--";
    const std::string padded = b + "  \t" + head + "p\r\n" + b + "--";
    const Case cases[] = {
        {"no delimiter", "just some text\r\n--XyY\r\n", ""},
        {"only the closing delimiter", b + "--\r\n", "closed"},
        {"empty file", empty, "start:n.txt " + End("n.txt", empty, "\r\n\r\n\r\n", 4, 0) + " closed"},
        {"plain field", field, "start: " + End("", field, "\r\n\r\nv", 4, 1) + " closed"},
        {"closing delimiter missing", unclosed, "start:n.txt"},
        {"preamble and epilogue", preamble, "start:n.txt " + End("n.txt", preamble, "abc", 0, 3) + " closed"},
        {"data begins with the delimiter line", dataIsDelimiter,
         "start: " + End("", dataIsDelimiter, "\r\n\r\n", 4, 0) + " closed"},
        {"delimiter inside the headers", delimiterInHead,
         "skipped start:n.txt " + End("n.txt", delimiterInHead, "d\r\n", 0, 1) + " closed"},
        {"boundary text in data without a line break before it", dashesInData,
         "start:n.txt " + End("n.txt", dashesInData, "x--", 0, 10) + " closed"},
        {"headers over the bound", tooLong, "skipped start:n.txt " + End("n.txt", tooLong, "kept", 0, 4) + " closed"},
        {"padding after the boundary", padded, "start:n.txt " + End("n.txt", padded, "p\r\n", 0, 1) + " closed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Scan(c.Body, "XyZ", {}, 128), c.Expected) << c.What;
}

TEST(MultipartScanner, CutAtEveryByteGivesTheSameEvents)
{
    const std::string b = "--XyZ";
    // The bodies hold places where a cut can mislead: data that looks like half a delimiter, empty
    // parts, headers over the bound of 64 and a missing closing delimiter.
    const std::vector<std::string> bodies = {
        MultipartBody("XyZ", {{"a", "a.txt", "alpha\r\n-"}, {"c", std::nullopt, ""}, {"b", "b.bin", "\r\n--XyZ-"}}),
        "pre\r\n" + b + "\r\nX: y\r\n\r\n" + b + "\r\n\r\n\r\n" + b + "--\r\n" + b + "\r\n\r\nafter",
        b + "\r\nX: " + std::string(80, 'h') + "\r\n\r\nskipped\r\n" + b + "\r\n\r\nd\r\n" + b,
        MultipartBody("XyZ", {{"a", "unclosed.txt", "data"}}, false),
    };
    for (const auto& body : bodies) {
        const std::string whole = Scan(body, "XyZ", {}, 64);
        ASSERT_FALSE(whole.empty());
        std::vector<std::size_t> everyByte(body.size());
        // The offsets begin at 0, so the first piece is empty and Put is also tried with no input.
        std::iota(everyByte.begin(), everyByte.end(), 0);
        EXPECT_EQ(Scan(body, "XyZ", everyByte, 64), whole) << body;
        for (std::size_t cut = 0; cut <= body.size(); ++cut)
            EXPECT_EQ(Scan(body, "XyZ", {cut}, 64), whole) << "cut at " << cut << " of " << body;
    }
}

TEST(MultipartScanner, UnusableBoundariesFindNothing)
{
    // Both lengths lie just outside the accepted range: 0, and 71 where 70 still passes. The body
    // is built with the same boundary, so the silence comes from the refusal and not from a
    // mismatch.
    for (const std::string& boundary : {std::string(), std::string(71, 'b')}) {
        const std::string body = MultipartBody(boundary, {{"a", "a.txt", "alpha"}});
        EXPECT_FALSE(IsUsableBoundary(boundary));
        EXPECT_EQ(Scan(body, boundary), "") << boundary.size();
    }
    EXPECT_TRUE(IsUsableBoundary(std::string(70, 'b')));
}

TEST(MultipartScanner, BoundaryFromTheContentType)
{
    // A missing boundary gives an empty string, which the scanner treats as unusable. xboundary
    // must not match by its tail, and a semicolon inside quotes does not end the value.
    const std::pair<std::string, std::string> cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data; charset=utf-8; Boundary=\"a b;c\"", "a b;c"},
        {"multipart/form-data;boundary=x ;", "x"},
        {"multipart/form-data", ""},
        {"multipart/form-data; xboundary=abc", ""},
    };
    for (const auto& [type, boundary] : cases)
        EXPECT_EQ(MultipartBoundary(type), boundary) << type;
}
