#pragma once
// What the control window does with the server, without any widgets: used by the window and headless.
#include "ServerChoices.h"
#include "qelWebSocket_Server.h"
#include "qelWebSocket_Server_API_RTCMultiConnection.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantorel {

class TVantorelServerControl {
public:
    using LogSink = std::function<void(const std::string& line)>;
    using Launcher = std::function<std::string(const std::vector<std::string>& candidates, const std::string& url)>;

    TVantorelServerControl();
    ~TVantorelServerControl();

    qel::TqelWebSocketHTTPServer& WSServer() { return FServer; }
    qel::TqelWSAPIServer_RTCMultiConnection& API() { return FAPI; }
    qel::TqelWSRTCMultiConnection_Options& RTCMultiConnection() { return FAPI.RTCMultiConnection(); }
    const qel::TqelWSRTCMultiConnection_Options& RTCMultiConnection() const { return FAPI.RTCMultiConnection(); }

    void SetLog(LogSink sink) { FLog = std::move(sink); }
    // Starts a program from a list of candidate names; returns the one started or empty.
    void SetLauncher(Launcher launcher) { FLauncher = std::move(launcher); }

    // Takes the ICE-server list from aFile (see IceServersFile.h); a file that cannot be used is
    // reported on standard error.
    void LoadIceServers(const std::filesystem::path& aFile);
    // HTTP/2, the I/O handler and the origins allowed besides the program's own, for the next start.
    void Choose(const ServerChoices& aChoices);

    // Start with the edit fields' texts; throws on failure. True when the server runs afterwards.
    // Only pages of the origins the server is reached at (see ProgramOrigins.h) and of the chosen
    // ones may use the signaling.
    bool Start(const std::string& hostText, const std::string& portText);
    // True when the server is stopped afterwards.
    bool Stop();
    // The document path of a page chooser selection (-1: none).
    std::string GetPagePath(int selection) const;
    std::string BrowserURL(const std::string& hostText, const std::string& portText, int selection) const;
    void OpenBrowser(const std::string& programName, const std::string& url);

    // The program names tried for a browser button, the bare name first.
    static std::vector<std::string> BrowserCandidates(const std::string& programName);
    // Converts a whole decimal integer; throws with the message of a failed conversion.
    static std::int32_t StrToInt(const std::string& text);

private:
    void Log(const std::string& line) const;
    // The signaling takes pages of the origins the server is reached at and the chosen ones.
    void AllowOrigins(const std::string& hostText, std::int32_t port);

    qel::TqelWebSocketHTTPServer FServer;
    // Attached to FServer: signaling and the pages. Goes before the server does.
    qel::TqelWSAPIServer_RTCMultiConnection FAPI;
    LogSink FLog;
    Launcher FLauncher;
    std::vector<std::string> FAllowedOrigins;
};

} // namespace vantorel
