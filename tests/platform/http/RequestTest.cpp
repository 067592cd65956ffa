/*
 * Checks that IsCommandGet takes GET, HEAD and POST but not other methods or lower-case "get", and
 * that Version follows the minor number.
 */
#include "platform/http/Request.h"

#include <gtest/gtest.h>

using namespace qel::platform::http;

TEST(HttpRequest, CommandGetMethods)
{
    for (const char* m : {"GET", "HEAD", "POST"}) {
        Request r;
        r.Method = m;
        EXPECT_TRUE(r.IsCommandGet()) << m;
    }
    for (const char* m : {"PUT", "DELETE", "OPTIONS", "PATCH", "get"}) {
        Request r;
        r.Method = m;
        EXPECT_FALSE(r.IsCommandGet()) << m;
    }
}

TEST(HttpRequest, VersionText)
{
    Request r;
    r.VersionMinor = 0;
    EXPECT_EQ(r.Version(), "HTTP/1.0");
}
