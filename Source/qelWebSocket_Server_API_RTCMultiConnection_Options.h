#pragma once
// Options of the RTCMultiConnection page service: where the pages are served, where their
// script finds the signaling server, and the values filled into their placeholders.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct TqelWSRTCMultiConnection_HTMLDocuments {
    std::string VideoConferencing = "/RTCMultiConnection-VideoConferencing.html";
    std::string ScreenSharing = "/RTCMultiConnection-ScreenSharing.html";
    std::string VideoBroadcasting = "/RTCMultiConnection-VideoBroadcasting.html";

    // One of the three page paths, compared with case.
    bool IsHTMLDocument(std::string_view aPath) const;
};

struct TqelWSRTCMultiConnection_ServerOptions {
    std::string Host = "127.0.0.1";
    std::int32_t Port = 443;
};

enum TqelWSRTCMultiConnectionVideoResolution : std::uint8_t {
    rtcvrSD, rtcvr360p, rtcvr480p, rtcvrHDReady, rtcvrFullHD, rtcvrUltraHD, rtcvrCustom
};

// Width, Height and FrameRate may be written directly; that leaves Resolution as it is.
class TqelWSRTCMultiConnection_VideoResolutionOptions {
public:
    std::int32_t Width = 1280;
    std::int32_t Height = 720;
    std::int32_t FrameRate = 30;

    TqelWSRTCMultiConnectionVideoResolution Resolution() const { return FResolution; }
    // Takes the size and rate of the named resolution; rtcvrCustom keeps the current ones.
    void SetResolution(TqelWSRTCMultiConnectionVideoResolution aValue);

private:
    TqelWSRTCMultiConnectionVideoResolution FResolution = rtcvrHDReady;
};

inline constexpr std::string_view RTCMultiConnectionDefaultFooter =
    "<div style=\"text-align: right;\"><small>qelWebSockets WebRTC Demo - based on "
    "<a href=\"https://github.com/muaz-khan/RTCMultiConnection\" target=\"_blank\">"
    "RTCMultiConnection</a> project</small></div>";

struct TqelWSRTCMultiConnection_Options {
    TqelWSRTCMultiConnection_HTMLDocuments HTMLDocuments;
    std::vector<std::string> IceServers;  // lines of a JavaScript array of ICE-server objects
    TqelWSRTCMultiConnection_ServerOptions Server;
    TqelWSRTCMultiConnection_VideoResolutionOptions VideoResolution;
    std::string Footer{RTCMultiConnectionDefaultFooter};
    std::string MessageEventName = "qelRTCMultiConnection";
};

// "https://host/", with ":port" before the slash unless the port is 443.
std::string RTCMultiConnectionSocketURL(const TqelWSRTCMultiConnection_ServerOptions& aServer);

// The page with its seven placeholders replaced, every occurrence, one placeholder after
// the other: socket URL, message event, ICE servers, footer, width, height, frame rate.
std::string ReplaceRTCMultiConnectionPlaceholders(std::string_view aPage,
                                                  const TqelWSRTCMultiConnection_Options& aOptions);

} // namespace qel
