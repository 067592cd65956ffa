/*
 * Checks the script bundle, style sheet and three HTML pages that FindResource returns by name,
 * using text searches only; no script is run. The page tests repeat for each PageCase and read the
 * page through Text(), either raw or after ReplaceRTCMultiConnectionPlaceholders has filled it.
 * The Resolution flag of a case decides what is expected both of the raw placeholders and of the
 * filled text, so it must agree with the page.
 */
#include "platform/core/ResourceTable.h"
#include "qelWebSocket_Server_API_RTCMultiConnection_Options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace qel;
using qel::platform::core::FindResource;

namespace {

bool Has(std::string_view aText, std::string_view aPart) {
    return aText.find(aPart) != std::string_view::npos;
}

class NamedResource : public ::testing::TestWithParam<const char*> {};

TEST_P(NamedResource, FoundWithContentEndingInZeroByte) {
    std::string_view data = FindResource(GetParam());
    ASSERT_FALSE(data.empty());
    // Reads one byte past the view on purpose: size() leaves the terminator out, but the storage
    // must hold it so that data() also works as a C string. The read goes through the pointer
    // because indexing the view at size() is undefined.
    EXPECT_EQ(data.data()[data.size()], '\0');
}

INSTANTIATE_TEST_SUITE_P(All, NamedResource,
                         ::testing::Values("QEL_JS_RTCMULTICONNECTION",
                                           "QEL_HTML_RTCMULTICONNECTION_VIDEOCONFERENCING",
                                           "QEL_HTML_RTCMULTICONNECTION_SCREENSHARING",
                                           "QEL_HTML_RTCMULTICONNECTION_VIDEOBROADCASTING",
                                           "QEL_CSS_RTCMULTICONNECITON"));

// Names match whole and with case. A different spelling, lower case or a name one letter short
// gives an empty view, not an error, so callers have to test for empty. The style sheet's key ends
// in CONNECITON and must be copied exactly.
TEST(ResourceTable, UnknownOrRespelledNamesAreEmpty) {
    EXPECT_TRUE(FindResource("").empty());
    EXPECT_TRUE(FindResource("QEL_CSS_RTCMULTICONNECTION").empty());
    EXPECT_TRUE(FindResource("qel_js_rtcmulticonnection").empty());
    EXPECT_TRUE(FindResource("QEL_JS_RTCMULTICONNECTIO").empty());
}

TEST(Bundle, HoldsTheFiveScriptsInLoadOrder) {
    std::string_view js = FindResource("QEL_JS_RTCMULTICONNECTION");
    const std::vector<std::string_view> banners = {
        "Socket.IO v2.5.0", "DetectRTC v1.4.1", "getStats v1.2.0", "RecordRTC v5.6.2",
        "RTCMultiConnection v3.6.9"};
    std::size_t last = 0;
    for (std::string_view b : banners) {
        // Searches from the start each time, so this is the banner's first appearance. Comparing
        // it with the previous one proves the order; a banner at offset 0 passes because last
        // starts at 0.
        std::size_t at = js.find(b);
        ASSERT_NE(at, std::string_view::npos) << b;
        EXPECT_GE(at, last) << b;
        last = at;
    }
    EXPECT_TRUE(Has(js, "var RTCMultiConnection"));
    EXPECT_TRUE(Has(js, "io("));
    // Such a comment would make browser developer tools request a separate map file.
    EXPECT_FALSE(Has(js, "sourceMappingURL"));
}

// Both selectors belong to elements the pages contain: the videos-container id and the room-urls
// class.
TEST(StyleSheet, StylesThePageElements) {
    std::string_view css = FindResource("QEL_CSS_RTCMULTICONNECITON");
    EXPECT_TRUE(Has(css, "#videos-container"));
    EXPECT_TRUE(Has(css, ".room-urls"));
}

struct PageCase {
    const char* Resource;
    const char* Title;
    bool Resolution;  // carries the camera placeholders
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.Resource; }

class Page : public ::testing::TestWithParam<PageCase> {
protected:
    std::string_view Text() const { return FindResource(GetParam().Resource); }
};

TEST_P(Page, HasTitleAndRelativeScriptAndStyleSheet) {
    std::string_view html = Text();
    EXPECT_TRUE(Has(html, std::string("<title>") + GetParam().Title + "</title>"));
    EXPECT_TRUE(Has(html, "<meta name=\"viewport\""));
    EXPECT_TRUE(Has(html, "href=\"qelRTCMultiConnection.css\""));
    EXPECT_TRUE(Has(html, "src=\"qelRTCMultiConnection.js\""));
}

TEST_P(Page, HasTheControlsInOrder) {
    std::string_view html = Text();
    const std::vector<std::string_view> inOrder = {
        "id=\"record-entire-conference\"> Record Entire Conference In The Browser?",
        "id=\"recording-status\" style=\"display: none;\"",
        "id=\"btn-stop-recording\" style=\"display: none;\">Stop Recording</button>",
        "id=\"room-id\"",
        "id=\"open-room\">Open Room</button>",
        "id=\"join-room\">Join Room</button>",
        "id=\"open-or-join-room\">Auto Open Or Join Room</button>",
        "id=\"videos-container\"",
        "id=\"room-urls\" class=\"room-urls\" style=\"display: none;\"",
        "<footer",
        "<#footer>",
        "<script>"};
    std::size_t last = 0;
    for (std::string_view part : inOrder) {
        // Resuming at the previous hit checks presence and order together: a room-id field
        // standing only above the stop button would come back as npos. The assert ends the test
        // there, since later searches would have no valid start.
        std::size_t at = html.find(part, last);
        ASSERT_NE(at, std::string_view::npos) << part;
        last = at;
    }
}

TEST_P(Page, ScriptTakesServerValuesFromPlaceholders) {
    std::string_view html = Text();
    EXPECT_TRUE(Has(html, "var connection = new RTCMultiConnection("));
    EXPECT_TRUE(Has(html, "connection.socketURL = '<#socket_url>';"));
    EXPECT_TRUE(Has(html, "connection.socketMessageEvent = '<#socket_message_event>';"));
    EXPECT_TRUE(Has(html, "<#ice_servers>"));
    // Compared with the flag in both directions: a page without camera settings fails if it
    // contains one of these placeholders, just as the conference page fails if it lacks one.
    EXPECT_EQ(Has(html, "<#resolution_width>"), GetParam().Resolution);
    EXPECT_EQ(Has(html, "<#resolution_height>"), GetParam().Resolution);
    EXPECT_EQ(Has(html, "<#resolution_framerate>"), GetParam().Resolution);
}

// Unknown placeholders are left in the text by the replacement, so finding no opening mark proves
// that every placeholder in the page is one it knows. Port 8443 makes the URL differ from the
// default, which shows that the options reach the page.
TEST_P(Page, FilledPageKeepsNoPlaceholder) {
    TqelWSRTCMultiConnection_Options o;
    o.Server.Port = 8443;
    std::string filled = ReplaceRTCMultiConnectionPlaceholders(Text(), o);
    EXPECT_FALSE(Has(filled, "<#"));
    EXPECT_TRUE(Has(filled, "connection.socketURL = 'https://127.0.0.1:8443/';"));
    EXPECT_TRUE(Has(filled, "connection.socketMessageEvent = 'qelRTCMultiConnection';"));
    EXPECT_TRUE(Has(filled, o.Footer));
}

TEST_P(Page, ChangingResolutionChangesOnlyTheConferencePage) {
    TqelWSRTCMultiConnection_Options a, b;
    // Defaults are 1280x720 at 30 and Ultra HD is 3860x2160 at 30, so a difference can come only
    // from width or height, not from the rate.
    b.VideoResolution.SetResolution(rtcvrUltraHD);
    bool differs = ReplaceRTCMultiConnectionPlaceholders(Text(), a) !=
                   ReplaceRTCMultiConnectionPlaceholders(Text(), b);
    EXPECT_EQ(differs, GetParam().Resolution);
}

// The common prefix QEL_HTML_RTCMULTICONNECTION_ is 28 characters long, so the test names end in
// VIDEOCONFERENCING and the like. A resource name shorter than that would make substr throw.
INSTANTIATE_TEST_SUITE_P(
    Three, Page,
    ::testing::Values(
        PageCase{"QEL_HTML_RTCMULTICONNECTION_VIDEOCONFERENCING", "Video Conferencing using RTCMultiConnection", true},
        PageCase{"QEL_HTML_RTCMULTICONNECTION_SCREENSHARING", "Screen Sharing using RTCMultiConnection", false},
        PageCase{"QEL_HTML_RTCMULTICONNECTION_VIDEOBROADCASTING",
                 "Video OneWay Broadcasting using RTCMultiConnection", false}),
    [](const ::testing::TestParamInfo<PageCase>& i) { return std::string(i.param.Resource).substr(28); });

} // namespace
