/*
 * Runs the life of the listener: it hands the recorded options to the embedded server, switches it
 * on and off, and winds everything down at destruction. SetActive prepares the settings, closes
 * live connections, flips the listener and then starts or stops the timers, all under one
 * activation lock. Start, Stop and ReStart reach it from detached threads, which are counted in
 * FBackground so that Teardown can wait for them. Waits on the main thread keep pumping its queue,
 * because the work waited for may itself need that thread.
 */
#include "qelWebSocket_Server.h"

#include "platform/core/Guid.h"
#include "platform/gui/MainThreadDispatcher.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace qel {

using platform::net::ConnectionPtr;

namespace {
// Longest sleep of a wait before its condition is asked again without a notice.
constexpr auto kWaitSlice = std::chrono::seconds(1);
} // namespace

// A value outside the four listed sets no particular version.
platform::tls::TlsVersion ToTlsVersion(TwsTLSVersions v)
{
    switch (v) {
    case tls1_0: return platform::tls::TlsVersion::V1_0;
    case tls1_1: return platform::tls::TlsVersion::V1_1;
    case tls1_2: return platform::tls::TlsVersion::V1_2;
    case tls1_3: return platform::tls::TlsVersion::V1_3;
    default: return platform::tls::TlsVersion::Any;
    }
}

TqelWSServer_Indy_Base::TqelWSServer_Indy_Base() : FServer(std::make_unique<TqelWSHTTPCustomServer>())
{
    BindHooks();
}

TqelWSServer_Indy_Base::~TqelWSServer_Indy_Base()
{
    Teardown();
}

void TqelWSServer_Indy_Base::Teardown()
{
    // A derived destructor calls this first and the base destructor calls it again; the second
    // call ends here.
    if (IsDestroying())
        return;
    BeginDestroy();
    FLocks.ReleaseCS();
    platform::gui::MainThreadDispatcher::NotifyChanged(); // a restart waiting for the stop gives up
    // Background switches finish before the listener is stopped below, so none of them can turn it
    // on again afterwards.
    WaitForBackgroundWork();
    try {
        if (FServer->Active()) {
            FServer->SetActive(false);
            Bindings().clear();
        }
    } catch (...) {
    }
    StopTimers();
    WaitForBackgroundWork(); // a tick admitted before the timers stopped
    StopLoadBalancer();
}

void TqelWSServer_Indy_Base::WaitForBackgroundWork()
{
    // Background start/stop threads and ticks still running hold a pointer to this component.
    // The main thread keeps running queued work meanwhile: one of them may wait there in
    // Synchronize.
    auto background = FBackground;
    const auto noneLeft = [&background] {
        std::lock_guard l(background->Lock);
        return background->Count == 0;
    };
    auto& dispatcher = platform::gui::MainDispatcher();
    // Each turn waits at most one slice and then asks again, so a missed notice costs a second at
    // most. There is no overall limit: the method returns only when the count is 0.
    while (!dispatcher.WaitPumping(noneLeft, std::chrono::steady_clock::now() + kWaitSlice)) {
    }
}

// The hooks are bound in the base constructor but run later, so the virtual ones reach the
// overrides of the derived class. They capture a plain pointer to this component, which is why the
// listener has to be stopped before those overrides go away.
void TqelWSServer_Indy_Base::BindHooks()
{
    platform::net::TcpServerHooks hooks;
    hooks.OnStartup = [this] { OnServerStartupEvent(); };
    hooks.OnShutdown = [this] { OnServerShutdownEvent(); };
    hooks.OnQuerySSLPort = [this](std::uint16_t port) { return OnServerQuerySSLPortEvent(port); };
    hooks.OnConnect = [this](const ConnectionPtr& c) { OnServerConnectEvent(c); };
    hooks.OnExecute = [this](const ConnectionPtr& c) { OnServerExecuteEvent(c); };
    hooks.OnServe = [this](const ConnectionPtr& c) { OnServerServeEvent(c); };
    hooks.ReadyForLoop = [this](const ConnectionPtr& c) { return ReadyForLoop(c); };
    hooks.OnDisconnect = [this](const ConnectionPtr& c) { OnServerDisconnectEvent(c); };
    hooks.OnException = [this](const ConnectionPtr& c, std::exception_ptr e) { OnServerExceptionEvent(c, e); };
    FServer->SetHooks(std::move(hooks));
    FServer->SetTimers(FTimerService);
}

// ---- Active -------------------------------------------------------------------------------

bool TqelWSServer_Indy_Base::Active() const
{
    // While loading or designing the listener has not been switched yet, so the recorded wish is
    // the answer.
    if (IsLoading() || IsDesigning())
        return FActive;
    return FServer->Active();
}

