// socketio_echo: a Socket.IO server (Engine.IO revision 3, for socket.io-client 2.x) that answers
// every event it receives twice: an acknowledgement carrying the event's arguments when the
// client asked for one, and an event "echo" with the whole received array and the transport
// the event came by ("polling" or "websocket").
//
//   socketio_echo [--host 127.0.0.1] [--port 9002] [--ping-interval MS] [--ping-timeout MS]
//                 [--notify nosync|async|sync]
//
// It prints "session started SID", "session error SID: TEXT" (a session refused for what its client
// sent) and "session ended SID" lines and runs until SIGINT or SIGTERM.
#include "ExampleArguments.h"
#include "ExampleRun.h"
#include "qelWebSocket_Server.h"
#include "qelWebSocket_Server_API_SocketIO.h"

#include "platform/gui/RunLoopDispatcher.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

namespace {

struct Settings {
    example::Listening Listen{"127.0.0.1", 9002, {}, {}};
    std::int32_t PingInterval = 25000, PingTimeout = 5000;
    qel::TwsNotifyEvent Notify = qel::neAsynchronous;
};

[[noreturn]] void Usage(const std::string& error)
{
    std::cerr << error << "\nusage: socketio_echo [--host H] [--port P] [--ping-interval MS] [--ping-timeout MS]"
              << " [--notify nosync|async|sync]\n";
    std::exit(2);
}

Settings Parse(int argc, char** argv)
{
    Settings s;
    for (example::Arguments a(argc, argv, Usage); a.Next();) {
        if (a.Is("--host")) s.Listen.Host = a.Value();
        else if (a.Is("--port")) s.Listen.Port = static_cast<std::uint16_t>(std::stoi(a.Value()));
        else if (a.Is("--ping-interval")) s.PingInterval = std::stoi(a.Value());
        else if (a.Is("--ping-timeout")) s.PingTimeout = std::stoi(a.Value());
        else if (a.Is("--notify")) s.Notify = a.NotifyValue();
        else a.Unknown();
    }
    return s;
}

// The arguments of an event array: what follows its first element, the event name (a JSON string).
std::string Arguments(const std::string& aJSON)
{
    std::size_t at = aJSON.find('"');
    if (at == std::string::npos)
        return "[]";
    for (++at; at < aJSON.size() && aJSON[at] != '"'; ++at)
        if (aJSON[at] == '\\')
            ++at;
    const auto next = aJSON.find_first_not_of(" \t\r\n", at + 1);
    if (next == std::string::npos || aJSON[next] != ',')
        return "[]";
    return "[" + aJSON.substr(next + 1);
}

// The transport of the packet being handled on this thread: packets of one session may arrive
// by a POST and by its WebSocket on two threads at once.
thread_local const char* tTransport = "polling";

class EchoAPI : public qel::TqelWSServer_API_SocketIO {
public:
    ~EchoAPI() override { Shutdown(); }

protected:
    void DoEngineIOPacket(const qel::TqelSocketIOSessionPtr& aSession, const std::string& aPacket,
                          qel::TqelWSConnection* aSocket) override
    {
        tTransport = aSocket ? "websocket" : "polling";
        TqelWSServer_API_SocketIO::DoEngineIOPacket(aSession, aPacket, aSocket);
    }

    void DoSocketIOJSONMessage(const qel::TqelSocketIOSessionPtr& aConnection, const std::string& aHeader,
                               const std::string& aJSON, const std::string& aRawMessage) override
    {
        const std::string ack = AckId(aHeader);
        if (!ack.empty())
            SendAck(aConnection, ack, Arguments(aJSON));
        Send(aConnection, "42[\"echo\"," + aJSON + ",\"" + tTransport + "\"]");
        TqelWSServer_API_SocketIO::DoSocketIOJSONMessage(aConnection, aHeader, aJSON, aRawMessage);
    }

    void DoSessionStarted(const qel::TqelSocketIOSessionPtr& aSession) override
    {
        std::cout << "session started " << aSession->Sid() << std::endl;
    }

    void DoSessionError(const qel::TqelSocketIOSessionPtr& aSession, const std::string& aText) override
    {
        std::cout << "session error " << aSession->Sid() << ": " << aText << std::endl;
        TqelWSServer_API_SocketIO::DoSessionError(aSession, aText);
    }

    void DoSessionEnded(const qel::TqelSocketIOSessionPtr& aSession) override
    {
        std::cout << "session ended " << aSession->Sid() << std::endl;
    }
};

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = Parse(argc, argv);
    example::StopAndEventLoop run(settings.Notify);
    qel::TqelWebSocketHTTPServer server;
    server.SetNotifyEvents(settings.Notify);
    settings.Listen.ApplyTo(server);
    EchoAPI api;
    api.SocketIO().PingInterval = settings.PingInterval;
    api.SocketIO().PingTimeout = settings.PingTimeout;
    api.SetServer(&server);
    try {
        server.SetActive(true);
    } catch (const std::exception& e) {
        std::cerr << "socketio_echo: " << e.what() << "\n";
        return 1;
    }
    std::cout << "socketio_echo listening on " << settings.Listen.Host << ":" << settings.Listen.Port << std::endl;
    run.RunUntilStopped();
    // Stopping pumps the event loop while it waits for the connection threads.
    server.SetActive(false);
    api.SetServer(nullptr);
    return 0;
}
