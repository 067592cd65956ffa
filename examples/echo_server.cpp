// echo_server: a WebSocket server that sends every text and binary message back to its sender.
//
//   echo_server [--host 127.0.0.1] [--port 9001] [--cert FILE --key FILE] [--validate-utf8]
//               [--clean-disconnect] [--no-hixie76] [--protocols a,b] [--origins LIST]
//               [--fragments buffer|fragmented|all] [--max-message BYTES] [--thread-pool]
//               [--broadcast] [--channels] [--notify nosync|async|sync] [--deflate] [--deflate-frame]
//               [--documents] [--event-stream] [--heartbeat SECONDS] [--io threads|epoll]
//
// --broadcast: a received text goes to every connection of the sender's sub-protocol (every
//   connection when --protocols is not given), the sender included, instead of back to it.
// --channels: the text "subscribe:NAME" or "unsubscribe:NAME" joins or leaves channel NAME;
//   any other text holding a colon, "NAME:rest", is broadcast whole to the subscribers of
//   channel NAME. Texts without a colon are echoed (or broadcast with --broadcast).
// --notify: where events run: on the connection threads (nosync, the default), or on the main
//   thread, queued (async) or waited for (sync); the main thread then runs the event loop.
// --deflate, --deflate-frame: offer permessage-deflate or x-webkit-deflate-frame.
// --documents: the library's test page, qelWebSockets.html, is served too (its script always is).
// --event-stream: browsers without WebSocket connect over an event stream and post with XHR.
// --heartbeat: a ping every SECONDS seconds.
// --io: a thread per connection (threads, the default) or event loops (epoll: WebSocket
//   connections move to a loop once their handshake is done).
//
// It runs until SIGINT or SIGTERM.
#include "ExampleArguments.h"
#include "ExampleRun.h"
#include "qelWebSocket_Server.h"

#include "platform/gui/RunLoopDispatcher.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

namespace {

struct Settings {
    example::Listening Listen{"127.0.0.1", 9001, {}, {}};
    std::string Protocols, Origins;
    bool ValidateUTF8 = false, CleanDisconnect = false, Hixie76 = true, ThreadPool = false;
    bool Broadcast = false, Channels = false, Deflate = false, DeflateFrame = false, Documents = false,
         EventStream = false;
    std::int32_t HeartBeat = 0; // seconds; 0: none
    bool EventLoops = false;
    qel::TwsNotifyEvent Notify = qel::neNoSync;
    qel::TwsFragmentedMessages Fragments = qel::frgOnlyBuffer;
    std::int64_t MaxMessage = 0; // 0: the library's default
};

[[noreturn]] void Usage(const std::string& error)
{
    std::cerr << error << "\nusage: echo_server [--host H] [--port P] [--cert FILE --key FILE] [--validate-utf8]"
              << " [--clean-disconnect] [--no-hixie76] [--protocols a,b] [--origins LIST]"
              << " [--fragments buffer|fragmented|all] [--max-message BYTES] [--thread-pool]"
              << " [--broadcast] [--channels] [--notify nosync|async|sync] [--deflate] [--deflate-frame]"
              << " [--documents] [--event-stream] [--heartbeat SECONDS] [--io threads|epoll]\n"
              << "  --broadcast  a received text goes to every connection of the sender's sub-protocol\n"
              << "  --channels   \"subscribe:NAME\" / \"unsubscribe:NAME\" join or leave channel NAME;\n"
              << "               \"NAME:rest\" is broadcast whole to the subscribers of channel NAME\n"
              << "  --notify     events on the connection threads (nosync) or the main thread (async, sync)\n"
              << "  --deflate    offer permessage-deflate; --deflate-frame: x-webkit-deflate-frame\n"
              << "  --documents  serve the test page qelWebSockets.html\n"
              << "  --event-stream  the event-stream fallback for browsers without WebSocket\n"
              << "  --heartbeat  ping every SECONDS seconds\n"
              << "  --io         a thread per connection (threads) or event loops (epoll)\n";
    std::exit(2);
}

Settings Parse(int argc, char** argv)
{
    Settings s;
    for (example::Arguments a(argc, argv, Usage); a.Next();) {
        if (s.Listen.Take(a)) continue;
        else if (a.Is("--validate-utf8")) s.ValidateUTF8 = true;
        else if (a.Is("--clean-disconnect")) s.CleanDisconnect = true;
        else if (a.Is("--no-hixie76")) s.Hixie76 = false;
        else if (a.Is("--protocols")) s.Protocols = a.Value();
        else if (a.Is("--origins")) s.Origins = a.Value();
        else if (a.Is("--max-message")) s.MaxMessage = std::stoll(a.Value());
        else if (a.Is("--thread-pool")) s.ThreadPool = true;
        else if (a.Is("--broadcast")) s.Broadcast = true;
        else if (a.Is("--channels")) s.Channels = true;
        else if (a.Is("--deflate")) s.Deflate = true;
        else if (a.Is("--deflate-frame")) s.DeflateFrame = true;
        else if (a.Is("--documents")) s.Documents = true;
        else if (a.Is("--event-stream")) s.EventStream = true;
        else if (a.Is("--heartbeat")) s.HeartBeat = std::stoi(a.Value());
        else if (a.Is("--notify")) s.Notify = a.NotifyValue();
        else if (a.Is("--io")) {
            const std::string io = a.Value();
            if (io != "threads" && io != "epoll")
                Usage("--io takes threads or epoll");
            s.EventLoops = io == "epoll";
        }
        else if (a.Is("--fragments")) {
            static const std::map<std::string, qel::TwsFragmentedMessages> modes = {
                {"buffer", qel::frgOnlyBuffer}, {"fragmented", qel::frgOnlyFragmented}, {"all", qel::frgAll}};
            const auto it = modes.find(a.Value());
            if (it == modes.end())
                Usage("--fragments takes buffer, fragmented or all");
            s.Fragments = it->second;
        } else a.Unknown();
    }
    s.Listen.Check(Usage);
    return s;
}

// A channel command or a channel message; false when the text is neither.
bool ChannelText(qel::TqelWebSocketHTTPServer& server, qel::TqelWSConnection* c, const std::string& text)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string head = text.substr(0, colon), name = text.substr(colon + 1);
    if (head == "subscribe")
        c->DoSubscribe(name);
    else if (head == "unsubscribe")
        c->DoUnSubscribe(name);
    else
        server.Broadcast(text, head, c->Protocol());
    return true;
}

