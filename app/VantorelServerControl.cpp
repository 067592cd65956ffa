/*
 * Sets up an HTTPS WebSocket server with the RTCMultiConnection API attached, and runs it from
 * plain host and port texts. The constructor fixes the limits, the certificate and the attachment;
 * LoadIceServers and Choose then adjust settings that the next Start uses. Start applies the texts
 * and the allowed origins before it activates the server, and Stop removes the binding so that
 * Start can be called again. Progress goes to the optional log sink, while a bad port text leaves
 * as an exception.
 */
#include "VantorelServerControl.h"

#include "IceServersFile.h"
#include "KeyFileMode.h"
#include "ProgramOrigins.h"

#include "platform/shell/ProgramLauncher.h"

#include <charconv>
#include <iostream>
#include <stdexcept>

namespace vantorel {

namespace {
constexpr const char* kCertificateFile = "qel.pem";
// Signaling messages (session descriptions, ICE candidates) are a few kilobytes; a browser
// that has this much waiting unread is gone, and is closed rather than buffered for.
constexpr std::int64_t kSignalingWriteBuffer = 2 * 1024 * 1024;
// Larger incoming WebSocket messages are refused (1009), like socket.io's default limit.
constexpr std::int64_t kSignalingMaxMessage = 1000000;
} // namespace

TVantorelServerControl::TVantorelServerControl()
{
    // Only an initial value: Start replaces this port, and also the host and port handed to the
    // API below.
    FServer.SetPort(443);
    auto& ssl = FServer.SSLOptions();
    // The same file serves as certificate, key and root certificate, so exchanging it changes all
    // three at once.
    ssl.CertFile = ssl.KeyFile = ssl.RootCertFile = kCertificateFile;
    FServer.Options().HTMLFiles = true;
    FServer.Options().MaxWriteBufferSize = kSignalingWriteBuffer;
    FServer.Options().MaxMessageSize = kSignalingMaxMessage;
    FServer.Extensions().PerMessage_Deflate().SetMemLevel(1);
    FServer.FallBack().ServerSentEvents.Retry = 3;
    FServer.SetSSL(true);
    FLauncher = [](const std::vector<std::string>& candidates, const std::string& url) {
        return qel::platform::shell::StartFirstAvailable(candidates, url);
    };
    auto& rtc = FAPI.RTCMultiConnection();
    rtc.Server.Host = "127.0.0.1";
    rtc.Server.Port = 8443;
    rtc.VideoResolution.SetResolution(qel::rtcvrHDReady);
    rtc.IceServers = DefaultIceServers();
    // Attached as a loaded component: registration and the page resources come with Loaded.
    FAPI.BeginLoading();
    FAPI.SetServer(&FServer);
    FAPI.EndLoading();
}

TVantorelServerControl::~TVantorelServerControl()
{
    // The server stops before the API is detached, while both members still exist. FAPI is
    // declared after FServer and is therefore destroyed first.
    FServer.SetActive(false);
    FAPI.SetServer(nullptr);
}

void TVantorelServerControl::Choose(const ServerChoices& aChoices)
{
    FServer.HTTP2Options().Enabled = aChoices.HTTP2;
    // Any text other than these two leaves the handler type as it was.
    if (aChoices.IO == "epoll")
        FServer.IOHandlerOptions().IOHandlerType = qel::iohIOCP;
    else if (aChoices.IO == "threads")
        FServer.IOHandlerOptions().IOHandlerType = qel::iohDefault;
    FAllowedOrigins = aChoices.AllowedOrigins;
}

void TVantorelServerControl::LoadIceServers(const std::filesystem::path& aFile)
{
    // The qualified name reaches the free function, which this member of the same name would
    // otherwise hide. The list is replaced even when a warning comes back.
    auto loaded = vantorel::LoadIceServers(aFile);
    RTCMultiConnection().IceServers = std::move(loaded.Lines);
    if (!loaded.Warning.empty())
        std::cerr << "vantorel: " << loaded.Warning << std::endl;
}

std::int32_t TVantorelServerControl::StrToInt(const std::string& text)
{
    // from_chars accepts neither a plus sign nor leading spaces and stops at the first character
    // it cannot use, so the plus is skipped by hand and ptr must reach the end. "+443" gives 443,
    // "84x" stops at the x and throws, and "3000000000" throws because it exceeds 32 bits.
    std::int32_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw std::invalid_argument("'" + text + "' is not a valid integer value");
    return value;
}

void TVantorelServerControl::Log(const std::string& line) const
{
    if (FLog)
        FLog(line);
}

bool TVantorelServerControl::Start(const std::string& hostText, const std::string& portText)
{
    // A bad port text throws here, before a binding has been added or the server's port changed.
    FServer.SetPort(StrToInt(portText));
    auto& binding = FServer.Bindings().emplace_back();
    binding.Port = qel::TruncatePort(StrToInt(portText));
    binding.IP = hostText;
    RTCMultiConnection().Server.Host = hostText;
    RTCMultiConnection().Server.Port = StrToInt(portText);
    if (const auto warning = KeyFileWarning(FServer.SSLOptions().KeyFile); !warning.empty())
        Log(warning);
    // Set before activation, so the first page to connect already meets the new list.
    AllowOrigins(hostText, binding.Port);
    FServer.SetActive(true);
    if (!FServer.Active())
        return false;
    Log("#Server Started: " + hostText + ":" + std::to_string(FServer.Port()));
    return true;
}

void TVantorelServerControl::AllowOrigins(const std::string& hostText, std::int32_t port)
{
    auto origins = ServedOrigins(hostText, port);
    origins.insert(origins.end(), FAllowedOrigins.begin(), FAllowedOrigins.end());
    std::string allowed;
    // The origins are joined with commas and no spaces: A and B become "A,B".
    for (const auto& origin : origins)
        allowed += (allowed.empty() ? "" : ",") + origin;
    FAPI.SetOriginsAllowed(allowed);
}

bool TVantorelServerControl::Stop()
{
    FServer.SetActive(false);
    // Start appends a binding each time, so without this the next start would keep the old host as
    // well.
    FServer.Bindings().clear();
    if (FServer.Active())
        return false;
    Log("#Server Stopped");
    return true;
}

std::string TVantorelServerControl::GetPagePath(int selection) const
{
    const auto& pages = RTCMultiConnection().HTMLDocuments;
    // The numbers are the positions in the window's page list; 0 and -1 (no selection) both give
    // the conferencing page.
    switch (selection) {
    case 1: return pages.ScreenSharing;
    case 2: return pages.VideoBroadcasting;
    default: return pages.VideoConferencing;
    }
}

std::string TVantorelServerControl::BrowserURL(const std::string& hostText, const std::string& portText,
                                               int selection) const
{
    return std::string("https") + "://" + hostText + ":" + portText + GetPagePath(selection);
}

std::vector<std::string> TVantorelServerControl::BrowserCandidates(const std::string& programName)
{
    if (programName == "chrome")
        return {"chrome", "google-chrome", "chromium"};
    if (programName == "msedge")
        return {"msedge", "microsoft-edge"};
    return {programName};
}

void TVantorelServerControl::OpenBrowser(const std::string& programName, const std::string& url)
{
    const auto candidates = BrowserCandidates(programName);
    // A non-empty result names the program that was started, so there is nothing to report.
    // Without a launcher the request is dropped silently.
    if (!FLauncher || !FLauncher(candidates, url).empty())
        return;
    std::string tried;
    for (const auto& name : candidates)
        tried += (tried.empty() ? "" : ", ") + name;
    Log("#Browser not found: " + programName + " (tried " + tried + ")");
}

} // namespace vantorel
