#pragma once
// The server side of the component chain (registry, channels and watchdog settings) and the
// connection object the server creates for every accepted socket.
#include "qelWebSocket_Classes.h"
#include "qelWebSocket_Classes_Indy.h"

#include "platform/core/BoundedJobs.h"
#include "platform/http/Request.h"

#include <array>
#include <chrono>
#include <optional>

namespace qel {

struct TqelWSParkedRequest;
struct TqelWSParkedStream;
struct TqelWSReadingRequest;
struct TqelWSSendingResponse;

class TqelWSComponent_Server : public TqelWSComponent {
public:
    TqelWSComponent_Server() { FExtensions.SetMode(appServer); }

    TqelWSOptimization_Options& Optimizations() { return FOptimizations; }
    void SetOptimizations(const TqelWSOptimization_Options& aValue) { FOptimizations = aValue; }
    TqelWSWatchDogServer_Options& WatchDog() { return FWatchDog; }
    void SetWatchDog(const TqelWSWatchDogServer_Options& aValue) { FWatchDog = aValue; }

protected:
    TqelWSOptimization_Options FOptimizations;
    TqelWSWatchDogServer_Options FWatchDog;
};

// Fixed texts of a failed opening handshake.
inline constexpr std::string_view kHandshakeErrorGET = "Error Decoding Header: GET";
inline constexpr std::string_view kHandshakeErrorUpgrade = "Error Decoding Header: WebSocket";
inline constexpr std::string_view kHandshakeErrorConnection = "Error Decoding Header: Upgrade";
inline constexpr std::string_view kHandshakeErrorKey = "Error Decoding Header: WebSocket-Key";
inline constexpr std::string_view kHandshakeErrorHixieKey = "Error decoding sec-webSocket-key.";

// What an upgrade request names: protocols and extensions offered.
class TqelWSHandshake_Base {
public:
    virtual ~TqelWSHandshake_Base() = default;
    const std::string& Protocols() const { return FProtocols; }
    const std::string& Extensions() const { return FExtensions; }

protected:
    std::string FProtocols;
    std::string FExtensions;
};

class TqelWSHandshake : public TqelWSHandshake_Base {};

// The request lines of an upgrade, parsed.
class TqelWSHandShakeServer_Base : public TqelWSHandshake {
public:
    const std::string& Get() const { return FGet; }
    const std::string& Host() const { return FHost; }
    const std::string& Origin() const { return FOrigin; }
    const std::string& Key() const { return FKey; }
    const std::string& Version() const { return FVersion; }
    const std::string& Key1() const { return FKey1; }
    const std::string& Key2() const { return FKey2; }
    // The eight key bytes of a Hixie-76 request as 16 upper-case hexadecimal digits.
    const std::string& Key3() const { return FKey3; }
    TwsSpecification Specification() const { return FKey1.empty() ? spRFC6455 : spHixie76; }

protected:
    std::string FGet, FHost, FOrigin, FKey, FVersion;
    bool FIsConnection = false, FIsGET = false, FIsHost = false, FIsKey = false, FIsOrigin = false,
         FIsProtocols = false, FIsUpgrade = false, FIsVersion = false, FIsExtensions = false, FIsKey1 = false,
         FIsKey2 = false;
    std::string FKey1, FKey2, FKey3;
};

class TqelWSHandShakeServer : public TqelWSHandShakeServer_Base {
public:
    // Takes the fields of the parsed request head; reads the eight Hixie-76 key bytes from the
    // connection when they wait. Throws TqelWSException with the handshake's error texts.
    TqelWSHandShakeServer(TqelWSConnection_Abstract& aConnection, const platform::http::Request& aHead,
                          std::chrono::milliseconds aKeyWait);

    // RFC 6455 section 4.2.2: Base64 of the SHA-1 of the key and the protocol's GUID.
    static std::string AcceptValue(const std::string& aKey);
    // The 16-byte MD5 answer of a Hixie-76 request.
    std::array<std::uint8_t, 16> HixieAnswer() const;

private:
    void TakeRequestLine(const platform::http::Request& aHead);
    void TakeFields(const platform::http::HeaderList& aFields);
    void ReadKey3(TqelWSConnection_Abstract& aConnection, std::chrono::milliseconds aKeyWait);
};

// Where a request is forwarded to when the application asks for it.
struct TqelWSServerForwardHTTP {
    bool Enabled = false;
    std::string URL;      // base URL of the target server
    std::string Document; // preset to the request's path before each forward
    bool VerifyCertificate = true; // an https target's certificate is checked
    std::string RootCertFile;      // trusted roots for https targets; the system's when empty
    std::string GetForwardURL() const { return URL + Document; }
};

// How an upgrade or request proved who the client is.
class TqelWSConnectionAuthentication {
public:
    bool Authenticated = false;
    TwsAuthentication AuthType = authNone;
    std::string User;
    std::string Password;
    // A fresh random identifier, made on first read.
    const std::string& SessionID();
    void SetSessionID(std::string aValue) { FSessionID = std::move(aValue); }

private:
    std::string FSessionID;
};

class TqelWSConnectionServer : public TqelWSConnection_Indy {
public:
    // Created on first use; read and changed on the connection's own thread.
    TqelWSConnectionAuthentication& Authentication()
    {
        if (!FAuthentication)
            FAuthentication = std::make_unique<TqelWSConnectionAuthentication>();
        return *FAuthentication;
    }

    // Created on first use.
    TqelWSServerForwardHTTP& Forward_HTTP()
    {
        if (!FForward_HTTP)
            FForward_HTTP = std::make_unique<TqelWSServerForwardHTTP>();
        return *FForward_HTTP;
    }

