#pragma once
// A loopback server that knows its established connections in the order they arrived, and
// WebSocket peers that read what the server sent them up to a marker written last: whatever
// came before the marker is all a broadcast delivered, with no waiting for silence.
#include "qelWebSocket_Server.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"
#include "websocket/FrameTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::test {

inline const std::string kMarker = "--marker--";
// Sub-protocols every connection of the test server serves.
inline const std::string kServedProtocols = "chat,other";

// The server with a record of every connection it registered, in order. Registration is the
// last step of the connect notification before events, and it happens for connections of any
// sub-protocol, with or without the registry.
class RecordingServer : public TqelWebSocketHTTPServer {
public:
    ~RecordingServer() override { Teardown(); }

    std::size_t RegisteredCount()
    {
        std::lock_guard l(FLock);
        return FRegistered.size();
    }
    TqelWSConnectionServerPtr Registered(std::size_t aIndex)
    {
        std::lock_guard l(FLock);
        return aIndex < FRegistered.size() ? FRegistered[aIndex] : nullptr;
    }

protected:
    void DoRegisterConnection(const TqelWSConnectionServerPtr& aConnection) override
    {
        TqelWebSocketHTTPServer::DoRegisterConnection(aConnection);
        std::lock_guard l(FLock);
        FRegistered.push_back(aConnection);
    }

private:
    std::mutex FLock;
    std::vector<TqelWSConnectionServerPtr> FRegistered;
};

class PeerServer {
public:
    RecordingServer S;
    std::uint16_t Port = ListenOnLoopback(S);

    PeerServer()
    {
        S.SetOnTCPConnect([](TqelWSConnection* c, bool&) { c->SetProtocol(kServedProtocols); });
        S.SetOnException([this](TqelWSConnection* c, std::exception_ptr) {
            std::lock_guard l(FLock);
            FExceptions.push_back(c ? c->Guid() : std::string());
        });
    }
    ~PeerServer() { S.SetActive(false); }
    void Start() { S.SetActive(true); }

    std::size_t ConnectedCount() { return S.RegisteredCount(); }
    TqelWSConnectionServerPtr Connected(std::size_t aIndex) { return S.Registered(aIndex); }
    // Identifiers of the connections OnException named.
    std::vector<std::string> Exceptions()
    {
        std::lock_guard l(FLock);
        return FExceptions;
    }

private:
    std::mutex FLock;
    std::vector<std::string> FExceptions;
};

struct Peer {
    std::unique_ptr<TestClient> Client;
    TqelWSConnectionServerPtr Conn;
    Bytes Pending; // bytes read past the last marker
    std::string Guid() const { return Conn->Guid(); }
};

// Connects, completes the opening handshake (asking for aProtocol when given) and waits until
// the server registered the connection.
inline Peer OpenPeer(PeerServer& s, const std::string& aProtocol = {})
{
    using namespace std::chrono_literals;
    Peer p;
    const std::size_t before = s.ConnectedCount();
    p.Client = std::make_unique<TestClient>(s.Port, false);
    std::string request = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!aProtocol.empty())
        request += "Sec-WebSocket-Protocol: " + aProtocol + "\r\n";
    p.Client->Send(request + "\r\n");
    std::string head;
    const auto until = std::chrono::steady_clock::now() + 5000ms;
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until)
        head += p.Client->Read(5ms).Data;
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    const std::size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos)
        p.Pending = ToBytes(head.substr(end + 4));
    EXPECT_TRUE(WaitUntil([&] { return s.ConnectedCount() > before; }));
    p.Conn = s.Connected(before);
    return p;
}

// Bytes one whole frame takes on the wire.
inline std::size_t WireSize(const WireFrame& f)
{
    const std::size_t extra = f.LengthCode == 126 ? 2 : f.LengthCode == 127 ? 8 : 0;
    return 2 + extra + (f.Masked ? 4 : 0) + f.Payload.size();
}

// The frames the server sent this peer before a text frame holding aMarker; what follows the
// marker stays for the next read.
inline std::vector<WireFrame> ReceivedUntil(Peer& p, const std::string& aMarker)
{
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 5000ms;
    for (;;) {
        std::vector<WireFrame> before;
        std::size_t used = 0;
        for (auto& f : SplitFrames(p.Pending)) {
            used += WireSize(f);
            if (f.OpCode == 1 && ToText(f.Payload) == aMarker) {
                p.Pending.erase(p.Pending.begin(), p.Pending.begin() + static_cast<std::ptrdiff_t>(used));
                return before;
            }
            before.push_back(std::move(f));
        }
        if (std::chrono::steady_clock::now() >= until) {
            ADD_FAILURE() << "the marker never arrived";
            return before;
        }
        const auto got = p.Client->Read(5ms);
        p.Pending.insert(p.Pending.end(), got.Data.begin(), got.Data.end());
    }
}

// The frames the server sent this peer before a marker written now on its connection.
inline std::vector<WireFrame> Received(Peer& p)
{
    p.Conn->WriteData(kMarker);
    return ReceivedUntil(p, kMarker);
}

// The payloads of the text frames the peer received before the marker.
inline std::vector<std::string> Texts(Peer& p)
{
    std::vector<std::string> texts;
    for (const auto& f : Received(p))
        if (f.OpCode == 1)
            texts.push_back(ToText(f.Payload));
    return texts;
}

inline std::string Lower(std::string aText)
{
    for (auto& c : aText)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return aText;
}

} // namespace qel::test
