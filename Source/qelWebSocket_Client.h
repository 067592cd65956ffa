#pragma once
// A small RFC 6455 client: connects (plain or TLS) and completes the opening handshake within a
// time-out, then reads on a thread of its own, where it raises its events. Sends from any
// thread only queue and never wait for the server.
#include "qelBase_Classes.h"
#include "qelWebSocket_Client_HandShake.h"
#include "qelWebSocket_Frame.h"

#include "platform/net/TcpConnection.h"
#include "platform/tls/TlsServerContext.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel {

inline constexpr std::string_view kClientNotConnected = "The WebSocket client is not connected";
inline constexpr std::string_view kClientHandshakeTimedOut = "The opening handshake did not complete in time";
inline constexpr std::string_view kClientServerClosed = "The server closed the connection during the handshake";

struct TqelWSClientOptions {
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 80;
    std::string Parameters = "/";
    std::string Protocol;
    bool TLS = false;
    platform::tls::TlsVersion TLSVersion = platform::tls::TlsVersion::Any;
    bool VerifyCertificate = true; // the server's certificate and name
    std::string RootCertFile;      // trusted roots; empty: the system's
    std::chrono::milliseconds ConnectTimeout{10000};
    std::size_t MaxQueuedBytes = 0; // 0: the connection's default bound
    std::int64_t MaxMessageSize = kWSDefaultMaxMessageSize;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
};

class TqelWSClient {
public:
    using TConnectEvent = std::function<void(TqelWSClient* Sender)>;
    using TDisconnectEvent = std::function<void(TqelWSClient* Sender, std::uint16_t CloseCode)>;
    using TMessageEvent = std::function<void(TqelWSClient* Sender, const std::string& Text)>;
    using TBinaryEvent = std::function<void(TqelWSClient* Sender, const std::vector<std::uint8_t>& Data)>;
    using TFragmentEvent = std::function<void(TqelWSClient* Sender, const std::vector<std::uint8_t>& Data,
                                              TOpcode OpCode, bool Continuation)>;
    using TErrorEvent = std::function<void(TqelWSClient* Sender, const std::string& Error)>;

    explicit TqelWSClient(TqelWSClientOptions aOptions);
    // Closes the connection (a close frame, a short wait for the answer) and joins the reader.
    ~TqelWSClient();
    TqelWSClient(const TqelWSClient&) = delete;
    TqelWSClient& operator=(const TqelWSClient&) = delete;

    const TqelWSClientOptions& Options() const { return FOptions; }
    // Set before Connect; they run on the reader thread, which must not destroy the client.
    void SetOnConnect(TConnectEvent aValue) { FOnConnect = std::move(aValue); }
    void SetOnDisconnect(TDisconnectEvent aValue) { FOnDisconnect = std::move(aValue); }
    void SetOnMessage(TMessageEvent aValue) { FOnMessage = std::move(aValue); }
    void SetOnBinary(TBinaryEvent aValue) { FOnBinary = std::move(aValue); }
    void SetOnFragment(TFragmentEvent aValue) { FOnFragment = std::move(aValue); }
    void SetOnError(TErrorEvent aValue) { FOnError = std::move(aValue); }

    // Connects and completes the opening handshake within ConnectTimeout, or throws
    // TqelWSException with the reason. Once only per object.
    void Connect();
    // True from a completed handshake until the connection ends.
    bool Connected() const { return FConnected.load(); }
    // The sub-protocol the server chose.
    const std::string& Protocol() const { return FProtocol; }
    // Queue one message; throw TqelWSException when not connected.
    void WriteData(const std::string& aText);
    void WriteData(std::span<const std::uint8_t> aData);
    // Starts the closing handshake; the connection ends when the server answers, or after a
    // grace period.
    void Close(std::uint16_t aCode = kWSCloseNormal);
    // Waits until the reader has ended; false when the time-out passed first.
    bool WaitForEnd(std::chrono::milliseconds aTimeout);

private:
    void OpenSocket(std::chrono::steady_clock::time_point aDeadline);
    void Handshake(std::chrono::steady_clock::time_point aDeadline);
    void ReadLoop();
    bool ReadPass();
    void OnFrame(TqelWSReadResult& aFrame);
    void OnClose(const TqelWSReadResult& aFrame);
    void WriteFrame(std::span<const std::uint8_t> aPayload, TOpcode aOpCode);
    void RaiseError(const std::string& aText);
    void EndReader(std::uint16_t aCode);

    TqelWSClientOptions FOptions;
    std::shared_ptr<platform::net::TcpConnection> FConnection;
    std::string FProtocol;
    TqelWSFrameReader FReader;
    std::thread FReaderThread;
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FCloseSent{false};
    std::atomic<std::chrono::steady_clock::rep> FCloseDeadline{0}; // set with the close frame
    std::uint16_t FCloseCode = 0; // the server's, when it sent one
    std::mutex FEndLock;
    std::condition_variable FEnded;
    bool FReaderDone = false;

    TConnectEvent FOnConnect;
    TDisconnectEvent FOnDisconnect;
    TMessageEvent FOnMessage;
    TBinaryEvent FOnBinary;
    TFragmentEvent FOnFragment;
    TErrorEvent FOnError;
};

} // namespace qel
