/*
 * Checks when a connection stays open after a request. The table goes through the parser, so it
 * also covers how the version and the Connection field reach Request::KeepAlive; the second test
 * calls KeepConnectionOpen directly with a header list.
 */
#include "platform/http/KeepAlive.h"

#include "HttpTestWire.h"

#include <gtest/gtest.h>

using namespace qel::platform::http;

TEST(HttpKeepAlive, DecisionTable)
{
    struct Case {
        bool setting;
        const char* version;
        const char* connection; // nullptr: no Connection header
        bool keep;
    } cases[] = {
        {false, "HTTP/1.1", nullptr, false},
        {false, "HTTP/1.1", "keep-alive", false},
        {false, "HTTP/1.0", "keep-alive", false},
        {true, "HTTP/1.1", nullptr, true},
        {true, "HTTP/1.1", "keep-alive", true},
        {true, "HTTP/1.1", "close", false},
        {true, "HTTP/1.1", "Close", false},
        {true, "HTTP/1.1", "Upgrade, close", false},
        {true, "HTTP/1.1", "keep-alive, close", false},
        {true, "HTTP/1.1", "closed", true},
        {true, "HTTP/1.0", nullptr, false},
        {true, "HTTP/1.0", "keep-alive", true},
        {true, "HTTP/1.0", "Keep-Alive", true},
        {true, "HTTP/1.0", "close", false},
        {true, "HTTP/1.0", "keep-alive, close", false},
        {true, "HTTP/1.0", "Upgrade", false},
    };
    // The rows with the setting off all expect false. With it on, HTTP/1.1 stays open unless a
    // close token appears, and HTTP/1.0 closes unless keep-alive appears without close.
    for (const auto& c : cases) {
        std::string wire = std::string("GET / ") + c.version + "\r\n";
        if (c.connection)
            wire += std::string("Connection: ") + c.connection + "\r\n";
        wire += "\r\n";
        ParserOptions options;
        options.KeepAliveSetting = c.setting;
        const auto result = qel::test::FeedWhole(wire, options);
        ASSERT_EQ(result.Requests.size(), 1u) << wire;
        EXPECT_EQ(result.Requests[0].KeepAlive, c.keep)
            << "setting " << c.setting << ", " << c.version << ", " << (c.connection ? c.connection : "(none)");
    }
}

TEST(HttpKeepAlive, SeveralConnectionFieldsCount)
{
    HeaderList h;
    h.Add("Connection", "keep-alive");
    h.Add("Connection", "close");
    EXPECT_FALSE(KeepConnectionOpen(true, 1, 1, h));
    EXPECT_FALSE(KeepConnectionOpen(true, 1, 0, h));
    // Remove has to take out both Connection fields here; a close left behind would still turn the
    // last answer to false.
    h.Remove("Connection");
    h.Add("Connection", "keep-alive");
    EXPECT_TRUE(KeepConnectionOpen(true, 1, 0, h));
}