std::unique_lock<TqelCriticalSection> TqelWSServer_Indy_Base::LockActivation()
{
    std::unique_lock l(FLocks.CS(), std::defer_lock);
    // A free lock is taken at once on any thread; only a busy one needs the choice between
    // blocking and pumping.
    if (l.try_lock())
        return l;
    auto& dispatcher = platform::gui::MainDispatcher();
    if (!dispatcher.IsMainThread()) {
        l.lock();
        return l;
    }
    // A switch under way elsewhere may wait for this thread's queue (synchronous events).
    while (!dispatcher.WaitPumping([&l] { return l.try_lock(); }, std::chrono::steady_clock::now() + kWaitSlice)) {
    }
    return l;
}

void TqelWSServer_Indy_Base::SetActive(bool aValue)
{
    if (IsLoading() || IsDesigning()) {
        FActive = aValue;
        return;
    }
    // One switch at a time: the application's, a background start or stop, the watchdog's.
    const auto activation = LockActivation();
    // Done before any connection is closed: when the options are out of range this throws and a
    // running listener keeps its clients.
    if (aValue)
        PrepareActivation();
    if (FServer->Active())
        DisconnectAll();
    else {
        // A listener that went down by itself may have left these timers behind. The watchdog's
        // timer is not among them.
        FreeTimerField(FTimerHeartBeatTimeout);
        FreeTimerField(FTimerHeartBeat);
        FreeTimerField(FTimerConnectionsFree);
    }
    FServer->SetUseNagle(FUseNagle);
    FServer->SetDefaultPort(Port());
    FServer->SetActive(aValue);
    // Asks the listener for its real state instead of relying on aValue.
    if (FServer->Active())
        StartTimers();
    else
        StopTimers();
}

void TqelWSServer_Indy_Base::PrepareActivation()
{
    ApplyIOHandler();
    // Copies the certificate files and password again, so that changes made since the handler was
    // created count at this activation. A handler supplied by the application keeps its own
    // values.
    if (SSL() && FHandlerSSL && FHandlerSSLOwned) {
        FHandlerSSL->CertFile = FSSLOptions.CertFile;
        FHandlerSSL->KeyFile = FSSLOptions.KeyFile;
        FHandlerSSL->RootCertFile = FSSLOptions.RootCertFile;
        FHandlerSSL->Password = FSSLOptions.Password;
    }
    if (FThreadPool && FServer->IsThreadPool())
        FServer->SetThreadPool(true, {FThreadPoolOptions.MaxThreads, FThreadPoolOptions.PoolSize});
    InstallLogFile();
}

// QEL_IO_HANDLER=epoll in the environment puts every server of the process that keeps the
// default handler on event loops (to run a program or a test suite that way without changing
// it); anything else leaves the option as it is.
TwsIOHandler TqelWSServer_Indy_Base::IOHandlerType() const
{
    const char* chosen = std::getenv("QEL_IO_HANDLER");
    if (chosen && std::string_view(chosen) == "epoll")
        return iohIOCP;
    return FIOHandlerOptions.IOHandlerType;
}

void TqelWSServer_Indy_Base::ApplyIOHandler()
{
    if (IOHandlerType() != iohIOCP) {
        // Zero loops means that connections are served by threads; ServedByLoops tests the same
        // number.
        FServer->SetEventLoops({0});
        return;
    }
    const auto& iocp = FIOHandlerOptions.IOCP;
    // Both ends are allowed: 1 and 64 pass, 0 and 65 throw.
    const auto inRange = [](std::int32_t n) { return n >= 1 && n <= 64; };
    if (!inRange(iocp.IOCPThreads) || !inRange(iocp.WorkOpThreads))
        throw TqelWSException(std::string(kIOCPThreadsRange));
    // Loops beyond the cores would only take turns on them: as many loops as cores, at most
    // as many as asked for.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // hardware_concurrency may report 0 when the number is unknown, hence the floor of 1 above.
    // Asking for 8 loops on 4 cores gives 4, and asking for 2 gives 2. Time-outs and buffer sizes
    // below 1 are raised to 1.
    platform::net::ReactorSettings settings;
    settings.Loops = std::min(static_cast<std::size_t>(iocp.IOCPThreads), cores);
    settings.Tick = std::chrono::milliseconds(std::max(1, iocp.TimeOut));
    settings.MaxBuffered = static_cast<std::size_t>(std::max<std::int64_t>(1, FMaxReadBufferSize));
    settings.WorkThreadsKept = static_cast<std::size_t>(iocp.WorkOpThreads);
    FServer->SetEventLoops(settings);
}

