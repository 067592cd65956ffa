// Header lists: the request and response checks with their texts, lines turned into fields,
// and the values read from a list.
#include "qelHTTP2_Frame.h"

#include <gtest/gtest.h>

using namespace qel;

namespace {

// A request that passes all checks, from which most cases are made by adding or removing fields.
// It ends with a regular field, so a pseudo-header appended to it is out of order.
const TqelHTTP2HeaderList kRequest = {
    {":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "127.0.0.1:8443"}, {"accept", "*/*"}};

// The list is taken by value, so kRequest stays as it is for the other cases. The additions go at
// the end, which matters to the checks that depend on order.
TqelHTTP2HeaderList With(TqelHTTP2HeaderList aList, std::initializer_list<TqelHTTP2_TableEntry> aMore)
{
    aList.insert(aList.end(), aMore.begin(), aMore.end());
    return aList;
}

// Removes all fields whose name equals one of the given names and keeps the others in order.
TqelHTTP2HeaderList Without(TqelHTTP2HeaderList aList, std::initializer_list<std::string_view> aNames)
{
    std::erase_if(aList, [&](const TqelHTTP2_TableEntry& f) {
        return std::find(aNames.begin(), aNames.end(), f.Name) != aNames.end();
    });
    return aList;
}

// Gives the message of the error, or "ok" when there is none, so a case needs just one expected
// text. On the way it checks that a refused list is a PROTOCOL_ERROR answered with GOAWAY, which
// ends the connection and not just the stream.
std::string Checked(const TqelHTTP2HeaderList& aList, Th2FrameRole aRole = h2frServerRead)
{
    const auto error = CheckHeaderList(aList, aRole);
    if (!error)
        return "ok";
    EXPECT_EQ(error->ErrorCode, h2erPROTOCOL_ERROR);
    EXPECT_EQ(error->ErrorResponse, h2errGO_AWAY);
    return error->Message;
}

} // namespace

TEST(HeaderList, RequestAndResponseChecks)
{
    // Where a list breaks several rules, the expected text shows which check comes first: a second
    // :path behind accept is reported for its position, not as a duplicate, and with both :scheme
    // and :authority gone :scheme is named. The :status case drops accept first, so that the name
    // is what gets refused and not the position. The name with a NUL is built with its length of
    // 3, since a plain literal would end at the NUL and leave "x".
    struct Case {
        const char* name;
        TqelHTTP2HeaderList list;
        std::string result;
        Th2FrameRole role = h2frServerRead;
    } cases[] = {
        {"a browser's request", kRequest, "ok"},
        {"te: trailers", With(kRequest, {{"te", "trailers"}}), "ok"},
        {"te: gzip", With(kRequest, {{"te", "gzip"}}), R"(TE HEADER must not contain any value other than "trailers".)"},
        {"Host as a name", With(kRequest, {{"Host", "x"}}), "HEADER name cannot contain UPPERCASE letters."},
        {"connection-specific field", With(kRequest, {{"keep-alive", "5"}}), "CONNECTION HEADER fields are not allowed."},
        {"transfer-encoding", With(kRequest, {{"transfer-encoding", "chunked"}}), "CONNECTION HEADER fields are not allowed."},
        {"pseudo-header after a regular field", With(kRequest, {{":path", "/x"}}),
         "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."},
        {"no :scheme and no :authority", Without(kRequest, {":scheme", ":authority"}), "PSEUDO-HEADER :scheme not found."},
        {"no :authority", Without(kRequest, {":authority"}), "PSEUDO-HEADER :authority not found."},
        {"CONNECT", {{":method", "CONNECT"}, {":authority", "example.com:443"}}, "PSEUDO-HEADER :scheme not found."},
        {"lower-case method", {{":method", "get"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}},
         R"(PSEUDO-HEADER :method value "get" is invalid.)"},
        {"empty path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}, {":authority", "a"}},
         R"(PSEUDO-HEADER :path value "" is invalid.)"},
        {"duplicated :path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":path", "/"}, {":authority", "a"}},
         "PSEUDO-HEADER field cannot be duplicated."},
        {"unknown pseudo-header", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}, {":x", "1"}},
         "PSEUDO-HEADER field is Unknown."},
        {":status in a request", With(Without(kRequest, {"accept"}), {{":status", "200"}}),
         "PSEUDO-HEADER field is Unknown."},
        {"line break in a value", With(kRequest, {{"x-a", "1\r\nx-b: 2"}}), "HEADER field cannot contain CR, LF or NUL."},
        {"NUL in a name", With(kRequest, {{std::string("x\0a", 3), "1"}}), "HEADER field cannot contain CR, LF or NUL."},
        {"a response", {{":status", "404"}, {"server", "x"}}, "ok", h2frClientRead},
        {"a response without :status", {{"server", "x"}}, "PSEUDO-HEADER :status not found.", h2frClientRead},
        {"a response with a text status", {{":status", "abc"}}, R"(PSEUDO-HEADER :status value "abc" is invalid.)",
         h2frClientRead},
        {"a request's pseudo-header in a response", {{":status", "200"}, {":path", "/"}}, "PSEUDO-HEADER field is Unknown.",
         h2frClientRead},
        {"the writing side checks nothing", {{"Host", "x"}}, "ok", h2frServerWrite},
    };
    // The expectation does not stop the loop, so one run reports all failing cases by name.
    for (const auto& c : cases)
        EXPECT_EQ(Checked(c.list, c.role), c.result) << c.name;
}

TEST(HeaderList, LinesBecomeLowerCaseFieldsWithTrimmedValues)
{
    // Seven lines give six fields, as the empty line is skipped while x-empty: becomes a field
    // with an empty value. The colon that splits a line is the first one after the start: ":path:
    // /a:b" gives the name :path and the value /a:b, and the location keeps the colon of its URL.
    const std::vector<std::string> lines = {":status: 200",  "Content-Type: text/html", "location:  http://a/b?c=d ",
                                            "",              "x-empty:",                "X-Tight:v",
                                            ":path: /a:b"};
    const TqelHTTP2HeaderList expected = {{":status", "200"}, {"content-type", "text/html"}, {"location", "http://a/b?c=d"},
                                          {"x-empty", ""},    {"x-tight", "v"},             {":path", "/a:b"}};
    EXPECT_EQ(HeaderEntriesFromLines(lines), expected);
}

TEST(HeaderList, ValuesReadFromTheList)
{
    TqelHTTP2_Frame_Headers headers;
    // The charset is found behind another parameter and with a capital letter in its name. The
    // content length is above 4294967295, so it has to be read into more than 32 bits.
    headers.Headers = {{":status", "301"},
                       {":method", "POST"},
                       {"location", "/moved"},
                       {"content-type", "application/json; q=1; Charset=utf-8"},
                       {"content-length", "5000000000"}};
    EXPECT_EQ(headers.Status(), 301);
    EXPECT_EQ(headers.Method(), "POST");
    EXPECT_EQ(headers.Location(), "/moved");
    EXPECT_EQ(headers.Charset(), "utf-8");
    EXPECT_EQ(headers.ContentLength(), 5000000000);
    // The same object gives new answers after its list is replaced, so the values come from the
    // current list. Numbers that cannot be read give 0, and without a content-type the charset is
    // empty.
    headers.Headers = {{":status", "x"}, {"content-length", "-"}};
    EXPECT_EQ(headers.Status(), 0);
    EXPECT_EQ(headers.ContentLength(), 0);
    EXPECT_EQ(headers.Charset(), "");

    TqelHTTP2_Frame_PushPromise promise;
    promise.Headers = {{":method", "GET"}, {":path", "/style.css"}};
    // A promise gives its method as an enumeration value, where the headers frame above gives the
    // text.
    EXPECT_EQ(promise.Method(), h2meGet);
    EXPECT_EQ(promise.URL(), "/style.css");
    promise.Headers = {{":method", "BREW"}};
    // A method name the enumeration does not know reads as h2meHead, so this value alone does not
    // prove that HEAD was sent.
    EXPECT_EQ(promise.Method(), h2meHead);
}
