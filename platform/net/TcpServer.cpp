/*
 * Accepts TCP connections and gives each one to whoever will serve it: an event loop when the
 * reactor settings ask for loops, otherwise a scheduler's thread. Activate prepares TLS, opens the
 * bindings and starts the reactor or the listener thread; Deactivate first ends accepting, then
 * the connections, then the reactor. Both ways of accepting meet in AcceptFrom, which lists the
 * connection in FConnections, and Forget takes it out again, which is what a stop waits for. A
 * connection can change sides while it lives: OnDetached moves it from a loop to a thread, and
 * ServeConnection gives it back through Adopt.
 */
#include "platform/net/TcpServer.h"

#include "platform/core/BlockingWait.h"
#include "platform/gui/MainThreadDispatcher.h"
#include "platform/tls/TlsServerContext.h"

#include <algorithm>
#include <csignal>
#include <utility>

namespace qel::platform::net {

namespace {
constexpr int kBacklog = 512;
// Longest single wait of ListenLoop, so FStopping is tested at least this often while no one
// connects.
constexpr std::chrono::milliseconds kListenerWait{1000};
constexpr std::chrono::milliseconds kStopGrace{1000};

// The main thread keeps running queued work while it waits for connection threads, so a
// thread waiting on it can finish.
bool WaitPumping(const std::function<bool()>& done, std::chrono::steady_clock::time_point until)
{
    return gui::MainDispatcher().WaitPumping(done, until);
}

// Has no time limit: it returns only once done() holds.
bool WaitPumping(const std::function<bool()>& done)
{
    // In slices: a change nobody announces is still seen.
    while (!WaitPumping(done, std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
    }
    return true;
}
} // namespace

TcpServer::TcpServer()
{
    // OpenSSL writes with write(); a peer that went away must give an error, not end the process.
    static std::once_flag ignoreSigPipe;
    // The signal disposition belongs to the whole process, so the first server built sets it for
    // all.
    std::call_once(ignoreSigPipe, [] { std::signal(SIGPIPE, SIG_IGN); });
}

TcpServer::~TcpServer()
{
    // OnShutdown may throw, and an exception leaving a destructor would end the process.
    try {
        SetActive(false);
    } catch (...) {
    }
}

// Only stores the settings. The context is built in Activate, so a running server keeps the one it
// has.
void TcpServer::SetTls(std::shared_ptr<tls::TlsServerSettings> settings)
{
    std::lock_guard l(FSettingsLock);
    FTlsSettings = std::move(settings);
}

std::shared_ptr<tls::TlsServerContext> TcpServer::TlsContext() const
{
    // The caller's copy keeps the context alive for its handshake even when Deactivate resets the
    // member.
    std::lock_guard l(FSettingsLock);
    return FTlsContext;
}

void TcpServer::SetThreadPool(bool on, ThreadPoolSettings settings)
{
    std::lock_guard l(FSettingsLock);
    if (on == FScheduler->IsPool()) {
        FScheduler->SetPool(settings);
        return;
    }
    // The old scheduler may still be running connections, so it is kept until CloseAllAndWait has
    // seen it idle and shuts it down.
    FRetiredSchedulers.push_back(FScheduler);
    FScheduler = on ? std::make_shared<Scheduler>(settings) : std::make_shared<Scheduler>();
}

std::shared_ptr<Scheduler> TcpServer::CurrentScheduler() const
{
    std::lock_guard l(FSettingsLock);
    return FScheduler;
}

void TcpServer::SetIntercept(std::shared_ptr<Intercept> intercept)
{
    std::lock_guard l(FSettingsLock);
    FIntercept = std::move(intercept);
}

std::shared_ptr<Intercept> TcpServer::GetIntercept() const
{
    std::lock_guard l(FSettingsLock);
    return FIntercept;
}

void TcpServer::SetActive(bool active)
{
    if (active == FActive.load())
        return;
    if (active)
        Activate();
    else
        Deactivate();
}

std::vector<Endpoint> TcpServer::ListeningEndpoints() const
{
    std::lock_guard l(FSettingsLock);
    return FListening;
}

void TcpServer::OpenBindings()
{
    if (FBindings.empty()) {
        FBindings.push_back({"0.0.0.0", FDefaultPort, false});
        if (SystemSupportsIPv6())
            FBindings.push_back({"::", FDefaultPort, true});
    }
    std::vector<Endpoint> listening;
    std::vector<Endpoint> opened;
    for (const auto& b : FBindings) {
        // Port 0 in a binding stands for the default port: with a default of 8080, entries for 0
        // and 8080 on one IP both become 8080, and the second is skipped.
        Endpoint where{b.IP, b.Port != 0 ? b.Port : FDefaultPort, b.IPv6};
        // The same address listed twice is opened once.
        const bool duplicate = std::any_of(opened.begin(), opened.end(), [&](const Endpoint& e) {
            // Port 0 left over here means the default is 0 too. The system then picks a port for
            // each socket, so two such entries do not collide.
            return e.IP == where.IP && e.Port == where.Port && e.IPv6 == where.IPv6 && where.Port != 0;
        });
        if (duplicate)
            continue;
        opened.push_back(where);
        FListeners.push_back(Socket::Listen(where, kBacklog));
        // Must stay in step with FListeners, as AcceptFrom uses one index for both. It holds the
        // port asked for, while the listening list holds what the socket reports.
        FListenerBindingPorts.push_back(where.Port);
        listening.push_back(FListeners.back().LocalEndpoint());
    }
    std::lock_guard l(FSettingsLock);
    FListening = std::move(listening);
}

void TcpServer::Activate()
{
    try {
        // Made before the sockets, so settings that cannot be used fail before any port is opened.
        std::shared_ptr<tls::TlsServerContext> context;
        if (auto settings = Tls())
            context = tls::TlsServerContext::Create(*settings);
        {
            std::lock_guard l(FSettingsLock);
            FTlsContext = context;
        }
        OpenBindings();
    } catch (...) {
        // Closes the listeners opened before the failure. OnShutdown thus also runs after a failed
        // start, with no OnStartup before it.
        FListeners.clear();
        FListenerBindingPorts.clear();
        if (FHooks.OnShutdown)
            FHooks.OnShutdown();
        throw;
    }
    // Still true from an earlier Deactivate; left so, the listener thread would end at once.
    FStopping = false;
    if (FReactorSettings.Loops > 0) {
        // The loops accept themselves: a new connection wakes one loop and stays on it.
        {
            std::lock_guard l(FSettingsLock);
            // The pool setting is an int: 3000000000 becomes 2147483647 here instead of changing
            // its value in the cast.
            const auto kept = std::min<std::size_t>(FReactorSettings.WorkThreadsKept, INT32_MAX);
            FLoopWork = std::make_shared<Scheduler>(ThreadPoolSettings{0, static_cast<int>(kept)});
        }
        FReactor = std::make_unique<Reactor>(FReactorSettings, LoopHooks());
        std::vector<int> handles;
        for (auto& listener : FListeners)
            handles.push_back(listener.Handle());
        // A non-null attach tells AcceptFrom that a loop is accepting. The pointer is used only
        // during the call.
        FReactor->Listen(std::move(handles), [this](std::size_t index, const auto& attach) { AcceptFrom(index, &attach); });
        if (FTimers)
            FTimers->HostOn(&FReactor->TimerLoop());
    }
    FActive = true;
    if (!FReactor)
        FListenerThread = std::thread(&TcpServer::ListenLoop, this);
    // The loops or the listener thread already run, so a first connection may arrive before this
    // hook.
    if (FHooks.OnStartup)
        FHooks.OnStartup();
}

void TcpServer::Deactivate()
{
    // Set before the signal below, so a woken ListenLoop sees it. Threads in ServeConnection leave
    // their loop on it too.
    FStopping = true;
    if (FReactor) // a loop may be waiting for the main thread meanwhile
        WaitPumping(FReactor->StopListening([] { gui::MainThreadDispatcher::NotifyChanged(); }));
    FListenerWake.Signal();
    if (FListenerThread.joinable())
        FListenerThread.join();
    // Under loops no thread waits on this event, and a listener may end without taking the signal.
    // A leftover one would wake the next activation for nothing.
    FListenerWake.Drain();
    // Only after accepting has ended, because AcceptFrom indexes both lists without a lock.
    FListeners.clear();
    FListenerBindingPorts.clear();
    CloseAllAndWait();
    // The timers must leave the reactor's loop before the reactor is destroyed.
    if (FTimers && FReactor)
        FTimers->HostOn(nullptr);
    // The loops had to run until now, to send the last output of their connections and end them.
    FReactor.reset();
    {
        std::lock_guard l(FSettingsLock);
        FListening.clear();
        FTlsContext.reset();
    }
    FActive = false;
    if (FHooks.OnShutdown)
        FHooks.OnShutdown();
}

std::vector<ConnectionPtr> TcpServer::Snapshot() const
{
    // The copy lets callers close connections without holding FListLock, which Forget needs to
    // remove them.
    std::lock_guard l(FListLock);
    return FConnections;
}

// Connections first get a moment to send what they queued (a close frame); whatever is still
// open after it is cut off, so a peer that does not read cannot hold the stop up.
void TcpServer::CloseAllAndWait()
{
    for (auto& c : Snapshot())
        c->Disconnect();
    const auto none = [this] { return Count() == 0; };
    if (!WaitPumping(none, std::chrono::steady_clock::now() + kStopGrace))
        for (auto& c : Snapshot())
            c->Abort();
    // Abort does not empty the list; each connection's thread or loop still has to reach Forget.
    WaitPumping(none);
    std::vector<std::shared_ptr<Scheduler>> schedulers;
    {
        std::lock_guard l(FSettingsLock);
        // Taken out under the lock but waited for outside it, since RunOnThread needs the same
        // lock.
        schedulers.swap(FRetiredSchedulers);
        schedulers.push_back(FScheduler);
        if (FLoopWork)
            schedulers.push_back(std::exchange(FLoopWork, nullptr));
    }
    for (auto& s : schedulers) {
        // An empty list is not enough: Forget runs inside the work itself, so a thread may still
        // be on its way out.
        WaitPumping([&s] { return s->Busy() == 0; });
        s->Shutdown();
    }
}

void TcpServer::ListenLoop()
{
    std::vector<int> handles;
    for (auto& s : FListeners)
        handles.push_back(s.Handle());
    // Not a vector of bool, which packs its bits and cannot be viewed as a span of bool.
    std::unique_ptr<bool[]> readable(new bool[handles.size()]);
    while (!FStopping) {
        try {
            if (WaitAny(handles, FListenerWake, kListenerWait, std::span(readable.get(), handles.size())) == 0)
                continue;
            for (std::size_t i = 0; i < handles.size() && !FStopping; ++i)
                if (readable[i])
                    AcceptFrom(i, nullptr);
        } catch (...) {
            // A failing accept must not end the listener; try again after a short pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void TcpServer::AcceptFrom(std::size_t index, const AttachHere* attach)
{
    for (;;) {
        Endpoint peer;
        // Takes all that wait, not just one; an invalid socket means none is left.
        Socket accepted = FListeners[index].AcceptNonBlocking(peer);
        if (!accepted.Valid())
            return;
        // A limit of 0 or less means none. With 100, the next connection is dropped while 100 are
        // listed, those still in their handshake included.
        if (FMaxConnections > 0 && Count() >= static_cast<std::size_t>(FMaxConnections))
            continue; // closed at once, without any event
        auto conn = std::make_shared<TcpConnection>(std::move(accepted), std::move(peer), FListenerBindingPorts[index],
                                                    GetIntercept());
        {
            std::lock_guard l(FListLock);
            // Listed before it is served: a short connection could otherwise reach Forget first
            // and then stay in the list for good, blocking a stop.
            FConnections.push_back(conn);
        }
        // When BeginTlsFor fails, neither branch runs, as it has already finished and forgotten
        // the connection.
        if (attach && BeginTlsFor(conn))
            (*attach)(conn);
        else if (!attach)
            Dispatch(conn);
    }
}

// Threads only: the connection's thread does all, its TLS handshake included.
void TcpServer::Dispatch(const ConnectionPtr& conn)
{
    if (!RunOnThread([this, conn] { RunConnection(conn, false); })) {
        // no thread could be started: this connection is refused, the listener goes on
        conn->Finish();
        // OnConnect has not run for this connection, so OnDisconnect is not called either.
        Forget(conn);
    }
}

bool TcpServer::RunOnThread(std::function<void()> work)
{
    try {
        std::shared_ptr<Scheduler> scheduler;
        {
            std::lock_guard l(FSettingsLock);
            // FLoopWork exists only while loops run; a pool set by the owner goes before it.
            scheduler = FLoopWork && !FScheduler->IsPool() ? FLoopWork : FScheduler;
        }
        return scheduler->Run(std::move(work));
    } catch (...) {
        return false;
    }
}

bool TcpServer::WantsTls(const ConnectionPtr& conn) const
{
    // Without the hook, each port uses TLS once there is a context.
    return !FHooks.OnQuerySSLPort || FHooks.OnQuerySSLPort(conn->BindingPort());
}

// The reason goes to the intercept, not to OnException. Rethrowing is the way to get the text out
// of an exception_ptr.
void TcpServer::ReportTlsFailure(const ConnectionPtr& conn, std::exception_ptr error)
{
    Intercept* intercept = conn->GetIntercept();
    if (!intercept)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        intercept->Status(*conn, e.what());
    } catch (...) {
        intercept->Status(*conn, "TLS handshake failed");
    }
}

// Under loops: a handshake to run there, without waiting. False when it could not begin (the
// connection is then gone).
bool TcpServer::BeginTlsFor(const ConnectionPtr& conn)
{
    auto context = TlsContext();
    // True here means the connection goes on as plain, not that a handshake began.
    if (!context || !WantsTls(conn))
        return true;
    try {
        conn->BeginTls(std::move(context), FHandshakeTimeout);
        return true;
    } catch (...) {
        ReportTlsFailure(conn, std::current_exception());
    }
    conn->Finish();
    Forget(conn);
    return false;
}

// False when the handshake failed (the intercept has heard why).
bool TcpServer::StartTlsFor(const ConnectionPtr& conn)
{
    auto context = TlsContext();
    if (!context || !WantsTls(conn))
        return true;
    try {
        conn->StartTls(context, FHandshakeTimeout);
        return true;
    } catch (...) {
        ReportTlsFailure(conn, std::current_exception());
        // Unlike BeginTlsFor, leaves the cleaning up to RunConnection, which finishes and forgets
        // the connection.
        return false;
    }
}

ReactorHooks TcpServer::LoopHooks()
{
    ReactorHooks hooks;
    hooks.OnConnect = [this](const ConnectionPtr& conn) {
        conn->SetNoDelay(!FUseNagle);
        if (Intercept* intercept = conn->GetIntercept())
            intercept->Connected(*conn);
        if (FHooks.OnConnect)
            FHooks.OnConnect(conn);
    };
    hooks.OnHandshakeFailed = [this](const ConnectionPtr& conn, std::exception_ptr error) {
        ReportTlsFailure(conn, error);
    };
    // Copied when the reactor is made, while the lambdas around it look FHooks up at each call.
    hooks.OnServe = FHooks.OnServe;
    hooks.OnDisconnect = [this](const ConnectionPtr& conn) { NotifyDisconnected(conn); };
    hooks.OnException = [this](const ConnectionPtr& conn, std::exception_ptr error) { ReportException(conn, error); };
    hooks.OnDetached = [this](const ConnectionPtr& conn) {
        // Passing true keeps the handshake and the connect events from running a second time.
        if (RunOnThread([this, conn] { RunConnection(conn, true); }))
            return;
        conn->Abort("no thread could be started for the connection");
        // OnConnect has already run here, so its counterpart must follow, unlike in Dispatch.
        NotifyDisconnected(conn);
        conn->Finish();
        Forget(conn);
    };
    hooks.OnEnded = [this](const ConnectionPtr& conn) { Forget(conn); };
    return hooks;
}

void TcpServer::RunConnection(const ConnectionPtr& conn, bool connected)
{
    try {
        conn->MarkServingThread();
        // Only this thread sends, so output queued by a handler would sit unsent while that
        // handler blocks.
        core::SetBeforeBlockingWait([c = conn.get()] { c->FlushNow(); });
        conn->SetNoDelay(!FUseNagle);
        // True means a loop has the connection now, so this thread must neither finish nor forget
        // it.
        if (ServeConnection(conn, connected)) {
            core::SetBeforeBlockingWait(nullptr);
            return;
        }
    } catch (...) {
    }
    core::SetBeforeBlockingWait(nullptr); // pool threads serve other connections next
    // The descriptors go now, whoever still holds the object.
    conn->Finish();
    Forget(conn);
}

bool TcpServer::ServeConnection(const ConnectionPtr& conn, bool connected)
{
    Intercept* intercept = conn->GetIntercept();
    if (!connected && !StartTlsFor(conn))
        return false;
    if (intercept && !connected)
        intercept->Connected(*conn);
    try {
        if (FHooks.OnConnect && !connected)
            FHooks.OnConnect(conn);
        while (conn->Connected() && !FStopping) {
            if (FReactor && (!FHooks.ReadyForLoop || FHooks.ReadyForLoop(conn))) {
                // A loop may be serving the connection from here on, so nothing after this touches
                // it.
                FReactor->Adopt(conn, true);
                return true;
            }
            if (FHooks.OnExecute)
                FHooks.OnExecute(conn);
            else
                conn->CheckForData(std::chrono::milliseconds(1000));
        }
    } catch (const SocketError& e) {
        // A peer that closes is a normal end, not an error to report.
        if (!e.PeerClosedGracefully())
            ReportException(conn, std::current_exception());
    } catch (...) {
        ReportException(conn, std::current_exception());
    }
    // Refuses new output before the hook runs; what is already queued still goes out in Finish.
    conn->Disconnect();
    NotifyDisconnected(conn);
    return false;
}

void TcpServer::NotifyDisconnected(const ConnectionPtr& conn)
{
    try {
        if (FHooks.OnDisconnect)
            FHooks.OnDisconnect(conn);
    } catch (...) {
        // Caught here so that the intercept below still hears of the end when the hook throws.
        ReportException(conn, std::current_exception());
    }
    if (Intercept* intercept = conn->GetIntercept())
        intercept->Disconnected(*conn);
}

void TcpServer::ReportException(const ConnectionPtr& conn, std::exception_ptr error)
{
    try {
        if (FHooks.OnException)
            FHooks.OnException(conn, error);
    } catch (...) {
        // the exception hook is the last place an error can go
    }
}

void TcpServer::Forget(const ConnectionPtr& conn)
{
    // Anyone still holding the object then gets failing writes instead of filling a queue no one
    // sends.
    conn->Disconnect();
    {
        std::lock_guard l(FListLock);
        FConnections.erase(std::remove(FConnections.begin(), FConnections.end(), conn), FConnections.end());
    }
    gui::MainThreadDispatcher::NotifyChanged(); // a stop may wait for the list to empty
}

// Each call needs an UnlockList, and the reference may be used only until then. Hold it briefly:
// accepting, Forget and Count wait for the same lock.
std::vector<ConnectionPtr>& TcpServer::LockList()
{
    FListLock.lock();
    return FConnections;
}

void TcpServer::UnlockList()
{
    FListLock.unlock();
}

std::size_t TcpServer::Count() const
{
    std::lock_guard l(FListLock);
    return FConnections.size();
}

} // namespace qel::platform::net
