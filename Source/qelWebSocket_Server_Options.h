#pragma once
// The server's configuration tree: small value types, one per concern.
// Copying an option object copies every value and every child object; nothing
// here keeps a reference to another option object. The extensions hold per-connection
// state too, so they are copied with Assign.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qelWebSocket_Extensions.h"
#include "qelWebSocket_Types.h"

namespace qel {

inline constexpr std::string_view LibraryVersion = "4.5.3";
inline constexpr std::string_view ServerSoftware = "qelWebSockets 4.5.3";

// Port values wider than 16 bits keep only their low 16 bits.
inline std::uint16_t TruncatePort(std::int64_t v) {
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFFu);
}

// How the HTTP/2 reading engine delivers request bodies.
enum Th2FragmentedData : std::uint8_t { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

// Token validators the server may consult; owned by the application.
class TqelHTTPComponentServer_JWT;
class TqelHTTPComponentServer_OAuth2;

struct TqelSocketBinding {
    std::string IP;
    std::uint16_t Port = 0;  // 0: the component's Port
    TwsIPVersion IPVersion = ipV4;
};

class TqelWSOptionsServer {
public:
    bool CleanDisconnect = false;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    bool HTMLFiles = false;
    bool JavascriptFiles = true;
    bool RaiseDisconnectExceptions = true;
    bool ValidateUTF8 = false;
    // Milliseconds a connection's socket may take nothing while output waits before the
    // connection is closed; 0 or less means 30000.
    std::int32_t WriteTimeOut = 0;
    // Bytes that may wait to be sent on one connection; a write past it closes the connection
    // (one message into an empty queue is always taken). 0 or less means 16 MiB.
    std::int64_t MaxWriteBufferSize = 0;
    // Bytes; a larger incoming WebSocket frame or message closes the connection with 1009.
    std::int64_t MaxMessageSize = 67108864;

