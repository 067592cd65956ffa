/*
 * Turns the option values into page text: it expands a demo page's placeholders, builds the socket
 * URL from host and port, and maps a named resolution to its size and frame rate. The page
 * function reads the other two results, so a resolution set beforehand shows up as the width,
 * height and rate in the page.
 */
#include "qelWebSocket_Server_API_RTCMultiConnection_Options.h"

#include <array>
#include <utility>

namespace qel {

bool TqelWSRTCMultiConnection_HTMLDocuments::IsHTMLDocument(std::string_view aPath) const {
    return aPath == VideoConferencing || aPath == ScreenSharing || aPath == VideoBroadcasting;
}

namespace {

struct ResolutionRow {
    std::int32_t Width, Height, FrameRate;
};

// Indexed by resolution, rtcvrSD to rtcvrUltraHD. UltraHD is 3860 wide here, not 3840.
constexpr std::array<ResolutionRow, 6> kResolutions{{
    {352, 240, 30}, {480, 360, 30}, {858, 480, 30}, {1280, 720, 30}, {1920, 1080, 30}, {3860, 2160, 30},
}};

// Every occurrence, left to right; the inserted text is not searched again.
void ReplaceAll(std::string& aText, std::string_view aFrom, std::string_view aTo) {
    // The result is built aside, so matches are found in the untouched original and positions stay
    // valid.
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = aText.find(aFrom); at != std::string::npos; at = aText.find(aFrom, start)) {
        out.append(aText, start, at - start).append(aTo);
        start = at + aFrom.size();
    }
    // Still zero means no match: even a match at position 0 moves start past the placeholder.
    if (start == 0) return;
    out.append(aText, start);
    aText = std::move(out);
}

std::string IceServersText(const std::vector<std::string>& aLines) {
    std::string text;
    for (const std::string& line : aLines) text.append(line).append("\r\n");
    return text;
}

} // namespace

void TqelWSRTCMultiConnection_VideoResolutionOptions::SetResolution(
    TqelWSRTCMultiConnectionVideoResolution aValue) {
    FResolution = aValue;
    // rtcvrCustom is 6, one past the last of the six rows, so it stops here with the sizes
    // unchanged.
    if (aValue >= kResolutions.size()) return;
    const ResolutionRow& row = kResolutions[aValue];
    Width = row.Width;
    Height = row.Height;
    FrameRate = row.FrameRate;
}

std::string RTCMultiConnectionSocketURL(const TqelWSRTCMultiConnection_ServerOptions& aServer) {
    std::string url = "https://" + aServer.Host;
    if (aServer.Port != 443) url += ":" + std::to_string(aServer.Port);
    return url + "/";
}

std::string ReplaceRTCMultiConnectionPlaceholders(std::string_view aPage,
                                                  const TqelWSRTCMultiConnection_Options& aOptions) {
    const TqelWSRTCMultiConnection_VideoResolutionOptions& video = aOptions.VideoResolution;
    const std::pair<std::string_view, std::string> replacements[] = {
        {"<#socket_url>", RTCMultiConnectionSocketURL(aOptions.Server)},
        {"<#socket_message_event>", aOptions.MessageEventName},
        {"<#ice_servers>", IceServersText(aOptions.IceServers)},
        {"<#footer>", aOptions.Footer},
        {"<#resolution_width>", std::to_string(video.Width)},
        {"<#resolution_height>", std::to_string(video.Height)},
        {"<#resolution_framerate>", std::to_string(video.FrameRate)},
    };
    std::string page(aPage);
    // Order matters: a footer that contains "<#resolution_width>" gets it filled in, because the
    // width is replaced later.
    for (const auto& [placeholder, value] : replacements) ReplaceAll(page, placeholder, value);
    return page;
}

} // namespace qel