void TqelWSServer_Indy_Base::InstallLogFile()
{
    if (!FLogFile.Enabled) {
        FServer->SetIntercept(nullptr);
        return;
    }
    // The log object is reused by later activations, so the options below are applied to it each
    // time.
    if (!FInterceptLogFile)
        FInterceptLogFile = std::make_shared<platform::net::TrafficLog>(FLogFile.FileName);
    FInterceptLogFile->SetUnMaskFrames(FLogFile.UnMaskFrames);
    FInterceptLogFile->SetMaxBytes(FLogFile.MaxSize);
    FServer->SetIntercept(FInterceptLogFile);
}

platform::net::TrafficLog* TqelWSServer_Indy_Base::TrafficLogFile() const
{
    return FLogFile.Enabled ? FInterceptLogFile.get() : nullptr;
}

// ---- TLS ----------------------------------------------------------------------------------

bool TqelWSServer_Indy_Base::SSL() const
{
    if (IsLoading() || IsDesigning())
        return FSSL;
    return FServer->Tls() != nullptr;
}

void TqelWSServer_Indy_Base::SetSSL(bool aValue)
{
    // Recorded even while loading; Loaded later compares it with the listener's real TLS state and
    // calls this again if they differ.
    FSSL = aValue;
    if (IsLoading())
        return;
    if (aValue && !FHandlerSSL) {
        CreateSSLHandler();
        FServer->SetTls(FHandlerSSL);
    } else if (!aValue && FHandlerSSL && !IsDesigning()) {
        FServer->SetTls(nullptr);
        FHandlerSSL.reset();
    }
}

void TqelWSServer_Indy_Base::CreateSSLHandler()
{
    std::shared_ptr<TqelSSLServerHandler> supplied;
    if (FOnSSLGetHandler)
        FOnSSLGetHandler(this, sslServer, supplied);
    // A supplied handler is used exactly as given: no option is copied into it and
    // OnSSLAfterCreateHandler is not raised.
    if (supplied) {
        FHandlerSSL = supplied;
        FHandlerSSLOwned = false;
        return;
    }
    auto handler = std::make_shared<TqelSSLServerHandler>();
    handler->Password = FSSLOptions.Password;
    // OpenSSL 3 is linked in: APIVersion and LibPath select nothing.
    handler->Version = ToTlsVersion(FSSLOptions.Version);
    handler->CipherList =
        FSSLOptions.OpenSSL_Options.ECDHE ? std::string(kECDHECipherList) : FSSLOptions.CipherList;
    handler->VerifyPeer = FSSLOptions.VerifyCertificate;
    handler->VerifyDepth = FSSLOptions.VerifyCertificate ? FSSLOptions.VerifyDepth : -1;
    handler->SelectALPN = [this](const std::vector<std::string>& offered) { return SelectALPN(offered); };
    FHandlerSSL = handler;
    FHandlerSSLOwned = true;
    // Raised last, so the application sees the finished settings and can still change them before
    // a context is built from them.
    if (FOnSSLAfterCreateHandler)
        FOnSSLAfterCreateHandler(this, sslServer, FHandlerSSL);
}

std::string TqelWSServer_Indy_Base::SelectALPN(const std::vector<std::string>& aOffered)
{
    // HTTP/2 wins whenever it is enabled and the client offers it; the application is asked only
    // in the other cases and its choice is returned unchecked.
    if (FHTTP2Options.Enabled && std::find(aOffered.begin(), aOffered.end(), "h2") != aOffered.end())
        return "h2";
    std::string chosen;
    if (FOnSSLALPNSelect)
        FOnSSLALPNSelect(this, aOffered, chosen);
    return chosen;
}

bool TqelWSServer_Indy_Base::OnServerQuerySSLPortEvent(std::uint16_t aPort)
{
    // Port 0 puts TLS on every bound port. With 443 here and bindings on 80 and 443, only 443
    // speaks TLS.
    return FSSLOptions.Port == 0 || FSSLOptions.Port == aPort;
}

// ---- Thread pool --------------------------------------------------------------------------

bool TqelWSServer_Indy_Base::ThreadPool() const
{
    if (IsLoading() || IsDesigning())
        return FThreadPool;
    return FServer->IsThreadPool();
}

void TqelWSServer_Indy_Base::SetThreadPool(bool aValue)
{
    FThreadPool = aValue;
    if (IsLoading() || IsDesigning())
        return;
    FServer->SetThreadPool(aValue, {FThreadPoolOptions.MaxThreads, FThreadPoolOptions.PoolSize});
}

// ---- Loading ------------------------------------------------------------------------------

void TqelWSServer_Indy_Base::Loaded()
{
    if (IsDesigning())
        return;
    // TLS and the thread pool come before activation, because connections may arrive as soon as
    // the listener opens. Each setter runs only where the recorded value differs from the real
    // one.
    if ((FServer->Tls() != nullptr) != FSSL)
        SetSSL(FSSL);
    if (FServer->IsThreadPool() != FThreadPool)
        SetThreadPool(FThreadPool);
    if (FServer->Active() != FActive)
        SetActive(FActive);
}

