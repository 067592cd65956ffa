/*
 * Checks which web origins the program accepts: those it serves itself, worked out from host and
 * port, and those chosen by the user. The first tests call the text functions directly. The last
 * one starts a real server twice on one port and reads the resulting list from the signaling
 * component, which needs a certificate in the current folder and a main dispatcher.
 */
#include "ProgramOrigins.h"
#include "VantorelServerControl.h"

#include "platform/gui/RunLoopDispatcher.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/TestCertificate.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using Origins = std::vector<std::string>;

TEST(ProgramOrigins, WhatABrowserSendsForEachAddressTheProgramIsReachedAt)
{
    const Origins loopback8443 = {"https://127.0.0.1:8443", "https://localhost:8443", "https://[::1]:8443"};
    const struct {
        std::string Host;
        std::int32_t Port;
        Origins Expected;
    } cases[] = {
        {"127.0.0.1", 8443, loopback8443},
        {"localhost", 8443, {"https://localhost:8443", "https://127.0.0.1:8443", "https://[::1]:8443"}},
        {"LocalHost", 443, {"https://localhost", "https://127.0.0.1", "https://[::1]"}},
        {"127.0.0.2", 9000, {"https://127.0.0.2:9000", "https://127.0.0.1:9000", "https://localhost:9000",
                             "https://[::1]:9000"}},
        {"127.1", 8443, loopback8443}, // as a browser reads the address
        {"0.0.0.0", 8443, {"https://0.0.0.0:8443", "https://127.0.0.1:8443", "https://localhost:8443",
                           "https://[::1]:8443"}},
        {"", 8443, loopback8443},
        {"::1", 8443, {"https://[::1]:8443", "https://127.0.0.1:8443", "https://localhost:8443"}},
        {"[::]", 8443, {"https://[::]:8443", "https://127.0.0.1:8443", "https://localhost:8443", "https://[::1]:8443"}},
        {"192.168.1.20", 8443, {"https://192.168.1.20:8443"}},
        {"Meet.Example.org", 443, {"https://meet.example.org"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vantorel::ServedOrigins(c.Host, c.Port), c.Expected) << c.Host << ":" << c.Port;
}

TEST(ProgramOrigins, OriginTextIsASchemeAndAHostWithNothingBehind)
{
    for (const char* good : {"https://meet.example.org", "http://localhost:3000", "HTTPS://[::1]:8443",
                             "https://*.example.org"})
        EXPECT_TRUE(vantorel::IsOriginText(good)) << good;
    // Even a lone slash after the host is refused, since an Origin header carries no path; user
    // names, queries and blanks are refused too.
    for (const char* bad : {"meet.example.org", "https://", "https://meet.example.org/", "https://a.org/path",
                            "https://user@a.org", "ftp://a.org", "https://a.org?x", "https://a b"})
        EXPECT_FALSE(vantorel::IsOriginText(bad)) << bad;
    // Items are trimmed and the blank one between the commas is dropped, so two remain.
    EXPECT_EQ(vantorel::SplitOriginList(" https://a.org, ,https://b.org "), (Origins{"https://a.org", "https://b.org"}));
}

// The signaling takes pages of the address the server was started on, the loopback names, and
// the chosen origins; a restart on another address takes that address instead.
TEST(ProgramOrigins, StartAllowsTheServedAndTheChosenOrigins)
{
    qel::test::TempFolder folder;
    const auto previous = std::filesystem::current_path();
    // The certificate is found by the relative name qel.pem, so the current folder has to change
    // before the server starts.
    std::filesystem::current_path(folder.Path());
    qel::test::WriteSelfSignedPem("qel.pem", "localhost");
    qel::platform::gui::RunLoopDispatcher loop;
    qel::platform::gui::SetMainDispatcher(&loop);
    {
        // The block destroys the control while the dispatcher it was started with is still
        // registered.
        vantorel::TVantorelServerControl control;
        vantorel::ServerChoices choices;
        choices.AllowedOrigins = {"https://meet.example.org"};
        control.Choose(choices);
        const auto port = std::to_string(qel::test::FreePort());
        ASSERT_TRUE(control.Start("127.0.0.1", port));
        EXPECT_EQ(control.API().OriginsAllowed(), "https://127.0.0.1:" + port + ",https://localhost:" + port +
                                                      ",https://[::1]:" + port + ",https://meet.example.org");
        const std::string url = control.BrowserURL("127.0.0.1", port, 0);
        EXPECT_TRUE(control.API().OriginAllowed(url.substr(0, url.find('/', 8)))) << url;
        EXPECT_FALSE(control.API().OriginAllowed("https://evil.example"));
        ASSERT_TRUE(control.Stop());
        // Empty choices drop meet.example.org, so the second start shows that neither it nor the
        // first order of hosts lingers.
        control.Choose({});
        ASSERT_TRUE(control.Start("localhost", port));
        EXPECT_EQ(control.API().OriginsAllowed(), "https://localhost:" + port + ",https://127.0.0.1:" + port +
                                                      ",https://[::1]:" + port);
        control.Stop();
    }
    qel::platform::gui::SetMainDispatcher(nullptr);
    std::filesystem::current_path(previous);
}

} // namespace
