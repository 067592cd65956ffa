/*
 * Checks how an argument list becomes a host, a port and server choices, and how such choices show
 * up on the WebSocket server. The parsing tests walk tables of argument lists through
 * ParseCommandLine, where an empty error text stands for acceptance. The last test skips parsing:
 * it hands choices straight to a control object and reads the settings back from its server,
 * without starting it.
 */
#include "CommandLine.h"
#include "VantorelServerControl.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::vector<std::string> Args;
    std::string Error; // empty: accepted
    std::string Host;
    std::string Port;
    bool HTTP2;
    std::string IO;
};

TEST(CommandLine, OptionsAreReadOrRefusedWithAReason)
{
    const std::vector<Case> cases = {
        {{}, "", "127.0.0.1", "8443", false, ""},
        {{"--host", "0.0.0.0", "--port=9000"}, "", "0.0.0.0", "9000", false, ""},
        {{"--http2", "--io", "epoll"}, "", "127.0.0.1", "8443", true, "epoll"},
        {{"--io=threads"}, "", "127.0.0.1", "8443", false, "threads"},
        {{"--io", "iocp"}, "--io takes threads or epoll, not iocp", "", "", false, ""},
        {{"--io"}, "missing value after --io", "", "", false, ""},
        {{"--fast"}, "unknown option: --fast", "", "", false, ""},
    };
    for (const auto& c : cases) {
        const auto cl = vantorel::ParseCommandLine(c.Args);
        SCOPED_TRACE(c.Args.empty() ? std::string("(none)") : c.Args.front());
        EXPECT_EQ(cl.Error, c.Error);
        // A refused row ends here, so its host, port and other fields are mere fillers and say
        // nothing about what the parser leaves in them.
        if (!c.Error.empty())
            continue;
        EXPECT_EQ(cl.Host, c.Host);
        EXPECT_EQ(cl.Port, c.Port);
        EXPECT_EQ(cl.Server.HTTP2, c.HTTP2);
        EXPECT_EQ(cl.Server.IO, c.IO);
    }
}

TEST(CommandLine, AllowOriginTakesOriginsRepeatedOrInACommaList)
{
    using Origins = std::vector<std::string>;
    // Repeated options add up in the order given: the third row's list of two is split at the
    // comma, the blank after it is dropped, and the second option appends a third origin. An empty
    // value and an absent one get different messages.
    const struct {
        std::vector<std::string> Args;
        std::string Error;
        Origins Allowed;
    } cases[] = {
        {{}, "", {}},
        {{"--allow-origin", "https://meet.example.org"}, "", {"https://meet.example.org"}},
        {{"--allow-origin", "https://a.org, http://localhost:3000", "--allow-origin=https://*.b.org"},
         "",
         {"https://a.org", "http://localhost:3000", "https://*.b.org"}},
        {{"--allow-origin", "https://a.org/"}, "--allow-origin takes origins such as https://host:port, not https://a.org/", {}},
        {{"--allow-origin=meet.example.org"}, "--allow-origin takes origins such as https://host:port, not meet.example.org", {}},
        {{"--allow-origin", ""}, "missing origin after --allow-origin", {}},
        {{"--allow-origin"}, "missing value after --allow-origin", {}},
    };
    for (const auto& c : cases) {
        const auto cl = vantorel::ParseCommandLine(c.Args);
        EXPECT_EQ(cl.Error, c.Error);
        if (c.Error.empty()) {
            EXPECT_EQ(cl.Server.AllowedOrigins, c.Allowed);
        }
    }
    EXPECT_NE(vantorel::UsageText("vantorel").find("--allow-origin ORIGIN"), std::string::npos);
}

TEST(CommandLine, TheIOChoiceReachesTheServer)
{
    vantorel::TVantorelServerControl control;
    EXPECT_EQ(control.WSServer().IOHandlerOptions().IOHandlerType, qel::iohDefault);
    // The steps share one control, so each starts from the state the former left: epoll selects
    // iohIOCP, and threads must then bring iohDefault back.
    control.Choose({true, "epoll"});
    EXPECT_EQ(control.WSServer().IOHandlerOptions().IOHandlerType, qel::iohIOCP);
    EXPECT_TRUE(control.WSServer().HTTP2Options().Enabled);
    control.Choose({false, "threads"});
    EXPECT_EQ(control.WSServer().IOHandlerOptions().IOHandlerType, qel::iohDefault);
    control.Choose({false, ""}); // as the options say: unchanged
    EXPECT_EQ(control.WSServer().IOHandlerOptions().IOHandlerType, qel::iohDefault);
}

} // namespace
