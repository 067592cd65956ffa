/*
 * Checks what a newly built control object has wired up before any start: the signaling component
 * and the server point at each other, and the page list and connection defaults are filled in.
 * Page paths are then read through the control after a setting was changed.
 */
#include "VantorelServerControl.h"

#include <gtest/gtest.h>

namespace {

TEST(ControlAPI, TheSignalingComponentIsAttachedWithThePageResources)
{
    vantorel::TVantorelServerControl control;
    EXPECT_EQ(control.API().Server(), &control.WSServer());
    EXPECT_EQ(control.WSServer().API(), &control.API());
    EXPECT_EQ(control.API().NotifyEvents(), control.WSServer().NotifyEvents());
    // The whole string is compared, so the order of the pairs, the commas and the spelling of each
    // resource name all count.
    EXPECT_EQ(control.API().Resources(),
              "/qelRTCMultiConnection.js=QEL_JS_RTCMULTICONNECTION,"
              "/RTCMultiConnection-VideoConferencing.html=QEL_HTML_RTCMULTICONNECTION_VIDEOCONFERENCING,"
              "/RTCMultiConnection-ScreenSharing.html=QEL_HTML_RTCMULTICONNECTION_SCREENSHARING,"
              "/RTCMultiConnection-VideoBroadcasting.html=QEL_HTML_RTCMULTICONNECTION_VIDEOBROADCASTING,"
              "/qelRTCMultiConnection.css=QEL_CSS_RTCMULTICONNECITON");
    const auto& rtc = control.RTCMultiConnection();
    EXPECT_EQ(rtc.Server.Host, "127.0.0.1");
    EXPECT_EQ(rtc.Server.Port, 8443);
    EXPECT_EQ(rtc.VideoResolution.Width, 1280);
    EXPECT_EQ(rtc.VideoResolution.Height, 720);
    EXPECT_FALSE(rtc.IceServers.empty());
}

TEST(ControlAPI, PagePathsComeFromTheSignalingComponent)
{
    vantorel::TVantorelServerControl control;
    // The path is changed after construction, so GetPagePath must look it up when called. Index
    // -1, a combo box without a selection, gives the conferencing page.
    control.RTCMultiConnection().HTMLDocuments.ScreenSharing = "/share.html";
    EXPECT_EQ(control.GetPagePath(1), "/share.html");
    EXPECT_EQ(control.GetPagePath(-1), "/RTCMultiConnection-VideoConferencing.html");
}

} // namespace
