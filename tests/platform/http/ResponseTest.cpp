/*
 * Checks the reason phrases of some status codes and the response built from an exception.
 */
#include "platform/http/Response.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace qel::platform::http;

TEST(HttpResponse, ReasonPhrases)
{
    EXPECT_EQ(StatusText(200), "OK");
    EXPECT_EQ(StatusText(404), "Not Found");
    EXPECT_EQ(StatusText(413), "Payload Too Large");
    EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
    EXPECT_EQ(StatusText(505), "HTTP Version Not Supported");
    // A code without a phrase still gets a text, not an empty one.
    EXPECT_EQ(StatusText(599), "Unknown");
}

TEST(HttpResponse, ExceptionBecomes500WithItsMessage)
{
    const Response r = ExceptionResponse(std::runtime_error("SID not found: <b>x</b>"));
    EXPECT_EQ(r.Code, 500);
    EXPECT_EQ(r.Text(), "SID not found: <b>x</b>");
    // The message keeps its markup unescaped, so the plain type matters: as HTML the tags would
    // take effect.
    EXPECT_EQ(r.ContentType, "text/plain");
    EXPECT_EQ(r.Charset, "utf-8");
}