    // Milliseconds one read pass waits; never below 1.
    std::int32_t ReadTimeOut() const { return FReadTimeOut; }
    void SetReadTimeOut(std::int32_t aValue);

private:
    std::int32_t FReadTimeOut = 10;
};

struct TqelWSSecurity_Options {
    std::string OriginsAllowed;
};

struct TqelWSQueue {
    TwsQueueMsgLevels Level = qmNone;
};

struct TqelWSQueueOptions {
    TqelWSQueue Text;
    TqelWSQueue Binary;
    TqelWSQueue Ping;
};

struct TqelWSQueueServer_Options : TqelWSQueueOptions {};

struct TqelWSSpecificationDrafts {
    bool Hixie76 = true;
};

struct TqelWSSpecifications {
    bool RFC6455 = true;
    TqelWSSpecificationDrafts Drafts;
    bool RFC8441 = false;
};

struct TqelWSHeartBeat_Options {
    bool Enabled = false;
    std::int32_t Interval = 300;  // seconds
    std::int32_t Timeout = 0;     // seconds; 0: pongs are not awaited
};

struct TqelTCPKeepAlive {
    bool Enabled = false;
    std::int32_t Time = 7200000;  // milliseconds idle before the first probe
    std::int32_t Interval = 1000; // milliseconds between probes
};

struct TqelWSWatchDogMonitor_Options {
    bool Enabled = false;
    std::int32_t Timeout = 10;  // seconds
};

struct TqelWSWatchDogServer_Options {
    bool Enabled = false;
    std::int32_t Interval = 60;  // seconds
    std::int32_t Attempts = 0;   // 0: unlimited
    TqelWSWatchDogMonitor_Options Monitor;
};

struct TqelWSOptimizationConnections_Options {
    bool Enabled = true;
    std::int32_t CacheSize = 100;
    std::int32_t GroupLevel = 1;
};

struct TqelWSOptimizationChannels_Options {
    bool Enabled = true;
};

struct TqelWSOptimizationConnectionsFree_Options {
    bool Enabled = true;
    std::int32_t Interval = 60;  // seconds
};

struct TqelWSOptimization_Options {
    TqelWSOptimizationConnections_Options Connections;
    TqelWSOptimizationChannels_Options Channels;
    TqelWSOptimizationConnectionsFree_Options ConnectionsFree;
};

struct TqelWSLogFile {
    bool Enabled = false;
    std::string FileName;
    bool UnMaskFrames = true;
    // Past this many bytes the file is renamed FileName + ".1" (replacing the older one) and a
    // new one starts; 0 or less: 16 MiB.
    std::int64_t MaxSize = 0;
};

struct TqelWSThrottle {
    bool Enabled = false;
    std::int32_t BitsPerSec = 0;
};

struct TqelWSOpenSSL_Options {
    TwsOpenSSLAPI APIVersion = oslAPI_1_0;
    TwsOpenSSLLibPath LibPath = oslpNone;
    bool ECDHE = false;
};

// TLS 1.2 suites with forward secrecy (ECDHE) and authenticated encryption (AES-GCM,
// ChaCha20-Poly1305) only; TLS 1.3 suites are OpenSSL's own, which all are.
inline constexpr std::string_view kForwardSecretCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct TqelWSSSL_Options {
    std::string CertFile;
    std::string KeyFile;
    std::string RootCertFile;
    std::string Password;  // pass phrase of the key file
    bool VerifyCertificate = false;
    std::int32_t VerifyDepth = 0;
    TwsTLSVersions Version = tlsUndefined;
    std::int32_t Port = 0;  // 0: every binding uses TLS
    // OpenSSL's cipher list for TLS 1.2 and below; empty: OpenSSL's default list.
    // OpenSSL_Options.ECDHE on takes its own list instead.
    std::string CipherList = std::string(kForwardSecretCipherList);
    TqelWSOpenSSL_Options OpenSSL_Options;
};

struct TqelWSThreadPool_Options {
    std::int32_t MaxThreads = 0;
    std::int32_t PoolSize = 32;
};

struct TqelWSIOCP_Options {
    std::int32_t IOCPThreads = 8;
    std::int32_t WorkOpThreads = 32;
    std::int32_t TimeOut = 10000;  // milliseconds
};

struct TqelWSIOHandler_Options {
    TwsIOHandler IOHandlerType = iohDefault;
    TqelWSIOCP_Options IOCP;
};

struct TqelWSFallBack_Flash {
    bool Enabled = false;
    std::string Domain = "*";
    std::string Ports = "*";
};

struct TqelWSFallBack_SSE {
    bool Enabled = false;
    std::int32_t Retry = 3000;  // sent multiplied by 1000
};

struct TqelWSFallBack_Options {
    TqelWSFallBack_Flash Flash;
    TqelWSFallBack_SSE ServerSentEvents;
};

struct TqelWSAuthURL_Options {
    bool Enabled = true;
};

struct TqelWSAuthSession_Options {
    bool Enabled = true;
};

struct TqelWSAuthBasic_Options {
    bool Enabled = false;
};

struct TqelWSAuthJWT_Options {
    TqelHTTPComponentServer_JWT* JWT = nullptr;  // not owned
};

struct TqelWSAuthOAuth_Options {
    TqelHTTPComponentServer_OAuth2* OAuth2 = nullptr;  // not owned
};

struct TqelWSAuthenticationServer_Options {
    bool Enabled = false;
    bool AllowNonAuth = false;
    std::vector<std::string> AuthUsers;  // "user=password" per line
    TqelWSAuthURL_Options URL;
    TqelWSAuthSession_Options Session;
    TqelWSAuthBasic_Options Basic;
    TqelWSAuthJWT_Options JWT;
    TqelWSAuthOAuth_Options OAuth;
};

struct TqelWSLoadBalancerServer_Options {
    bool Enabled = false;
    std::string Host;
    std::uint16_t Port = 0;
    std::int32_t AutoRestart = 0;  // seconds; above 0 reconnects the link
    bool AutoRegisterBindings = false;
    std::vector<std::string> Bindings;  // "scheme:host:port" per line
    std::string Guid;
};

struct TqelWSHTTP2AlternateService {
    bool Enabled = true;
};

struct TqelHTTP2ServerEvents {
    bool OnConnect = false;
    bool OnDisconnect = false;
};

// Advertised in the server's SETTINGS frame; the defaults are the protocol's.
struct TqelHTTP2ServerSettings {
    bool EnablePush = true;
    std::uint32_t HeaderTableSize = 4096;
    std::uint32_t InitialWindowSize = 65535;
    std::uint32_t MaxConcurrentStreams = 2147483647;
    std::uint32_t MaxFrameSize = 16384;
    std::uint32_t MaxHeaderListSize = 2147483647;
    bool EnableConnectProtocol = false;
};

struct TqelWSHTTP2Server_Options {
    bool Enabled = false;
    TqelWSHTTP2AlternateService AltSvc;
    TqelHTTP2ServerEvents Events;
    Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
    TqelHTTP2ServerSettings Settings;
};

// Uploads stored in files: a multipart/form-data body of at least MinSize bytes goes to a file
// in SaveDirectory (empty: the working directory) and, with RemoveBoundaries, is turned into
// the files it carries there.
struct TqelHTTPUploadFilesServer {
    static constexpr std::int64_t kDefaultMaxSize = std::int64_t{1} << 30; // 1 GiB

    std::int64_t MinSize = 0;
    // The largest body stored in a file, in bytes; a request announcing more, or sending more,
    // is answered 413 and its file removed. 0 or less means kDefaultMaxSize.
    std::int64_t MaxSize = kDefaultMaxSize;
    bool RemoveBoundaries = true;
    std::string SaveDirectory;
    TwsPostStreamType StreamType = pstMemoryStream;

    std::int64_t EffectiveMaxSize() const { return MaxSize > 0 ? MaxSize : kDefaultMaxSize; }
};

} // namespace qel