    std::string ServerOriginsAllowed() const { return FServerOriginsAllowed; }
    void SetServerOriginsAllowed(const std::string& aValue) { FServerOriginsAllowed = aValue; }
    bool ServerSSL() const { return FServerSSL; }
    void SetServerSSL(bool aValue) { FServerSSL = aValue; }
    bool CustomHeartBeat() const { return FCustomHeartBeat.load(); }
    void SetCustomHeartBeat(bool aValue) { FCustomHeartBeat = aValue; }
    std::uint32_t AuthenticationCloseCode() const { return FAuthenticationCloseCode; }
    void SetAuthenticationCloseCode(std::uint32_t aCloseCode) { FAuthenticationCloseCode = aCloseCode; }

    // Counters of the server loop.
    std::int32_t FReadCount = 0;
    std::int32_t FReadStartSSLCount = 0;
    // Frames from the peer must be masked (false for a connection taken over by the application).
    bool FMustBeMasked = true;
    // Bytes of the first request's head, through its empty line (0 when it was no HTTP request).
    std::size_t FRequestHeadLength = 0;
    // That head as the request parser read it: classification and the handshake read its fields.
    std::optional<platform::http::Request> FRequestHead;
    // When the server loop first saw the connection closing (zero until then).
    std::chrono::steady_clock::time_point FClosingSince{};
    // Under a loop, before a thread takes the connection's request (or first bytes of another
    // protocol): what the loop waits for there. Cleared for each kept-alive request.
    struct TIntakeWait {
        // When the connection was first served, and when its first bytes were seen (zero until then).
        std::chrono::steady_clock::time_point ServedSince{};
        std::chrono::steady_clock::time_point InputSince{};
        // A request whose body is gathered first: its whole length (0 when none is).
        std::size_t RequestLength = 0;
        // How much input had come by when (a gathered body, or bytes waiting for quiet).
        std::size_t InputSeen = 0;
        std::chrono::steady_clock::time_point InputGrewAt{};
        // When a gathered body must be all there (answered 408 after it); zero: given up quietly
        // once it stops coming for the request wait.
        std::chrono::steady_clock::time_point GatherDeadline{};
        // First bytes that are no HTTP request stopped coming for a read time-out: a thread
        // classifies them without waiting again.
        bool InputQuiet = false;
        // Starts gathering a request of aLength bytes, aHave of them come; a zero deadline: none.
        void StartGather(std::size_t aLength, std::size_t aHave, std::chrono::steady_clock::time_point aNow,
                         std::chrono::steady_clock::time_point aDeadline = {})
        {
            RequestLength = aLength;
            InputSeen = aHave;
            InputGrewAt = aNow;
            GatherDeadline = aDeadline;
        }
        // Notes how much input there is now, and when it last grew.
        void NoteInput(std::size_t aHave, std::chrono::steady_clock::time_point aNow)
        {
            if (aHave != InputSeen) {
                InputSeen = aHave;
                InputGrewAt = aNow;
            }
        }
    };
    TIntakeWait FIntake;
    // An HTTP/1.1 connection kept alive between requests: its next request is read as HTTP.
    bool FAwaitingRequest = false;
    // A request whose answer comes later (a held poll), waiting on a loop.
    std::shared_ptr<TqelWSParkedRequest> FParked;
    // A request its loop reads on until a thread can serve it (a long or chunked body).
    std::shared_ptr<TqelWSReadingRequest> FReading;
    // An answer its loop writes on as the peer takes it (a long file).
    std::shared_ptr<TqelWSSendingResponse> FSending;
    // HTTP/2 served by a loop: its requests' jobs on work threads (set while the session lives),
    // and when the peer was last heard.
    std::shared_ptr<platform::core::BoundedJobs> FHTTP2Jobs;
    std::chrono::steady_clock::time_point FHTTP2Heard{};
    // Its streams whose answers come later (held polls): requests add them, the loop answers.
    std::mutex FHTTP2ParkedLock;
    std::vector<std::shared_ptr<TqelWSParkedStream>> FHTTP2Parked;
    // The forward record (Forward_HTTP) is shared by the streams of an HTTP/2 connection.
    std::mutex FForwardLock;
    // Back to before classification, waiting for the next HTTP request from now on.
    void AwaitNextRequest()
    {
        FAwaitingRequest = true;
        FRequestHeadLength = 0;
        FRequestHead.reset();
        FReadCount = 0;
        FIntake = {};
        FIntake.ServedSince = std::chrono::steady_clock::now();
    }

    // Narrows the offered sub-protocols to the first one the request path names.
    virtual void DoProtocolFromURL();

    const TqelWSHandShakeServer* HandShake() const { return FHandshake.get(); }
    bool DoWaitForData(std::chrono::milliseconds aTimeOut) override;

protected:
    std::string GetURL() override;
    // The server side of the opening handshake.
    void DoHandshake() override;
    virtual void DoCheckOrigin();
    virtual void DoDecodeExtensions();
    std::string NegotiateProtocol() const;
    std::vector<std::string> ResponseLines() const;

private:
    std::unique_ptr<TqelWSHandShakeServer> FHandshake;
    std::unique_ptr<TqelWSServerForwardHTTP> FForward_HTTP;
    std::unique_ptr<TqelWSConnectionAuthentication> FAuthentication;
    std::string FServerOriginsAllowed;
    bool FServerSSL = false;
    std::atomic<bool> FCustomHeartBeat{false};
    std::uint32_t FAuthenticationCloseCode = 1000;
};

using TqelWSConnectionServerPtr = std::shared_ptr<TqelWSConnectionServer>;

} // namespace qel
