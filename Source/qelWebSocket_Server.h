#pragma once
// The server component: listener lifecycle, TLS, scheduling, timers and the HTTP server settings.
#include "qelWebSocket_Client.h"
#include "qelWebSocket_CustomServer.h"
#include "qelWebSocket_LoadBalancer_Client.h"
#include "qelWebSocket_Server_AuthSessions.h"
#include "qelWebSocket_Server_Base.h"
#include "qelWebSocket_Server_Timer.h"

#include "platform/http/ForwardAgent.h"
#include "platform/http/RequestHead.h"
#include "platform/http/RequestReader.h"
#include "platform/http/Response.h"
#include "platform/http/ResponseWriter.h"
#include "platform/http/Sessions.h"
#include "platform/core/WorkerPool.h"

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace qel {

// The TLS server handler: the settings a TLS context is built from at each activation.
using TqelSSLServerHandler = platform::tls::TlsServerSettings;

using TqelSSLGetHandlerEvent =
    std::function<void(void* Sender, TwsSSLHandler aType, std::shared_ptr<TqelSSLServerHandler>& Handler)>;
using TqelSSLAfterCreateHandlerEvent =
    std::function<void(void* Sender, TwsSSLHandler aType, const std::shared_ptr<TqelSSLServerHandler>& Handler)>;
using TqelSSLALPNSelectEvent =
    std::function<void(void* Sender, const std::vector<std::string>& Protocols, std::string& Protocol)>;
using TqelWSTCPConnectEvent = std::function<void(TqelWSConnection* Connection, bool& Accept)>;
using TqelWSUnknownProtocolEvent = std::function<void(TqelWSConnection* Connection, bool& Accept)>;
using TqelWSBeforeHeartBeatEvent = std::function<void(void* Sender, TqelWSConnection* Connection, bool& Handled)>;
using TqelWSLoadBalancerConnectEvent = std::function<void(TqelWSLoadBalancerClient* Connection)>;
using TqelWSLoadBalancerDisconnectEvent =
    std::function<void(TqelWSLoadBalancerClient* Connection, std::uint16_t Code)>;
using TqelWSLoadBalancerErrorEvent = std::function<void(void* Sender, const std::string& Error)>;

// What one broadcast sends: a text message, a binary message or a ping.
enum TwsBroadcastKind : std::uint8_t { bcText, bcBinary, bcPing };

// One broadcast as the core walks it. Empty Channel, Protocol, Exclude and Include mean no
// channel, no sub-protocol, no exclude list and no include list.
struct TqelWSBroadcast {
    TwsBroadcastKind Kind = bcText;
    const std::string& Text;                  // the message, or the ping's text
    const std::vector<std::uint8_t>& Stream; // the binary message
    const std::string& Channel;
    const std::string& Protocol;
    const std::string& Exclude; // connection identifiers, comma-separated
    const std::string& Include;
    std::int32_t Size = 0;
    TwsStreaming Streaming = stmNone;
};

// Fixed texts raised here.
inline constexpr std::string_view kIOCPThreadsRange =
    "IOHandlerOptions.IOCP.IOCPThreads and WorkOpThreads must be between 1 and 64.";
inline constexpr std::string_view kConnectionRejected = "Connection rejected by server.";
inline constexpr std::string_view kErrorStartingSSL = "Error starting SSL connection.";
inline constexpr std::string_view kAuthenticationDenied = "Authentication Denied";
// Connection objects the delayed-release list holds at most; the oldest go early beyond it.
inline constexpr std::size_t kMaxDelayedRelease = 10000;
inline constexpr std::string_view kWatchDogGaveUp =
    "WatchDog stopped: the listener did not come back after its restart attempts";
std::string FormatWatchDogGaveUp(std::int32_t aAttempts);
platform::tls::TlsVersion ToTlsVersion(TwsTLSVersions aVersion);
inline constexpr std::string_view kECDHECipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";

class TqelWSServer_Indy_Base : public TqelWSComponent_Server {
public:
    TqelWSServer_Indy_Base();
    ~TqelWSServer_Indy_Base() override;

    // Listener on or off; reading gives the listener's real state (the recorded value while loading).
    bool Active() const;
    void SetActive(bool aValue);
    std::uint16_t Port() const { return FServer->DefaultPort(); }
    // Keeps the low 16 bits.
    void SetPort(std::int64_t aValue) { FServer->SetDefaultPort(TruncatePort(aValue)); }
    std::vector<TqelSocketBinding>& Bindings() { return FServer->SocketBindings(); }
    std::int32_t MaxConnections() const { return FServer->MaxConnections(); }
    void SetMaxConnections(std::int32_t aValue) { FServer->SetMaxConnections(aValue); }
    bool SSL() const;
    void SetSSL(bool aValue);
    bool ThreadPool() const;
    void SetThreadPool(bool aValue);
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool aValue) { FUseNagle = aValue; }
    std::int64_t MaxReadBufferSize() const { return FMaxReadBufferSize; }
    void SetMaxReadBufferSize(std::int64_t aValue) { FMaxReadBufferSize = aValue; }
    std::int32_t ReadEmptySource() const { return FReadEmptySource; }
    void SetReadEmptySource(std::int32_t aValue) { FReadEmptySource = aValue; }
    std::int32_t ReadStartSSL() const { return FReadStartSSL; }
    void SetReadStartSSL(std::int32_t aValue) { FReadStartSSL = aValue; }
    // Connections the listener holds now.
    std::int32_t Count() const { return static_cast<std::int32_t>(FServer->Count()); }

    TqelWSOptionsServer& Options() { return FOptions; }
    void SetOptions(const TqelWSOptionsServer& aValue) { FOptions = aValue; }
    TqelWSSecurity_Options& SecurityOptions() { return FSecurityOptions; }
    void SetSecurityOptions(const TqelWSSecurity_Options& aValue) { FSecurityOptions = aValue; }
    TqelWSQueueServer_Options& QueueOptions() { return FQueueOptions; }
    void SetQueueOptions(const TqelWSQueueServer_Options& aValue) { FQueueOptions = aValue; }
    TqelTCPKeepAlive& TCPKeepAlive() { return FTCPKeepAlive; }
    void SetTCPKeepAlive(const TqelTCPKeepAlive& aValue) { FTCPKeepAlive = aValue; }
    TqelWSLogFile& LogFile() { return FLogFile; }
    void SetLogFile(const TqelWSLogFile& aValue) { FLogFile = aValue; }
    TqelWSThrottle& Throttle() { return FThrottle; }
    void SetThrottle(const TqelWSThrottle& aValue) { FThrottle = aValue; }
    TqelWSSSL_Options& SSLOptions() { return FSSLOptions; }
    void SetSSLOptions(const TqelWSSSL_Options& aValue) { FSSLOptions = aValue; }
    TqelWSThreadPool_Options& ThreadPoolOptions() { return FThreadPoolOptions; }
    void SetThreadPoolOptions(const TqelWSThreadPool_Options& aValue) { FThreadPoolOptions = aValue; }
    TqelWSIOHandler_Options& IOHandlerOptions() { return FIOHandlerOptions; }
    void SetIOHandlerOptions(const TqelWSIOHandler_Options& aValue) { FIOHandlerOptions = aValue; }
    TqelWSFallBack_Options& FallBack() { return FFallBack; }
    void SetFallBack(const TqelWSFallBack_Options& aValue) { FFallBack = aValue; }
    TqelWSAuthenticationServer_Options& Authentication() { return FAuthentication; }
    const TqelWSAuthenticationServer_Options& Authentication() const { return FAuthentication; }
    void SetAuthentication(const TqelWSAuthenticationServer_Options& aValue) { FAuthentication = aValue; }
    TqelWSLoadBalancerServer_Options& LoadBalancer() { return FLoadBalancer; }
    void SetLoadBalancer(const TqelWSLoadBalancerServer_Options& aValue) { FLoadBalancer = aValue; }
    TqelWSHTTP2Server_Options& HTTP2Options() { return FHTTP2Options; }
    const TqelWSHTTP2Server_Options& HTTP2Options() const { return FHTTP2Options; }
    void SetHTTP2Options(const TqelWSHTTP2Server_Options& aValue) { FHTTP2Options = aValue; }
    TqelHTTPUploadFilesServer& HTTPUploadFiles() { return FHTTPUploadFiles; }
    const TqelHTTPUploadFilesServer& HTTPUploadFiles() const { return FHTTPUploadFiles; }
    void SetHTTPUploadFiles(const TqelHTTPUploadFilesServer& aValue) { FHTTPUploadFiles = aValue; }

    // Run the change on a background thread and return at once.
    void Start();
    void Stop();
    void ReStart();
    // Closes every live connection from the server side.
    void DisconnectAll();

    void SetOnStartup(TqelNotifyEvent aValue) { FOnStartup = std::move(aValue); }
    void SetOnShutdown(TqelNotifyEvent aValue) { FOnShutdown = std::move(aValue); }
    void SetOnTCPConnect(TqelWSTCPConnectEvent aValue) { FOnTCPConnect = std::move(aValue); }
    void SetOnSSLGetHandler(TqelSSLGetHandlerEvent aValue) { FOnSSLGetHandler = std::move(aValue); }
    void SetOnSSLAfterCreateHandler(TqelSSLAfterCreateHandlerEvent aValue)
    {
        FOnSSLAfterCreateHandler = std::move(aValue);
    }
    void SetOnSSLALPNSelect(TqelSSLALPNSelectEvent aValue) { FOnSSLALPNSelect = std::move(aValue); }
    void SetOnUnknownProtocol(TqelWSUnknownProtocolEvent aValue) { FOnUnknownProtocol = std::move(aValue); }
    void SetOnHandshake(TqelWSHandshakeEvent aValue) { FOnHandshake = std::move(aValue); }
    // Events of the load-balancer link; they run on the link's threads.
    void SetOnLoadBalancerConnect(TqelWSLoadBalancerConnectEvent aValue)
    {
        FOnLoadBalancerConnect = std::move(aValue);
    }
    void SetOnLoadBalancerDisconnect(TqelWSLoadBalancerDisconnectEvent aValue)
    {
        FOnLoadBalancerDisconnect = std::move(aValue);
    }
    void SetOnLoadBalancerError(TqelWSLoadBalancerErrorEvent aValue) { FOnLoadBalancerError = std::move(aValue); }
    // The link has announced this server to the load-balancer server and is open.
    bool LoadBalancerConnected() const;

    // The connection object held by a platform connection, if any.
    static TqelWSConnectionServerPtr ConnectionOf(const platform::net::ConnectionPtr& aContext);
    // The same as ConnectionsByGUID.
    TqelWSConnectionServerPtr FindConnection(const std::string& aGuid) { return ConnectionsByGUID(aGuid); }

    // ---- Registry, broadcast and channels ----
    // The live list of every accepted socket, locked; every LockList needs its UnLockList.
    std::vector<platform::net::ConnectionPtr>& LockList() { return FServer->LockList(); }
    void UnLockList() { FServer->UnlockList(); }
    // The connection in the data slot of the live list's entry at aIndex; none when out of range.
    TqelWSConnectionServerPtr Connections(std::int32_t aIndex);
    // The connection whose identifier is exactly aGuid: from the registry when it is enabled
    // (established connections only), otherwise from the live list.
    TqelWSConnectionServerPtr ConnectionsByGUID(const std::string& aGuid);
    // Sends to one established connection; false when it is unknown, not established, closing,
    // or the write failed.
    bool WriteData(const std::string& aGuid, const std::string& aMessage);
    bool WriteData(const std::string& aGuid, const std::vector<std::uint8_t>& aStream, std::int32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone);
    void Broadcast(const std::string& aMessage, const std::string& aChannel = {}, const std::string& aProtocol = {},
                   const std::string& Exclude = {}, const std::string& Include = {});
    void Broadcast(const std::vector<std::uint8_t>& aStream, const std::string& aChannel = {},
                   const std::string& aProtocol = {}, const std::string& Exclude = {},
                   const std::string& Include = {}, std::int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
    // Pings every established connection; an empty text pings with the local time as
    // "yyyymmddhhnnsszzz".
    void Ping(const std::string& aText);
    // Created on first use with the current Optimizations.Connections CacheSize and GroupLevel.
    TqelCacheQueueListConnections& Registry();
    // Created on first use.
    TqelQueueListChannels& Channels();
    // With Optimizations.ConnectionsFree.Enabled and an interval above 0 the object waits in the
    // delayed-release list until the next ConnectionsFree tick or the deactivation; otherwise it
    // is marked freed now.
    void DoFreeConnection(const TqelWSConnectionPtr& aConnection) override;
    // Connection objects waiting in the delayed-release list.
    std::int32_t ConnectionsFreeCount() const;
    void SetOnBeforeHeartBeat(TqelWSBeforeHeartBeatEvent aValue) { FOnBeforeHeartBeat = std::move(aValue); }

    TqelWSHTTPCustomServer& EmbeddedServer() { return *FServer; }
    // Empty while stopped; a fresh identifier while running.
    std::string WatchDogMonitorSecret() const;
    // The server-wide timers that currently exist.
    bool HeartBeatTimerRunning() const { return TimerRunning(FTimerHeartBeat); }
    bool HeartBeatTimeoutTimerRunning() const { return TimerRunning(FTimerHeartBeatTimeout); }
    bool ConnectionsFreeTimerRunning() const { return TimerRunning(FTimerConnectionsFree); }
    bool WatchDogTimerRunning() const { return TimerRunning(FTimerWatchDog); }
    // Watchdog restarts made since the listener was last found healthy.
    std::int32_t WatchDogAttempts() const { return FWatchDogAttempts.load(); }

protected:
    void Loaded() override;
    // The traffic log while one is written, else nullptr.
    platform::net::TrafficLog* TrafficLogFile() const;
    // Stops the listener, the background threads and the timers. The most derived class calls it
    // from its destructor, before its hook overrides go away under running connection threads.
    void Teardown();

    // Hooks of the embedded server.
    virtual void OnServerStartupEvent();
    virtual void OnServerShutdownEvent();
    virtual bool OnServerQuerySSLPortEvent(std::uint16_t aPort);
    virtual void OnServerConnectEvent(const platform::net::ConnectionPtr& aContext);
    virtual void OnServerExecuteEvent(const platform::net::ConnectionPtr& aContext);
    // Under event loops: one pass over what a WebSocket connection has, never waiting.
    void OnServerServeEvent(const platform::net::ConnectionPtr& aContext);
    // Under event loops: a connection that went to a thread goes back to a loop once it speaks
    // WebSocket.
    bool ReadyForLoop(const platform::net::ConnectionPtr& aContext) const;
    // Connections are served by event loops (work that waits gets a thread for its span).
    bool ServedByLoops() const { return FServer->EventLoops() > 0; }
    // Under event loops, before the first request is classified: waits for it without a thread,
    // answers a WebSocket upgrade on the loop, and sends anything else to a thread.
    void ServeUnclassified(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    // A request with a small body declared by its length: the loop gathers the body before a
    // thread takes the request, so a peer that sends part of one holds no thread.
    virtual bool WantsBodyGathered(const platform::http::HeadProbeResult& aProbe) const;
    // True while the body is still coming (or the connection was let go when it stopped coming);
    // aRequestLength starts the wait for a request of that length.
    bool GatherBody(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext,
                    std::chrono::steady_clock::time_point aNow, std::size_t aRequestLength = 0);
    // First bytes that are no HTTP request: true once no more came for a read time-out (or the
    // buffer is full, or the head's deadline passed), so a thread classifies them at once;
    // until then the loop looks again when that could be.
    bool InputWentQuiet(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext,
                        std::chrono::steady_clock::time_point aNow);
    // The I/O handler's settings for the listener: threads, or event loops for iohIOCP.
    void ApplyIOHandler();
    TwsIOHandler IOHandlerType() const;
    virtual void OnServerDisconnectEvent(const platform::net::ConnectionPtr& aContext);
    virtual void OnServerExceptionEvent(const platform::net::ConnectionPtr& aContext, std::exception_ptr E);

    // ---- Connection intake ----
    virtual TqelWSConnectionServerPtr DoCreateConnection();
    void CopySettingsInto(TqelWSConnectionServer& aConnection, const platform::net::ConnectionPtr& aContext);
    // How long one pass waits for data: short while a request is being gathered, long when idle
    // (writes and closes from other threads wake the pass at once).
    std::chrono::milliseconds PassWait(const TqelWSConnectionServerPtr& aConnection) const;
    void WaitForInput(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    // A closing connection whose peer does not close within a grace period is closed here.
    void CloseAfterGrace(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    void DoReadPass(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    void DoClassify(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    bool GatherRequest(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    // Answers a request that cannot be served with a bare status line and releases it; false.
    bool RefuseRequest(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext,
                       std::int32_t aCode, const std::string& aText);
    // Takes the request head, through its empty line, out of the input buffer.
    void ConsumeRequestHead(const TqelWSConnectionServerPtr& aConnection,
                            const platform::net::ConnectionPtr& aContext);
    void DoQueueMessages(const TqelWSConnectionServerPtr& aConnection);
    bool QueuesEnabled() const;
    void DoReleaseConnection(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    void DoConnectionUpdate(const TqelWSConnectionServerPtr& aConnection, std::int32_t aType);
    void DoFlashPolicy(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    void DoEventStream(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    // A request that would open a connection the registered API hears from (a WebSocket upgrade,
    // an event stream) is offered to that API first (TqelWSAPI_server::DoAcceptConnection); one
    // it refuses is answered 403 and released: false then.
    bool DoAdmitConnection(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    void DoUnknownProtocol(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);

    // Requests whose service is added by the HTTP, handshake, HTTP/2 and authentication layers.
    // Until a layer takes one over, the request is released.
    virtual void DoUpgradeRequest(const TqelWSConnectionServerPtr& aConnection,
                                  const platform::net::ConnectionPtr& aContext);
    virtual void DoSessionRequest(const TqelWSConnectionServerPtr& aConnection,
                                  const platform::net::ConnectionPtr& aContext);
    virtual void DoXHRRequest(const TqelWSConnectionServerPtr& aConnection,
                              const platform::net::ConnectionPtr& aContext);
    virtual void DoProtocolRequest(const TqelWSConnectionServerPtr& aConnection,
                                   const platform::net::ConnectionPtr& aContext);
    // Checks the credentials of an upgrade request; without an authentication layer nobody passes.
    virtual bool DoAuthenticateUpgrade(const TqelWSConnectionServerPtr&) { return false; }
    virtual bool DoOAuth2Request(const TqelWSConnectionServerPtr&, const platform::net::ConnectionPtr&)
    {
        return false;
    }
    virtual void DoStartHTTP2(const TqelWSConnectionServerPtr& aConnection,
                              const platform::net::ConnectionPtr& aContext);
    // On a loop: an HTTP/2 connection (FHTTP2Jobs) has news; and its end, once.
    virtual void DoHTTP2OnLoop(const TqelWSConnectionServerPtr& aConnection,
                               const platform::net::ConnectionPtr& aContext);
    virtual void DoEndHTTP2OnLoop(const TqelWSConnectionServerPtr&) {}
    // The library's own documents (client script, its fallbacks, test page, Flash movie) for a
    // request line; true when answered or to be treated as answered. aStreamId names an HTTP/2
    // stream (0 on HTTP/1.1); with aNotFound a document that is not there is answered 404.
    virtual bool DoBuiltInDocuments(const TqelWSConnectionServerPtr& aConnection, const std::string& aRequest,
                                    std::uint32_t aStreamId, bool aNotFound);
    virtual void DoHTTPRequest(const TqelWSConnectionServerPtr& aConnection,
                               const platform::net::ConnectionPtr& aContext);
    // On a loop: a request parked for its answer (FParked) was woken or its wait is over.
    virtual void DoAnswerLater(const TqelWSConnectionServerPtr& aConnection,
                               const platform::net::ConnectionPtr& aContext);
    // On a loop: an answer being written (FSending) goes on while the socket takes it.
    virtual void DoSendOnLoop(const TqelWSConnectionServerPtr& aConnection,
                              const platform::net::ConnectionPtr& aContext);
    // On a loop: a request being read (FReading) takes what arrived; once there is something to
    // serve or answer, a thread goes on with it (DoResumeRequest).
    virtual void DoReadRequestOnLoop(const TqelWSConnectionServerPtr& aConnection,
                                     const platform::net::ConnectionPtr& aContext);
    virtual void DoResumeRequest(const TqelWSConnectionServerPtr& aConnection,
                                 const platform::net::ConnectionPtr& aContext);
    // Connect and disconnect notifications of established connections.
    virtual void DoRegisterConnection(const TqelWSConnectionServerPtr& aConnection);
    virtual void DoUnregisterConnection(const TqelWSConnectionServerPtr& aConnection);
    // A connection joined or left a channel.
    virtual void DoNotifySubscription(const TqelWSConnectionServerPtr& aConnection, const std::string& aChannel);
    virtual void DoNotifyUnSubscription(const TqelWSConnectionServerPtr& aConnection, const std::string& aChannel);
    // The broadcast core: candidates from the channel index or the live list, last to first.
    virtual void DoBroadcast(const TqelWSBroadcast& aBroadcast);
    // Sends to one local connection only; false when it is unknown, not established, closing,
    // or the write failed (that connection's error event).
    bool WriteDataLocal(const std::string& aGuid, const std::string& aMessage);
    bool WriteDataLocal(const std::string& aGuid, const std::vector<std::uint8_t>& aStream, std::int32_t aSize,
                        TwsStreaming aStreaming);
    // The load-balancer link. A broadcast goes to the load-balancer server, which sends it back
    // to every server; while the link is down it runs here at once. A message for a connection
    // another server holds waits for the link (bounded) or is dropped with an error event.
    virtual void DoLoadBalancerBroadcast(const TqelWSBroadcast& aBroadcast);
    virtual void DoLoadBalancerWriteData(const std::string& aGuid, const std::string& aMessage);
    virtual void DoLoadBalancerWriteData(const std::string& aGuid, const std::vector<std::uint8_t>& aStream,
                                         std::int32_t aSize, TwsStreaming aStreaming);
    // A local connection was established (true) or is going (false).
    virtual void DoLoadBalancerAnnounce(const TqelWSConnectionServerPtr& aConnection, bool aActive);
    // The link opened: announces this server, its bindings and its connections.
    virtual void DoLoadBalancerConnect(TqelWSLoadBalancerClient* aLink);
    // A message from the load-balancer server, delivered or broadcast here.
    virtual void DoLoadBalancerMessage(const std::string& aWire);
    virtual void DoLoadBalancerBinary(const std::vector<std::uint8_t>& aWire);
    // The sub-protocols the registered protocol handlers offer, comma-separated.
    virtual std::string DoProtocolList() const { return {}; }

    // Ticks of the server-wide timers.
    virtual void DoHeartBeat();
    virtual void DoHeartBeatTimeout();
    // Restarts a listener that is down or, with the monitor on, does not answer its probe.
    // With WatchDog.Attempts above 0 it gives up (an error event with no connection) when that
    // many restarts in a row have not brought the listener back; a healthy tick, and an
    // activation by the application, start the count again.
    virtual void DoWatchDog();
    // Opens a WebSocket to the listener itself, marked internal; false when the opening
    // handshake does not complete within WatchDog.Monitor.Timeout seconds.
    virtual bool DoMonitorProbe();
    virtual void DoConnectionsFree();

private:
    void BindHooks();
    void PrepareActivation();
    void StartLoadBalancer();
    void StopLoadBalancer();
    void AnnounceBindings(TqelWSLoadBalancerClient& aLink);
    // The link once created (it may be inactive); none before.
    std::shared_ptr<TqelWSLoadBalancerClient> LoadBalancerLink() const;
    void RaiseLoadBalancerError(const std::string& aText);
    void InstallLogFile();
    void StartTimers();
    void StopTimers();
    using TimerTick = void (TqelWSServer_Indy_Base::*)();
    // aOwnThread: the tick may stop and start the listener, so it runs on a thread of its own.
    void StartTimer(std::shared_ptr<TqelServerTimer>& aTimer, std::int32_t aIntervalMs, TimerTick aTick,
                    TwsNotifyEvent aNotify, bool aOwnThread = false);
    std::shared_ptr<TqelServerTimer> NewTimer(TimerTick aTick, bool aOwnThread);
    bool RunTimerJob(std::function<void()> aJob, bool aOwnThread);
    bool TimerRunning(const std::shared_ptr<TqelServerTimer>& aTimer) const;
    void FreeTimerField(std::shared_ptr<TqelServerTimer>& aTimer);
    // Waits (pumping on the main thread) until no background start, stop or tick runs.
    void WaitForBackgroundWork();
    bool OnWatchDogRestartThread() const;
    void WatchDogRestart();
    TqelWSClientOptions MonitorProbeOptions();
    void GiveUpWatchDog();
    void CreateSSLHandler();
    std::string SelectALPN(const std::vector<std::string>& aOffered);
    void RunInBackground(const std::string& aMethod);
    // Serialises switching the listener on and off; the main thread pumps its queue meanwhile.
    std::unique_lock<TqelCriticalSection> LockActivation();
    void BackgroundSetActive(bool aValue);
    struct BroadcastFilter;
    void BroadcastTo(const TqelWSConnectionServerPtr& aConnection, const TqelWSBroadcast& aBroadcast,
                     const BroadcastFilter& aFilter, bool aFromChannel);
    void BroadcastFromChannel(const TqelWSBroadcast& aBroadcast, const BroadcastFilter& aFilter);
    void BroadcastFromLiveList(const TqelWSBroadcast& aBroadcast, const BroadcastFilter& aFilter);
    // The send step of the built-in documents: the named documents with their placeholders filled.
    bool SendBuiltInDocuments(const TqelWSConnectionServerPtr& aConnection, const std::string& aNames,
                              const std::string& aContentType, std::uint32_t aStreamId, bool aNotFound);
    // Ends a connection that answered one request, without a disconnect event.
    void CloseAnswered(const TqelWSConnectionServerPtr& aConnection);
    TqelWSConnectionServerPtr ScanLiveList(const std::string& aGuid);
    // The connection objects of the live list, last to first, taken under its lock.
    std::vector<TqelWSConnectionServerPtr> LiveConnections();

    std::unique_ptr<TqelWSHTTPCustomServer> FServer;
    bool FActive = false;
    bool FSSL = false;
    bool FThreadPool = false;
    std::shared_ptr<TqelSSLServerHandler> FHandlerSSL;
    bool FHandlerSSLOwned = false; // created here, not supplied by OnSSLGetHandler
    std::shared_ptr<platform::net::TrafficLog> FInterceptLogFile;
    mutable std::mutex FSecretLock;
    std::string FWatchDogMonitorSecret;
    std::atomic<bool> FWatchDogEnabled{false};
    std::atomic<std::int32_t> FWatchDogAttempts{0};
    // The thread of a restart the watchdog is making; that restart keeps the watchdog.
    std::atomic<std::thread::id> FWatchDogRestartThread{};
    mutable std::mutex FTimersLock; // guards the four timer fields
    std::shared_ptr<TqelServerTimer> FTimerHeartBeat, FTimerHeartBeatTimeout, FTimerWatchDog, FTimerConnectionsFree;
    // Where the four timers' deadlines wait: on an event loop while loops serve, else one thread.
    const std::shared_ptr<platform::net::TimerService> FTimerService = platform::net::TimerService::Create("Timers");

    bool FUseNagle = false;
    std::int64_t FMaxReadBufferSize = 1024000;
    std::int32_t FReadEmptySource = 0;
    std::int32_t FReadStartSSL = 10;

    TqelWSOptionsServer FOptions;
    TqelWSSecurity_Options FSecurityOptions;
    TqelWSQueueServer_Options FQueueOptions;
    TqelTCPKeepAlive FTCPKeepAlive;
    TqelWSLogFile FLogFile;
    TqelWSThrottle FThrottle;
    TqelWSSSL_Options FSSLOptions;
    TqelWSThreadPool_Options FThreadPoolOptions;
    TqelWSIOHandler_Options FIOHandlerOptions;
    TqelWSFallBack_Options FFallBack;
    TqelWSAuthenticationServer_Options FAuthentication;
    TqelWSLoadBalancerServer_Options FLoadBalancer;
    TqelWSHTTP2Server_Options FHTTP2Options;
    TqelHTTPUploadFilesServer FHTTPUploadFiles;

    TqelNotifyEvent FOnStartup, FOnShutdown;
    TqelWSTCPConnectEvent FOnTCPConnect;
    TqelSSLGetHandlerEvent FOnSSLGetHandler;
    TqelSSLAfterCreateHandlerEvent FOnSSLAfterCreateHandler;
    TqelSSLALPNSelectEvent FOnSSLALPNSelect;
    TqelWSUnknownProtocolEvent FOnUnknownProtocol;
    TqelWSHandshakeEvent FOnHandshake;
    TqelWSBeforeHeartBeatEvent FOnBeforeHeartBeat;
    TqelWSLoadBalancerConnectEvent FOnLoadBalancerConnect;
    TqelWSLoadBalancerDisconnectEvent FOnLoadBalancerDisconnect;
    TqelWSLoadBalancerErrorEvent FOnLoadBalancerError;
    // Created on first activation with the link enabled.
    mutable std::mutex FLoadBalancerLock;
    std::shared_ptr<TqelWSLoadBalancerClient> FLoadBalancerLink;

    // Registry and channel index, created on first use under FRegistryLock.
    std::mutex FRegistryLock;
    std::unique_ptr<TqelCacheQueueListConnections> FRegistry;
    std::unique_ptr<TqelQueueListChannels> FChannels;
    // The delayed-release list; it owns what it holds.
    mutable std::mutex FConnectionsFreeLock;
    std::deque<TqelWSConnectionPtr> FConnectionsFree;

    // Counts running background threads; shared so the last thread never touches a freed component.
    struct BackgroundThreads {
        std::mutex Lock;
        int Count = 0;
    };
    // Counts one piece of background work (a start or stop thread, a timer tick) for as long
    // as it lives; the teardown waits until none is left.
    class BackgroundWork {
    public:
        explicit BackgroundWork(std::shared_ptr<BackgroundThreads> aThreads);
        BackgroundWork(BackgroundWork&& aOther) noexcept = default;
        BackgroundWork& operator=(BackgroundWork&&) = delete;
        ~BackgroundWork();

    private:
        std::shared_ptr<BackgroundThreads> FThreads;
    };
    std::shared_ptr<BackgroundThreads> FBackground = std::make_shared<BackgroundThreads>();
};

// The request and answer records a registered API sees.
struct TqelHTTPRequest {
    std::string Content;     // the request body as text
    std::string Document;    // URL-decoded path without the query
    std::string Method;      // as the engine reports it, e.g. "GET"
    std::string QueryParams; // the raw text after "?"
    // The server can hold the answer without a thread (TqelHTTPResponse::Later).
    bool MayAnswerLater = false;
    // The request's Origin field (the page's origin, RFC 6454); empty when it has none.
    std::string Origin{};
};

struct TqelHTTPResponse;

// An answer an API gives later (a held poll). The server parks the connection on its event
// loop, calls Start with what wakes it, and asks TryAnswer whenever it is woken and once
// Until has passed (aLast: it must answer then), writing the answer it gives. Dropped unasked
// when the connection goes first.
class TqelHTTPAnswerLater {
public:
    virtual ~TqelHTTPAnswerLater() = default;
    virtual void Start(std::function<void()> aWake) = 0;
    virtual bool TryAnswer(TqelHTTPResponse& aResponse, bool aLast) = 0;
    std::chrono::steady_clock::time_point Until;
};

// A request waiting on its loop for an API's later answer, and how that answer goes out.
struct TqelWSParkedRequest {
    std::shared_ptr<TqelHTTPAnswerLater> Later;
    platform::http::Response Response; // what the pipeline had set (a session cookie)
    bool KeepAlive = false;
    bool Head = false;
};

// An HTTP/1.1 request a loop reads on as it arrives (the rest of its head, its body, or the next
// request of a kept-alive connection) until a thread can serve it without waiting.
struct TqelWSReadingRequest {
    TqelWSReadingRequest(platform::http::ParserOptions aOptions, bool aXHR) : Reader(std::move(aOptions)), XHR(aXHR) {}
    platform::http::RequestReader Reader;
    bool XHR = false;       // for the library's XHR endpoint
    bool ForThread = false; // there is something to serve or answer: a thread takes it
};

// An HTTP/1.1 answer a loop writes on as the peer takes it, and whether the connection stays
// open after it.
struct TqelWSSendingResponse {
    std::unique_ptr<platform::http::ResponseWriter> Writer;
    bool KeepAlive = false;
};

// An HTTP/2 stream waiting on its loop for an API's later answer.
struct TqelWSParkedStream {
    std::shared_ptr<TqelHTTPAnswerLater> Later;
    TqelHTTP2_CompletedRequest Stream;   // the stream it answers (identifiers only)
    platform::http::Request Request;     // method, document and host of the request
    platform::http::Response Response;   // what the pipeline had set (a session cookie)
};

// A forwarded request whose target's answer a ForwardAgent brings (under loops): the connection
// waits on its loop meanwhile. It answers with the whole response (TakeResult), never TryAnswer.
class TqelWSForwardLater : public TqelHTTPAnswerLater {
public:
    TqelWSForwardLater(platform::http::Request aRequest, const std::shared_ptr<platform::http::ForwardAgent>& aAgent);
    // An exchange still running is cancelled: nobody takes its answer.
    ~TqelWSForwardLater() override;
    // Starts the exchange with the target on aAgent (the one given above).
    void Begin(platform::http::ForwardAgent& aAgent, const std::string& aUrl,
               const platform::http::ForwardOptions& aOptions);
    void Start(std::function<void()> aWake) override;
    bool TryAnswer(TqelHTTPResponse&, bool) override { return false; }
    // The target's result, once it has come.
    std::optional<platform::http::ForwardResult> TakeResult();
    const platform::http::Request& Request() const { return FRequest; }

private:
    struct Arrival;
    platform::http::Request FRequest;
    std::weak_ptr<platform::http::ForwardAgent> FAgent;
    std::shared_ptr<Arrival> FArrival;
    std::uint64_t FExchange = 0;
};

struct TqelHTTPResponse {
    std::int32_t Code = 200;
    std::string Content;
    std::string ContentType;
    // Only when the request allowed it: the answer comes later, Code and Content are not used.
    std::shared_ptr<TqelHTTPAnswerLater> Later;
};

using TqelWSHTTPCommandEvent = std::function<void(TqelWSConnection* Connection,
                                                  const platform::http::Request& ARequestInfo,
                                                  platform::http::Response& AResponseInfo)>;
using TqelWSHTTPSessionEvent = std::function<void(platform::http::Session& Session)>;
using TqelWSHTTPInvalidSessionEvent = std::function<void(const std::string& SessionID, bool& ContinueProcessing)>;
using TqelWSBeforeForwardHTTPEvent = std::function<void(TqelWSConnection* Connection,
                                                        const platform::http::Request& ARequestInfo,
                                                        TqelWSServerForwardHTTP& aForward)>;
using TqelWSAfterForwardHTTPEvent =
    std::function<void(TqelWSConnection* Connection, const platform::http::Request& ARequestInfo,
                       const platform::http::Response& AResponseInfo, std::exception_ptr E)>;
using TqelWSAuthenticationEvent = std::function<void(TqelWSConnection* Connection, const std::string& aUser,
                                                     const std::string& aPassword, bool& Authenticated)>;

using TqelWSUnknownAuthenticationEvent =
    std::function<void(TqelWSConnection* Connection, const std::string& AuthType, const std::string& AuthData,
                       std::string& aUser, std::string& aPassword, bool& Authenticated)>;
// The largest form body an OAuth2 endpoint request may carry.
inline constexpr std::size_t kMaxOAuth2Body = 64 * 1024;

// The realm named when Basic credentials are refused.
inline constexpr std::string_view kAuthRealm = "qelWebSockets 4.5.3";

// The HTTP service: the request pipeline, the document root, sessions and the library's endpoints.
class TqelWSHTTPServer : public TqelWSServer_Indy_Base {
public:
    TqelWSHTTPServer();
    ~TqelWSHTTPServer() override;

    bool KeepAlive() const { return FKeepAlive; }
    void SetKeepAlive(bool aValue) { FKeepAlive = aValue; }
    bool SessionState() const { return FSessionState; }
    void SetSessionState(bool aValue) { FSessionState = aValue; }
    std::int32_t SessionTimeOut() const { return FSessionTimeOut; }
    void SetSessionTimeOut(std::int32_t aValue) { FSessionTimeOut = aValue; }
    bool AutoStartSession() const { return FAutoStartSession; }
    void SetAutoStartSession(bool aValue) { FAutoStartSession = aValue; }
    bool ParseParams() const { return FParseParams; }
    void SetParseParams(bool aValue) { FParseParams = aValue; }
    // Drops one trailing "/" or backslash.
    std::string DocumentRoot() const;
    void SetDocumentRoot(const std::string& aValue) { FDocumentRoot = aValue; }
    const std::string& Charset() const { return FCharset; }
    void SetCharset(const std::string& aValue) { FCharset = aValue; }
    platform::http::SessionList& SessionList() { return *FSessions; }

    void SetOnCommandGet(TqelWSHTTPCommandEvent aValue) { FOnCommandGet = std::move(aValue); }
    void SetOnCommandOther(TqelWSHTTPCommandEvent aValue) { FOnCommandOther = std::move(aValue); }
    void SetOnSessionStart(TqelWSHTTPSessionEvent aValue) { FOnSessionStart = std::move(aValue); }
    void SetOnSessionEnd(TqelWSHTTPSessionEvent aValue) { FOnSessionEnd = std::move(aValue); }
    void SetOnInvalidSession(TqelWSHTTPInvalidSessionEvent aValue) { FOnInvalidSession = std::move(aValue); }
    void SetOnAuthentication(TqelWSAuthenticationEvent aValue) { FOnAuthentication = std::move(aValue); }
    void SetOnUnknownAuthentication(TqelWSUnknownAuthenticationEvent aValue)
    {
        FOnUnknownAuthentication = std::move(aValue);
    }
    // One-time identifiers issued by the session endpoint and not used yet.
    TqelWSAuthSessionList& AuthSessions() { return FAuthSessions; }
    void SetOnBeforeForwardHTTP(TqelWSBeforeForwardHTTPEvent aValue) { FOnBeforeForwardHTTP = std::move(aValue); }
    void SetOnAfterForwardHTTP(TqelWSAfterForwardHTTPEvent aValue) { FOnAfterForwardHTTP = std::move(aValue); }
    // HTTP/2 clients that take pushes get aLinks pushed with an answer to a GET of aPathMatch.
    void PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const std::vector<std::string>& aLinks);
    void PushPromiseRemovePreLoadLinks(const std::string& aPathMatch);

protected:
    void DoHTTPRequest(const TqelWSConnectionServerPtr& aConnection,
                       const platform::net::ConnectionPtr& aContext) override;
    void DoAnswerLater(const TqelWSConnectionServerPtr& aConnection,
                       const platform::net::ConnectionPtr& aContext) override;
    void DoSendOnLoop(const TqelWSConnectionServerPtr& aConnection,
                      const platform::net::ConnectionPtr& aContext) override;
    bool WantsBodyGathered(const platform::http::HeadProbeResult& aProbe) const override;
    void DoXHRRequest(const TqelWSConnectionServerPtr& aConnection,
                      const platform::net::ConnectionPtr& aContext) override;
    void DoReadRequestOnLoop(const TqelWSConnectionServerPtr& aConnection,
                             const platform::net::ConnectionPtr& aContext) override;
    void DoResumeRequest(const TqelWSConnectionServerPtr& aConnection,
                         const platform::net::ConnectionPtr& aContext) override;

    // One request through the pipeline; true when a step answered.
    // The pipeline for one request: a stored upload's files, the session, then the steps; 404
    // when no step answers, 500 when one throws.
    // With aLater, an API may answer later instead (a held poll): it is put there, and the
    // response is what the pipeline had set so far.
    platform::http::Response DoServeRequest(const TqelWSConnectionServerPtr& aConnection,
                                            platform::http::Request& aRequest,
                                            std::shared_ptr<TqelHTTPAnswerLater>* aLater = nullptr);
    virtual bool DoPipeline(const TqelWSConnectionServerPtr& aConnection, const platform::http::Request& aRequest,
                            platform::http::Response& aResponse, std::shared_ptr<TqelHTTPAnswerLater>* aLater);
    // With aLater (under loops) the target's answer comes later, brought by the forward agent.
    virtual bool DoForwardHTTP(const TqelWSConnectionServerPtr& aConnection, const platform::http::Request& aRequest,
                               platform::http::Response& aResponse,
                               std::shared_ptr<TqelHTTPAnswerLater>* aLater = nullptr);
    // The target's result as the response, then OnAfterForwardHTTP.
    void TakeForwardResult(const TqelWSConnectionServerPtr& aConnection, const platform::http::Request& aRequest,
                           platform::http::ForwardResult aResult, platform::http::Response& aResponse);
    // Forwards under loops go through one agent, made at the first.
    std::shared_ptr<platform::http::ForwardAgent> ForwardAgent();
    // A later answer (an API's or a forward's) into aResponse, when it has come.
    bool TryLaterAnswer(const TqelWSConnectionServerPtr& aConnection, TqelHTTPAnswerLater& aLater,
                        platform::http::Response& aResponse, bool aLast);
    virtual bool DoHTTPAuthAndAPI(const TqelWSConnectionServerPtr& aConnection,
                                  const platform::http::Request& aRequest, platform::http::Response& aResponse,
                                  std::shared_ptr<TqelHTTPAnswerLater>* aLater);
    virtual bool DoBasicAuthentication(const TqelWSConnectionServerPtr& aConnection,
                                       const platform::http::Request& aRequest);
    // ---- Authentication of upgrades and the session endpoint ----
    bool DoAuthenticateUpgrade(const TqelWSConnectionServerPtr& aConnection) override;
    void DoSessionRequest(const TqelWSConnectionServerPtr& aConnection,
                          const platform::net::ConnectionPtr& aContext) override;
    // The credential check: AuthUsers, then OnAuthentication, which may change the verdict;
    // a session request that passes registers its one-time identifier.
    virtual void DoCheckCredentials(const TqelWSConnectionServerPtr& aConnection, const std::string& aUser,
                                    const std::string& aPassword, bool& Authenticated);
    // The token validators (OAuth2, then JWT) on the request's header lines.
    virtual bool DoTokenAuthentication(const TqelWSConnectionServerPtr& aConnection);
    // An HTTP request under Authentication.Enabled passes with a Bearer token a validator accepts
    // (OAuth2 on TLS first, then JWT) or an own scheme the application accepts, or else with
    // Basic credentials when Basic is on; with neither a validator nor Basic it passes.
    virtual bool DoHTTPCredentials(const TqelWSConnectionServerPtr& aConnection,
                                   const platform::http::Request& aRequest);
    // The token part of that; true when no validator applies.
    virtual bool DoBearerAuthentication(const TqelWSConnectionServerPtr& aConnection,
                                        const platform::http::Request& aRequest);
    TqelHTTPComponentServer_OAuth2* HTTPOAuth2() const;
    bool HasTokenValidator() const;
    // The registered API's HTTP hook; true when it answered.
    virtual bool DoHTTPRequestAPI(const TqelWSConnectionServerPtr& aConnection, const TqelHTTPRequest& aRequest,
                                  TqelHTTPResponse& aResponse);
    virtual bool DoDocumentRoot(const platform::http::Request& aRequest, platform::http::Response& aResponse);
    void DoAltSvcHeader(const TqelWSConnectionServerPtr& aConnection, platform::http::Response& aResponse);

    // The OAuth2 server's endpoints: the request, with a POST's form body gathered (at most
    // kMaxOAuth2Body bytes), offered to the validator; true when it handled the request.
    bool DoOAuth2Request(const TqelWSConnectionServerPtr& aConnection,
                         const platform::net::ConnectionPtr& aContext) override;

    // HTTP/2: the connection's serving loop, and each complete request served on a worker.
    void DoStartHTTP2(const TqelWSConnectionServerPtr& aConnection,
                      const platform::net::ConnectionPtr& aContext) override;
    void DoHTTP2OnLoop(const TqelWSConnectionServerPtr& aConnection,
                       const platform::net::ConnectionPtr& aContext) override;
    // On the loop: parked streams whose answers are ready (or due) are answered; those reset by
    // the peer are dropped.
    void AnswerParkedStreams(const TqelWSConnectionServerPtr& aConnection,
                             const platform::net::ConnectionPtr& aContext, std::chrono::steady_clock::time_point aNow);
    void DoEndHTTP2OnLoop(const TqelWSConnectionServerPtr& aConnection) override;
    virtual void DoHTTP2Request(const TqelWSConnectionServerPtr& aConnection, TqelHTTP2_CompletedRequest& aRequest);
    platform::http::Request DoHTTP2BuildRequest(const TqelWSConnectionServerPtr& aConnection,
                                                TqelHTTP2_CompletedRequest& aRequest) const;
    void DoHTTP2SendResponse(const TqelWSConnectionServerPtr& aConnection, const TqelHTTP2_CompletedRequest& aRequest,
                             const platform::http::Request& aHTTPRequest, platform::http::Response aResponse);

private:
    TqelHTTP2_SessionOptions HTTP2SessionOptions() const;
    // What wakes the connection's serving thread or loop (a later answer being ready).
    static std::function<void()> WakerOf(const platform::net::ConnectionPtr& aContext);
    // Takes a request's job; false when it cannot be taken now (the request is then answered 503).
    using HTTP2Submit = std::function<bool(std::function<void()>)>;
    // The session begins: the preface taken, the server's SETTINGS out, the connect event.
    void BeginHTTP2(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    // On the connection's own thread until the session ends.
    void ServeHTTP2OnThread(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    // The session ended: its error (if any) goes to the log and the connection is released.
    void ReleaseHTTP2(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext);
    void DispatchHTTP2Requests(const TqelWSConnectionServerPtr& aConnection, const HTTP2Submit& aSubmit);
    bool DoHTTP2QuickDocument(const TqelWSConnectionServerPtr& aConnection,
                              const TqelHTTP2_CompletedRequest& aRequest);
    // An XHR post over HTTP/2 delivers its body as a message of the connection it names.
    bool DoHTTP2XHRPost(const TqelWSConnectionServerPtr& aConnection, const platform::http::Request& aRequest);
    // On a request's thread: the stream waits on the loop for the later answer, without a thread.
    void ParkHTTP2Stream(const TqelWSConnectionServerPtr& aConnection, const TqelHTTP2_CompletedRequest& aRequest,
                         platform::http::Request aHTTPRequest, platform::http::Response aResponse,
                         std::shared_ptr<TqelHTTPAnswerLater> aLater);
    std::vector<std::string> PushPromiseLinks(const std::string& aDocument) const;
    // The body of a post to /qel/xhr/GUID becomes a message of the connection GUID names; false
    // when there is none.
    bool DeliverXHRBody(const platform::http::Request& aRequest);

    // Waits for the body a POST's Content-Length announces and puts it behind the head's lines;
    // false when the request was refused (413 past the bound, 408 when it does not arrive). Under
    // loops it does not wait: false with FIntake.RequestLength set, and its loop gathers the body.
    bool GatherOAuth2Body(const TqelWSConnectionServerPtr& aConnection, const platform::net::ConnectionPtr& aContext,
                          std::vector<std::string>& aLines);

    // Reads one request from the connection. Under loops it never waits: what is missing is
    // read on by the connection's loop (OnLoop), and a thread goes on once it is there.
    enum class TqelWSRequestRead { Complete, Failed, OnLoop };
    TqelWSRequestRead ReadRequest(const TqelWSConnectionServerPtr& aConnection,
                                  const platform::net::ConnectionPtr& aContext, platform::http::RequestReader& aReader,
                                  platform::http::Request& aRequest, platform::http::Response& aError);
    // The reading a loop finished for this connection, or a new one.
    std::shared_ptr<TqelWSReadingRequest> TakeReading(const TqelWSConnectionServerPtr& aConnection, bool aXHR);
    platform::http::ParserOptions RequestOptions() const;
    // The registered API's bound for a request's body, told from its head; nullopt when none.
    std::optional<std::uint64_t> APIBodyLimit(const TqelHTTPRequest& aHead) const;
    // A request refused with 413 before its body was read: the registered API words the answer.
    void DoBodyRefusedAPI(const platform::http::RequestReader& aReader, platform::http::Response& aResponse);
    // SaveDirectory as a folder (empty: the working directory).
    std::filesystem::path UploadFolder() const;
    // Where an upload's body goes: a new file in the save folder for a large enough multipart
    // form when file streams are chosen, otherwise memory (nullptr).
    std::shared_ptr<platform::http::BodySink> DoCreatePostStream(const platform::http::Request& aHead) const;
    // A body stored in a file is complete: with RemoveBoundaries it becomes the files it carries
    // in the save folder and the stored body goes; otherwise the stored body stays. Throws when a
    // file cannot be written.
    void DoDoneWithPostStream(platform::http::Request& aRequest);
    void WriteResponse(const TqelWSConnectionServerPtr& aConnection, platform::http::Response aResponse,
                       const platform::http::Request& aRequest);
    void WriteResponse(const TqelWSConnectionServerPtr& aConnection, platform::http::Response aResponse,
                       bool aKeepAlive, bool aHead);
    static std::unique_ptr<platform::http::ResponseWriter> MakeWriter(platform::http::Response aResponse,
                                                                      bool aKeepAlive, bool aHead);
    // Under loops, on the request's thread: queues what fits in the room for a long answer and
    // leaves the rest for the loop (FSending). True when the whole answer is queued.
    bool BeginResponse(const TqelWSConnectionServerPtr& aConnection, platform::http::Response aResponse,
                       const platform::http::Request& aRequest);
    // Queues pieces while the room for a long answer is not used up; true once all are queued.
    static bool WriteWhileRoom(const TqelWSConnectionServerPtr& aConnection, platform::http::ResponseWriter& aWriter);
    // An API's answer as the HTTP response it goes out as.
    void TakeAnswer(const TqelWSConnectionServerPtr& aConnection, const TqelHTTPResponse& aAnswer,
                    platform::http::Response& aResponse);
    void ApplySession(platform::http::Request& aRequest, platform::http::Response& aResponse);
    // True when an AuthUsers line names the user (without case) with exactly this password.
    bool MatchesAuthUser(const std::string& aUser, const std::string& aPassword) const;
    // Records how the credentials came and runs the credential check on them.
    bool CheckCredentialsAs(const TqelWSConnectionServerPtr& aConnection, TwsAuthentication aType,
                            const std::string& aUser, const std::string& aPassword);
    // aCredentials: what follows "Basic " in the Authorization field.
    bool AuthenticateBasic(const TqelWSConnectionServerPtr& aConnection, const std::string& aCredentials);
    bool AuthenticateURL(const TqelWSConnectionServerPtr& aConnection, const std::string& aTarget);
    bool AuthenticateSession(const TqelWSConnectionServerPtr& aConnection, const std::string& aTarget);
    // aValue: the Authorization field's value (scheme, then data); empty without the field.
    bool AuthenticateUnknown(const TqelWSConnectionServerPtr& aConnection, const std::string& aValue);
    // OnUnknownAuthentication with the connection's user name and password, kept when it accepts.
    bool RaiseUnknownAuthentication(const TqelWSConnectionServerPtr& aConnection, const std::string& aType,
                                    const std::string& aData);

    bool FKeepAlive = false;
    bool FSessionState = false;
    std::int32_t FSessionTimeOut = 0;
    bool FAutoStartSession = false;
    bool FParseParams = true;
    std::string FDocumentRoot;
    std::string FCharset;
    std::unique_ptr<platform::http::SessionList> FSessions;
    TqelWSHTTPCommandEvent FOnCommandGet, FOnCommandOther;
    TqelWSHTTPSessionEvent FOnSessionStart, FOnSessionEnd;
    TqelWSHTTPInvalidSessionEvent FOnInvalidSession;
    TqelWSAuthenticationEvent FOnAuthentication;
    TqelWSUnknownAuthenticationEvent FOnUnknownAuthentication;
    TqelWSAuthSessionList FAuthSessions;
    TqelWSBeforeForwardHTTPEvent FOnBeforeForwardHTTP;
    TqelWSAfterForwardHTTPEvent FOnAfterForwardHTTP;
    std::mutex FForwardAgentLock;
    std::shared_ptr<platform::http::ForwardAgent> FForwardAgent;
    mutable std::mutex FPushPromiseLock;
    std::vector<std::pair<std::string, std::vector<std::string>>> FPushPromiseList;
};

class TqelWebSocketHTTPServer : public TqelWSHTTPServer {
public:
    ~TqelWebSocketHTTPServer() override { Teardown(); }
};

} // namespace qel
