// http2_server: a small web server that speaks HTTP/2 (ALPN "h2" with TLS, or the client preface
// on plain TCP) beside HTTP/1.1 and WebSocket echo.
//
//   http2_server [--host 127.0.0.1] [--port 8443] [--cert FILE --key FILE] [--root DIR]
//                [--push PATH=LINK,LINK...]... [--uploads DIR] [--no-http2]
//
// --root: files served from DIR. --push: HTTP/2 clients that take pushes get the LINKs pushed
// with the answer to PATH. --uploads: multipart/form-data posts are stored in DIR as the files
// they carry. The application's own answers: GET /slow?ms=N answers after N milliseconds (at
// most 10 s), POST /echo answers with the body it got. It runs until SIGINT or SIGTERM.
#include "ExampleArguments.h"
#include "ExampleRun.h"
#include "qelWebSocket_Server.h"

#include "platform/http/UrlCoding.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Settings {
    example::Listening Listen{"127.0.0.1", 8443, {}, {}};
    std::string Root, Uploads;
    std::vector<std::pair<std::string, std::vector<std::string>>> Pushes;
    bool HTTP2 = true;
};

[[noreturn]] void Usage(const std::string& error)
{
    std::cerr << error << "\nusage: http2_server [--host H] [--port P] [--cert FILE --key FILE] [--root DIR]"
              << " [--push PATH=LINK,LINK...]... [--uploads DIR] [--no-http2]\n";
    std::exit(2);
}

std::vector<std::string> SplitCommas(const std::string& aText)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = aText.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(aText.substr(start, comma - start));
    parts.push_back(aText.substr(start));
    return parts;
}

Settings Parse(int argc, char** argv)
{
    Settings s;
    for (example::Arguments a(argc, argv, Usage); a.Next();) {
        if (s.Listen.Take(a)) continue;
        else if (a.Is("--root")) s.Root = a.Value();
        else if (a.Is("--uploads")) s.Uploads = a.Value();
        else if (a.Is("--no-http2")) s.HTTP2 = false;
        else if (a.Is("--push")) {
            const std::string value = a.Value();
            const auto eq = value.find('=');
            if (eq == std::string::npos)
                Usage("--push takes PATH=LINK,LINK...");
            s.Pushes.emplace_back(value.substr(0, eq), SplitCommas(value.substr(eq + 1)));
        } else a.Unknown();
    }
    s.Listen.Check(Usage);
    return s;
}

void Answer(const qel::platform::http::Request& aRequest, qel::platform::http::Response& aResponse)
{
    using qel::platform::http::TextResponse;
    if (aRequest.Document == "/slow") {
        const auto* ms = qel::platform::http::FindValue(aRequest.Params, "ms");
        const int wait = ms ? std::clamp(std::atoi(ms->c_str()), 0, 10000) : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        aResponse = TextResponse(200, "slept " + std::to_string(wait));
    } else if (aRequest.Document == "/echo" && aRequest.Method == "POST") {
        aResponse = TextResponse(200, aRequest.BodyText());
        aResponse.ContentType = "application/octet-stream";
    } else {
        aResponse = TextResponse(404, "Not Found");
    }
}

} // namespace

int main(int argc, char** argv)
{
    const Settings s = Parse(argc, argv);
    example::StopAndEventLoop run(qel::neNoSync);
    qel::TqelWebSocketHTTPServer server;
    server.SetNotifyEvents(qel::neNoSync);
    s.Listen.ApplyTo(server);
    server.HTTP2Options().Enabled = s.HTTP2;
    server.SetDocumentRoot(s.Root);
    if (!s.Uploads.empty()) {
        server.HTTPUploadFiles().StreamType = qel::pstFileStream;
        server.HTTPUploadFiles().SaveDirectory = s.Uploads;
        server.HTTPUploadFiles().RemoveBoundaries = true;
    }
    for (const auto& [path, links] : s.Pushes)
        server.PushPromiseAddPreLoadLinks(path, links);
    server.SetOnMessage([](qel::TqelWSConnection* c, const std::string& text) { c->WriteData(text); });
    server.SetOnCommandGet([](qel::TqelWSConnection*, const qel::platform::http::Request& request,
                              qel::platform::http::Response& response) { Answer(request, response); });
    return example::RunServer(server, run, "http2_server", s.Listen.Where());
}
