#pragma once
// A TCP listener with bindings, optional TLS, per-connection threads and hooks.
#include "platform/net/Intercept.h"
#include "platform/net/Reactor.h"
#include "platform/net/Scheduler.h"
#include "platform/net/Socket.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TimerService.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::platform::tls {
class TlsServerContext;
struct TlsServerSettings;
} // namespace qel::platform::tls

namespace qel::platform::net {

struct ListenBinding {
    std::string IP;
    std::uint16_t Port = 0; // 0: the server's default port
    bool IPv6 = false;
};

using ConnectionPtr = std::shared_ptr<TcpConnection>;

struct TcpServerHooks {
    std::function<void(const ConnectionPtr&)> OnConnect;
    // A thread per connection: called again and again while the connection is open.
    std::function<void(const ConnectionPtr&)> OnExecute;
    // Event loops: called on the loop's thread whenever the connection has news; never waits
    // (see ReactorHooks::OnServe).
    std::function<void(const ConnectionPtr&)> OnServe;
    // Event loops: a connection starts on a loop, served by OnServe; one that asked for a thread
    // (TcpConnection::AskForThread) is served by OnExecute until this says it is ready for a
    // loop again (unset: at once).
    std::function<bool(const ConnectionPtr&)> ReadyForLoop;
    std::function<void(const ConnectionPtr&)> OnDisconnect;
    // An error escaped a hook (a peer that closed gracefully is not reported).
    std::function<void(const ConnectionPtr&, std::exception_ptr)> OnException;
    std::function<void()> OnStartup;
    std::function<void()> OnShutdown;
    // Whether TLS applies to connections arriving on a binding port; unset means yes.
    std::function<bool(std::uint16_t port)> OnQuerySSLPort;
};

class TcpServer {
public:
    TcpServer();
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Settings, applied at the next activation.
    std::uint16_t DefaultPort() const { return FDefaultPort; }
    void SetDefaultPort(std::uint16_t port) { FDefaultPort = port; }
    std::vector<ListenBinding>& Bindings() { return FBindings; }
    std::int32_t MaxConnections() const { return FMaxConnections.load(); }
    void SetMaxConnections(std::int32_t value) { FMaxConnections = value; }
    bool UseNagle() const { return FUseNagle.load(); }
    void SetUseNagle(bool value) { FUseNagle = value; }
    void SetHooks(TcpServerHooks hooks) { FHooks = std::move(hooks); }

    // TLS: the settings are read into a fresh context at each activation; nullptr means plain.
    void SetTls(std::shared_ptr<tls::TlsServerSettings> settings);
    const std::shared_ptr<tls::TlsServerSettings>& Tls() const { return FTlsSettings; }
    // The context of the running listener (nullptr while stopped or plain).
    std::shared_ptr<tls::TlsServerContext> TlsContext() const;
    void SetTlsHandshakeTimeout(std::chrono::milliseconds t) { FHandshakeTimeout = t; }

    // Scheduling: nullopt-like false means a thread per connection.
    void SetThreadPool(bool on, ThreadPoolSettings settings = {});
    bool IsThreadPool() const { return FScheduler->IsPool(); }
    // Event loops instead of a thread per connection, from the next activation: Loops 0 (the
    // default) keeps threads. Connections are then served by OnServe, their TLS handshakes on
    // the loops too.
    void SetEventLoops(ReactorSettings settings) { FReactorSettings = settings; }
    std::size_t EventLoops() const { return FReactorSettings.Loops; }

    // The owner's timers fire on an event loop while loops serve the connections, and on the
    // service's own thread otherwise.
    void SetTimers(std::shared_ptr<TimerService> timers) { FTimers = std::move(timers); }

    void SetIntercept(std::shared_ptr<Intercept> intercept);
    std::shared_ptr<Intercept> GetIntercept() const;

    // Binds every binding (a default pair when there is none), starts listening, then OnStartup.
    // On failure everything bound is closed, the deactivation runs, and the error is rethrown.
    void SetActive(bool active);
    bool Active() const { return FActive.load(); }
    // Where the listener actually listens (ports resolved), in binding order.
    std::vector<Endpoint> ListeningEndpoints() const;

    // The live connections, under the list lock.
    std::vector<ConnectionPtr>& LockList();
    void UnlockList();
    std::size_t Count() const;

    // Work on a scheduler thread (under loops without a pool: one of the threads kept for
    // handed-over work); false when no thread could take it.
    bool RunOnThread(std::function<void()> work);

private:
    void Activate();
    void Deactivate();
    void OpenBindings();
    void ListenLoop();
    // Takes what waits on a listener; with attach (on a loop), connections stay there.
    using AttachHere = std::function<void(std::shared_ptr<TcpConnection>)>;
    void AcceptFrom(std::size_t index, const AttachHere* attach);
    // On a thread: from the start, or (connected) after a loop let it go.
    void RunConnection(const ConnectionPtr& conn, bool connected);
    void Dispatch(const ConnectionPtr& conn);
    // The owner and the intercept hear that the connection is closing.
    void NotifyDisconnected(const ConnectionPtr& conn);
    // A connection's TLS handshake: on its thread (Start) or begun for a loop (Begin).
    bool WantsTls(const ConnectionPtr& conn) const;
    bool StartTlsFor(const ConnectionPtr& conn);
    bool BeginTlsFor(const ConnectionPtr& conn);
    static void ReportTlsFailure(const ConnectionPtr& conn, std::exception_ptr error);
    ReactorHooks LoopHooks();
    // True when the connection went on to an event loop.
    bool ServeConnection(const ConnectionPtr& conn, bool connected);
    void Forget(const ConnectionPtr& conn);
    void ReportException(const ConnectionPtr& conn, std::exception_ptr error);
    std::shared_ptr<Scheduler> CurrentScheduler() const;
    void CloseAllAndWait();
    std::vector<ConnectionPtr> Snapshot() const;

    std::uint16_t FDefaultPort = 80;
    std::vector<ListenBinding> FBindings;
    std::atomic<std::int32_t> FMaxConnections{0};
    std::atomic<bool> FUseNagle{false};
    TcpServerHooks FHooks;
    std::shared_ptr<tls::TlsServerSettings> FTlsSettings;
    std::shared_ptr<tls::TlsServerContext> FTlsContext;
    std::chrono::milliseconds FHandshakeTimeout{30000};
    std::shared_ptr<Scheduler> FScheduler = std::make_shared<Scheduler>();
    std::vector<std::shared_ptr<Scheduler>> FRetiredSchedulers; // replaced while connections still ran on them
    std::shared_ptr<Scheduler> FLoopWork; // under loops without a pool: threads for handed-over work
    std::shared_ptr<Intercept> FIntercept;
    ReactorSettings FReactorSettings{0};
    std::unique_ptr<Reactor> FReactor;
    std::shared_ptr<TimerService> FTimers;

    std::atomic<bool> FActive{false};
    std::atomic<bool> FStopping{false};
    std::vector<Socket> FListeners;
    std::vector<std::uint16_t> FListenerBindingPorts;
    std::vector<Endpoint> FListening;
    WakeEvent FListenerWake;
    std::thread FListenerThread;

    mutable std::recursive_mutex FListLock;
    std::vector<ConnectionPtr> FConnections;
    mutable std::mutex FSettingsLock; // TLS context and intercept, read by connection threads
};

} // namespace qel::platform::net
