/*
 * Checks the option records, the document path match, the socket URL and the placeholder filling
 * against literal values, with no server or socket involved. Preset sizes, URLs and page texts run
 * as value-parameterized cases, while defaults and single rules have plain tests. The
 * parameterized placeholder cases take their options from SampleOptions, which builds a new object
 * on each call, so a case cannot see values changed by another one.
 */
#include "qelWebSocket_Server_API_RTCMultiConnection_Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel;

namespace {

struct ResolutionCase {
    TqelWSRTCMultiConnectionVideoResolution Resolution;
    std::int32_t Width, Height, FrameRate;
};

class ResolutionTable : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(ResolutionTable, SettingResolutionSetsSizeAndRate) {
    const ResolutionCase& c = GetParam();
    TqelWSRTCMultiConnection_VideoResolutionOptions v;
    // Starts all three fields at 1, a value no row expects. Without this the HD Ready row would
    // pass on the defaults alone, and since every row expects a rate of 30, nothing would show
    // that SetResolution writes FrameRate.
    v.Width = v.Height = v.FrameRate = 1;
    v.SetResolution(c.Resolution);
    EXPECT_EQ(v.Resolution(), c.Resolution);
    EXPECT_EQ(v.Width, c.Width);
    EXPECT_EQ(v.Height, c.Height);
    EXPECT_EQ(v.FrameRate, c.FrameRate);
}

// rtcvrCustom has no row because it brings no size of its own; the test that selects it after Full
// HD covers what it keeps.
INSTANTIATE_TEST_SUITE_P(AllNamed, ResolutionTable,
                         ::testing::Values(ResolutionCase{rtcvrSD, 352, 240, 30},
                                           ResolutionCase{rtcvr360p, 480, 360, 30},
                                           ResolutionCase{rtcvr480p, 858, 480, 30},
                                           ResolutionCase{rtcvrHDReady, 1280, 720, 30},
                                           ResolutionCase{rtcvrFullHD, 1920, 1080, 30},
                                           ResolutionCase{rtcvrUltraHD, 3860, 2160, 30}));

TEST(VideoResolution, DefaultIsHDReadyAt1280x720x30) {
    TqelWSRTCMultiConnection_VideoResolutionOptions v;
    EXPECT_EQ(v.Resolution(), rtcvrHDReady);
    EXPECT_EQ(v.Width, 1280);
    EXPECT_EQ(v.Height, 720);
    EXPECT_EQ(v.FrameRate, 30);
}

// Selecting custom changes only the reported resolution: the 1920, 1080 and 30 written by the Full
// HD preset stay as a starting point, and a later width of 640 does not alter the selection.
TEST(VideoResolution, CustomAfterFullHDKeeps1920x1080At30UntilNumbersChange) {
    TqelWSRTCMultiConnection_VideoResolutionOptions v;
    v.SetResolution(rtcvrFullHD);
    v.SetResolution(rtcvrCustom);
    EXPECT_EQ(v.Resolution(), rtcvrCustom);
    EXPECT_EQ(v.Width, 1920);
    EXPECT_EQ(v.Height, 1080);
    EXPECT_EQ(v.FrameRate, 30);
    v.Width = 640;
    EXPECT_EQ(v.Width, 640);
    EXPECT_EQ(v.Resolution(), rtcvrCustom);
}

// Resolution() reports the last preset chosen, not one worked out from the numbers. After SD
// (352x240 at 30), writing 1000 and 15 still reports rtcvrSD, so code that needs the real size
// must read the fields.
TEST(VideoResolution, WritingNumbersDirectlyLeavesResolution) {
    TqelWSRTCMultiConnection_VideoResolutionOptions v;
    v.SetResolution(rtcvrSD);
    v.Width = 1000;
    v.FrameRate = 15;
    EXPECT_EQ(v.Resolution(), rtcvrSD);
    EXPECT_EQ(v.Height, 240);
}

TEST(RTCMultiConnectionOptions, Defaults) {
    TqelWSRTCMultiConnection_Options o;
    EXPECT_EQ(o.Server.Host, "127.0.0.1");
    EXPECT_EQ(o.Server.Port, 443);
    EXPECT_EQ(o.MessageEventName, "qelRTCMultiConnection");
    EXPECT_TRUE(o.IceServers.empty());
    EXPECT_EQ(o.HTMLDocuments.VideoConferencing, "/RTCMultiConnection-VideoConferencing.html");
    EXPECT_EQ(o.HTMLDocuments.ScreenSharing, "/RTCMultiConnection-ScreenSharing.html");
    EXPECT_EQ(o.HTMLDocuments.VideoBroadcasting, "/RTCMultiConnection-VideoBroadcasting.html");
    // The footer is matched in two pieces around the link's attributes, so the link target itself
    // is not pinned here.
    EXPECT_NE(o.Footer.find("<small>qelWebSockets WebRTC Demo - based on <a "), std::string::npos);
    EXPECT_NE(o.Footer.find(">RTCMultiConnection</a> project</small>"), std::string::npos);
}

TEST(RTCMultiConnectionOptions, IsHTMLDocumentComparesPathsWithCase) {
    TqelWSRTCMultiConnection_HTMLDocuments d;
    EXPECT_TRUE(d.IsHTMLDocument("/RTCMultiConnection-VideoConferencing.html"));
    EXPECT_TRUE(d.IsHTMLDocument("/RTCMultiConnection-ScreenSharing.html"));
    EXPECT_TRUE(d.IsHTMLDocument("/RTCMultiConnection-VideoBroadcasting.html"));
    EXPECT_FALSE(d.IsHTMLDocument("/rtcmulticonnection-videoconferencing.html"));
    EXPECT_FALSE(d.IsHTMLDocument("/qelRTCMultiConnection.js"));
    EXPECT_FALSE(d.IsHTMLDocument(""));
    // Changing a member takes effect at once: the new path matches and the former one stops
    // matching, so the answer comes from the current members and not from a fixed list.
    d.ScreenSharing = "/share.html";
    EXPECT_TRUE(d.IsHTMLDocument("/share.html"));
    EXPECT_FALSE(d.IsHTMLDocument("/RTCMultiConnection-ScreenSharing.html"));
}

struct SocketURLCase {
    std::string Host;
    std::int32_t Port;
    std::string URL;
};

class SocketURL : public ::testing::TestWithParam<SocketURLCase> {};

TEST_P(SocketURL, HttpsHostPortAndSlash) {
    TqelWSRTCMultiConnection_ServerOptions s;
    s.Host = GetParam().Host;
    s.Port = GetParam().Port;
    EXPECT_EQ(RTCMultiConnectionSocketURL(s), GetParam().URL);
}

// The port is left out only when it is 443, the default for https. Port 80 is written because the
// scheme stays https, and 0 is written as it stands, not taken as unset.
INSTANTIATE_TEST_SUITE_P(Ports, SocketURL,
                         ::testing::Values(SocketURLCase{"127.0.0.1", 443, "https://127.0.0.1/"},
                                           SocketURLCase{"127.0.0.1", 8443, "https://127.0.0.1:8443/"},
                                           SocketURLCase{"example.org", 80, "https://example.org:80/"},
                                           SocketURLCase{"localhost", 0, "https://localhost:0/"}));

struct PlaceholderCase {
    const char* Name;
    std::string Page;
    std::string Filled;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlaceholderCase. Failure messages then show the case name in place of a dump of the object.
void PrintTo(const PlaceholderCase& c, std::ostream* os) { *os << c.Name; }

// Options every placeholder case uses.
TqelWSRTCMultiConnection_Options SampleOptions() {
    TqelWSRTCMultiConnection_Options o;
    o.Server.Port = 8443;
    o.MessageEventName = "evt";
    // The entries carry no line ends. Filling adds CRLF after each one, the last included, so
    // these three give three complete lines.
    o.IceServers = {"[", "{ urls: 'stun:a' }", "]"};
    o.Footer = "<p>F</p>";
    o.VideoResolution.SetResolution(rtcvrFullHD);
    // Must follow SetResolution, which writes 30 into FrameRate; in the other order the Resolution
    // case would read 1920x1080@30.
    o.VideoResolution.FrameRate = 25;
    return o;
}

class Placeholders : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(Placeholders, ReplacedInPageText) {
    EXPECT_EQ(ReplaceRTCMultiConnectionPlaceholders(GetParam().Page, SampleOptions()), GetParam().Filled);
}

// The lambda turns Name into the last part of the test name, so names must be unique and limited
// to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Placeholders,
    ::testing::Values(
        PlaceholderCase{"SocketURL", "u='<#socket_url>';", "u='https://127.0.0.1:8443/';"},
        PlaceholderCase{"MessageEvent", "e='<#socket_message_event>'", "e='evt'"},
        PlaceholderCase{"IceServersEachLineEndsInCRLF", "s=<#ice_servers>;",
                        "s=[\r\n{ urls: 'stun:a' }\r\n]\r\n;"},
        PlaceholderCase{"Footer", "<#footer></body>", "<p>F</p></body>"},
        PlaceholderCase{"Resolution", "<#resolution_width>x<#resolution_height>@<#resolution_framerate>",
                        "1920x1080@25"},
        PlaceholderCase{"EveryOccurrence", "<#footer><#socket_message_event><#footer>-<#socket_message_event>",
                        "<p>F</p>evt<p>F</p>-evt"},
        PlaceholderCase{"ExactCaseOnly", "<#Footer><#SOCKET_URL>", "<#Footer><#SOCKET_URL>"},
        PlaceholderCase{"NoPlaceholders", "plain <# text", "plain <# text"},
        PlaceholderCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<PlaceholderCase>& i) { return std::string(i.param.Name); });

// A plain TEST can share the name of the parameterized class because those cases are registered
// under Cases/Placeholders, a separate suite.
TEST(Placeholders, PortDefault443LeavesPortOut) {
    TqelWSRTCMultiConnection_Options o;
    EXPECT_EQ(ReplaceRTCMultiConnectionPlaceholders("'<#socket_url>'", o), "'https://127.0.0.1/'");
}

TEST(Placeholders, EmptyIceServersGiveEmptyText) {
    TqelWSRTCMultiConnection_Options o;
    EXPECT_EQ(ReplaceRTCMultiConnectionPlaceholders("a = <#ice_servers>;", o), "a = ;");
}

// Each placeholder is replaced over the whole text, values inserted earlier included. The footer
// goes in before the width is handled, so its inner placeholder becomes 1280. Reordering the
// replacements would therefore change the output for option values that contain placeholders.
TEST(Placeholders, ReplacedInTableOrderSoALaterOneInsideAnEarlierValueIsFilled) {
    TqelWSRTCMultiConnection_Options o;
    o.Footer = "w=<#resolution_width>";
    o.MessageEventName = "<#socket_url>";  // the URL came first, so this stays
    EXPECT_EQ(ReplaceRTCMultiConnectionPlaceholders("<#footer> <#socket_message_event>", o),
              "w=1280 <#socket_url>");
}

} // namespace