void OnText(qel::TqelWebSocketHTTPServer& server, const Settings& s, qel::TqelWSConnection* c,
            const std::string& text)
{
    if (s.Channels && ChannelText(server, c, text))
        return;
    if (s.Broadcast)
        server.Broadcast(text, "", c->Protocol());
    else
        c->WriteData(text);
}

void Configure(qel::TqelWebSocketHTTPServer& server, const Settings& s)
{
    server.SetNotifyEvents(s.Notify);
    s.Listen.ApplyTo(server);
    if (s.EventLoops)
        server.IOHandlerOptions().IOHandlerType = qel::iohIOCP;
    server.Options().ValidateUTF8 = s.ValidateUTF8;
    server.Options().CleanDisconnect = s.CleanDisconnect;
    server.Options().FragmentedMessages = s.Fragments;
    server.Specifications().Drafts.Hixie76 = s.Hixie76;
    server.SecurityOptions().OriginsAllowed = s.Origins;
    if (s.MaxMessage > 0)
        server.Options().MaxMessageSize = s.MaxMessage;
    server.Extensions().PerMessage_Deflate().SetEnabled(s.Deflate);
    server.Extensions().DeflateFrame().SetEnabled(s.DeflateFrame);
    server.Options().HTMLFiles = s.Documents;
    server.FallBack().ServerSentEvents.Enabled = s.EventStream;
    server.HeartBeat().Enabled = s.HeartBeat > 0;
    if (s.HeartBeat > 0)
        server.HeartBeat().Interval = s.HeartBeat;
    // Finished connections leave their threads to the next ones instead of ending them.
    server.SetThreadPool(s.ThreadPool);
    if (!s.Protocols.empty())
        server.SetOnTCPConnect([p = s.Protocols](qel::TqelWSConnection* c, bool&) { c->SetProtocol(p); });
    server.SetOnMessage(
        [&server, s](qel::TqelWSConnection* c, const std::string& text) { OnText(server, s, c, text); });
    // With fragments delivered one by one, each goes back as the matching frame of a streamed
    // message. The application's data slot marks a message whose first fragment went out.
    if (s.Fragments == qel::frgOnlyFragmented)
        server.SetOnFragmented([](qel::TqelWSConnection* c, const std::vector<std::uint8_t>& data, qel::TOpcode op,
                                  bool more) {
            const bool open = c->Data() != nullptr;
            const auto mode = open ? (more ? qel::stmContinue : qel::stmLast) : (more ? qel::stmFirst : qel::stmNone);
            c->SetData(more ? c : nullptr);
            if (op == qel::opText)
                c->WriteData(std::string(data.begin(), data.end()), 0, mode);
            else
                c->WriteData(data, 0, mode);
        });
    server.SetOnBinary([](qel::TqelWSConnection* c, const std::vector<std::uint8_t>& data) { c->WriteData(data); });
    server.SetOnError([](qel::TqelWSConnection* c, const std::string& error) {
        std::cerr << (c ? c->IP() : std::string("-")) << ": " << error << "\n";
    });
}

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = Parse(argc, argv);
    example::StopAndEventLoop run(settings.Notify);
    qel::TqelWebSocketHTTPServer server;
    Configure(server, settings);
    try {
        server.SetActive(true);
    } catch (const std::exception& e) {
        std::cerr << "echo_server: " << e.what() << "\n";
        return 1;
    }
    std::cout << "echo_server listening on " << settings.Listen.Host << ":" << settings.Listen.Port
              << (settings.Listen.TLS() ? " (wss)" : " (ws)") << std::endl;
    run.RunUntilStopped();
    // Stopping pumps the event loop while it waits for the connection threads.
    server.SetActive(false);
    return 0;
}