// ---- Startup and shutdown hooks -----------------------------------------------------------

std::string TqelWSServer_Indy_Base::WatchDogMonitorSecret() const
{
    std::lock_guard l(FSecretLock);
    return FWatchDogMonitorSecret;
}

void TqelWSServer_Indy_Base::OnServerStartupEvent()
{
    {
        // The lock covers the assignment only, so the application's startup handler below can read
        // the secret without blocking itself.
        std::lock_guard l(FSecretLock);
        FWatchDogMonitorSecret = platform::core::NewGuidText();
    }
    if (FOnStartup)
        FOnStartup(this);
    if (FLoadBalancer.Enabled)
        StartLoadBalancer();
    if (SSL() && FHandlerSSL && FSSLOptions.OpenSSL_Options.APIVersion == oslAPI_1_0 &&
        FSSLOptions.OpenSSL_Options.ECDHE)
        if (auto context = FServer->TlsContext())
            context->EnableAutomaticCurves();
}

void TqelWSServer_Indy_Base::OnServerShutdownEvent()
{
    {
        std::lock_guard l(FSecretLock);
        FWatchDogMonitorSecret.clear();
    }
    // Whatever Enabled says now: a link that was started ends with the listener.
    StopLoadBalancer();
    if (FOnShutdown)
        FOnShutdown(this);
}

void TqelWSServer_Indy_Base::DisconnectAll()
{
    // The connections are copied under the list's lock and closed after it is left, so a slow
    // close or an event handler does not hold up the list. They are closed from the last to the
    // first.
    std::vector<ConnectionPtr> contexts;
    {
        auto& list = FServer->LockList();
        contexts.assign(list.rbegin(), list.rend());
        FServer->UnlockList();
    }
    for (const auto& context : contexts) {
        auto conn = ConnectionOf(context);
        try {
            if (!conn)
                context->Disconnect(); // not yet set up: there is nothing more to close
            else if (context->Connected() && !conn->Disconnected())
                conn->DisconnectPeer();
        } catch (...) {
            // A failure is reported for its own connection and the loop goes on with the rest.
            DoException(conn, "Error closing a connection", std::current_exception());
        }
    }
}

// ---- Background start and stop ------------------------------------------------------------

void TqelWSServer_Indy_Base::Start()
{
    RunInBackground("start");
}

void TqelWSServer_Indy_Base::Stop()
{
    RunInBackground("stop");
}

void TqelWSServer_Indy_Base::ReStart()
{
    RunInBackground("restart");
}

void TqelWSServer_Indy_Base::BackgroundSetActive(bool aValue)
{
    if (!AssignedCS())
        return;
    // SetActive takes the same lock again on this thread, so the critical section has to allow
    // nested locking.
    const auto activation = LockActivation();
    SetActive(aValue);
}

TqelWSServer_Indy_Base::BackgroundWork::BackgroundWork(std::shared_ptr<BackgroundThreads> aThreads)
    : FThreads(std::move(aThreads))
{
    std::lock_guard l(FThreads->Lock);
    ++FThreads->Count;
}

TqelWSServer_Indy_Base::BackgroundWork::~BackgroundWork()
{
    // A moved-from object holds no counter, so each piece of work is counted down once however
    // often it is moved.
    if (!FThreads)
        return;
    {
        std::lock_guard l(FThreads->Lock);
        --FThreads->Count;
    }
    // Sent after the lock is left, since the woken waiter takes that lock to read the count.
    platform::gui::MainThreadDispatcher::NotifyChanged();
}

void TqelWSServer_Indy_Base::RunInBackground(const std::string& aMethod)
{
    // The work is counted here on the calling thread, before the new one exists, so a teardown
    // starting right after this call already sees it. The count drops when the thread's function
    // object is destroyed.
    std::thread([this, aMethod, work = BackgroundWork(FBackground)] {
        // Errors of these threads are dropped.
        try {
            if (aMethod == "start")
                BackgroundSetActive(true);
            else if (aMethod == "stop")
                BackgroundSetActive(false);
            else if (aMethod == "restart") {
                // The stop and the start run on threads of their own. Both are counted before this
                // one ends, so the total cannot touch 0 in between and let a teardown through too
                // early.
                if (FServer->Active())
                    RunInBackground("stop");
                // The stop thread's end announces itself; the slice catches a stop made elsewhere.
                const auto stopped = [this] { return !FServer->Active() || !AssignedCS(); };
                while (!platform::gui::MainThreadDispatcher::WaitUntil(stopped,
                                                                       std::chrono::steady_clock::now() + kWaitSlice)) {
                }
                // When the wait ended because the component is going away, nothing is started.
                if (AssignedCS())
                    RunInBackground("start");
            }
        } catch (...) {
        }
    }).detach();
}

} // namespace qel
