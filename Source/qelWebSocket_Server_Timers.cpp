// The server-wide timers: heartbeat, heartbeat time-out, watchdog and delayed release.
#include "qelWebSocket_Server.h"

#include "qelWebSocket_Client.h"

#include <system_error>
#include <thread>

namespace qel {

namespace {
constexpr std::int32_t kSecondsToMs = 1000;
} // namespace

// ---- Starting and stopping ------------------------------------------------------------------

void TqelWSServer_Indy_Base::StartTimer(std::shared_ptr<TqelServerTimer>& aTimer, std::int32_t aIntervalMs,
                                        TimerTick aTick, TwsNotifyEvent aNotify, bool aOwnThread)
{
    std::lock_guard l(FTimersLock);
    if (!aTimer)
        aTimer = NewTimer(aTick, aOwnThread);
    aTimer->Start(aIntervalMs, aNotify);
}

std::shared_ptr<TqelServerTimer> TqelWSServer_Indy_Base::NewTimer(TimerTick aTick, bool aOwnThread)
{
    // Each tick counts as background work from the moment it is admitted, so the teardown,
    // having stopped the timers, waits for the last one.
    auto makeJob = [this, aTick, background = FBackground]() -> TqelServerTimer::Job {
        return [this, aTick, work = std::make_shared<BackgroundWork>(background)] {
            if (IsDestroying())
                return;
            try {
                (this->*aTick)();
            } catch (...) {
                const auto e = std::current_exception();
                if (!IsDestroying())
                    DoException(nullptr, ExceptionText(e, "Unknown error"), e);
            }
        };
    };
    return std::make_shared<TqelServerTimer>(
        FTimerService, std::move(makeJob), [this, aOwnThread](TqelServerTimer::Job job) { return RunTimerJob(std::move(job), aOwnThread); });
}

// A tick may raise events and wait for their room, so it never runs on an event loop: there it
// goes to a work thread. Elsewhere it runs on the timer service's thread.
bool TqelWSServer_Indy_Base::RunTimerJob(std::function<void()> aJob, bool aOwnThread)
{
    try {
        if (aOwnThread)
            std::thread(std::move(aJob)).detach();
        else if (platform::net::EventLoop::OnAnyLoopThread())
            return FServer->RunOnThread(std::move(aJob));
        else
            aJob();
        return true;
    } catch (const std::system_error&) {
        return false; // no thread could be started: this tick is lost, the next one comes
    }
}

bool TqelWSServer_Indy_Base::TimerRunning(const std::shared_ptr<TqelServerTimer>& aTimer) const
{
    std::lock_guard l(FTimersLock);
    return aTimer && aTimer->Running();
}

void TqelWSServer_Indy_Base::FreeTimerField(std::shared_ptr<TqelServerTimer>& aTimer)
{
    std::shared_ptr<TqelServerTimer> timer;
    {
        std::lock_guard l(FTimersLock);
        timer.swap(aTimer);
    }
    if (timer)
        timer->Stop(); // a tick under way finishes on its own
}

void TqelWSServer_Indy_Base::StartTimers()
{
    if (FHeartBeat.Enabled && FHeartBeat.Interval > 0)
        StartTimer(FTimerHeartBeat, FHeartBeat.Interval * kSecondsToMs, &TqelWSServer_Indy_Base::DoHeartBeat,
                   NotifyEvents());
    if (FOptimizations.ConnectionsFree.Enabled && FOptimizations.ConnectionsFree.Interval > 0)
        StartTimer(FTimerConnectionsFree, FOptimizations.ConnectionsFree.Interval * kSecondsToMs,
                   &TqelWSServer_Indy_Base::DoConnectionsFree, NotifyEvents());
    FWatchDogEnabled = FWatchDog.Enabled && FWatchDog.Interval > 0;
    if (!FWatchDogEnabled)
        return;
    if (!OnWatchDogRestartThread())
        FWatchDogAttempts = 0; // activated by the application: a fresh count
    // The watchdog raises no application event and may wait for a probe or a restart, so its
    // tick runs on a thread of its own whatever NotifyEvents says: neither the GUI thread nor a
    // loop waits for it, and a restart may stop the loops.
    StartTimer(FTimerWatchDog, FWatchDog.Interval * kSecondsToMs, &TqelWSServer_Indy_Base::DoWatchDog, neNoSync,
               true);
}

void TqelWSServer_Indy_Base::StopTimers()
{
    // A restart made by the watchdog keeps the watchdog, so a start that fails is tried again.
    if (!OnWatchDogRestartThread()) {
        FWatchDogEnabled = false;
        FreeTimerField(FTimerWatchDog);
    }
    FreeTimerField(FTimerConnectionsFree);
    DoConnectionsFree();
    FreeTimerField(FTimerHeartBeatTimeout);
    FreeTimerField(FTimerHeartBeat);
}

// ---- Heartbeat ------------------------------------------------------------------------------

void TqelWSServer_Indy_Base::DoHeartBeat()
{
    Ping({});
    if (FHeartBeat.Timeout >= 1 && !TimerRunning(FTimerHeartBeatTimeout))
        StartTimer(FTimerHeartBeatTimeout, FHeartBeat.Timeout * kSecondsToMs,
                   &TqelWSServer_Indy_Base::DoHeartBeatTimeout, NotifyEvents());
}

void TqelWSServer_Indy_Base::DoHeartBeatTimeout()
{
    const auto now = std::chrono::system_clock::now();
    const std::int32_t interval = FHeartBeat.Interval, timeout = FHeartBeat.Timeout;
    // A snapshot: closing a connection must not happen under the live list's lock.
    for (const auto& conn : LiveConnections()) {
        if (!HeartBeatChecksTransport(conn->Transport()) || conn->CustomHeartBeat() || conn->Disconnected())
            continue;
        switch (CheckHeartBeat(conn->HeartBeatTimes(), now, interval, timeout)) {
        case THeartBeatVerdict::Answering: conn->ClearFirstPing(); break;
        case THeartBeatVerdict::Waiting: break;
        case THeartBeatVerdict::TimedOut:
            DoException(conn, std::string(kHeartBeatTimeoutExceeded),
                        std::make_exception_ptr(TqelWSException(std::string(kHeartBeatTimeoutExceeded))));
            break;
        }
    }
}

// ---- Watchdog -------------------------------------------------------------------------------

bool TqelWSServer_Indy_Base::OnWatchDogRestartThread() const
{
    return FWatchDogRestartThread.load() == std::this_thread::get_id();
}

void TqelWSServer_Indy_Base::DoWatchDog()
{
    const bool healthy = FServer->Active() && (!FWatchDog.Monitor.Enabled || DoMonitorProbe());
    if (healthy) {
        FWatchDogAttempts = 0;
        return;
    }
    if (FWatchDog.Attempts >= 1 && FWatchDogAttempts >= FWatchDog.Attempts) {
        GiveUpWatchDog();
        return;
    }
    ++FWatchDogAttempts;
    WatchDogRestart();
}

TqelWSClientOptions TqelWSServer_Indy_Base::MonitorProbeOptions()
{
    TqelWSClientOptions probe;
    std::uint16_t bindingPort = 0;
    if (!Bindings().empty()) {
        const auto& first = Bindings().front();
        bindingPort = first.Port;
        if (!first.IP.empty() && first.IP != "0.0.0.0" && first.IP != "0:0:0:0:0:0:0:0")
            probe.Host = first.IP;
    }
    const bool tls = SSL();
    // The first binding's own port, when it has one, is where that address listens.
    probe.Port = tls && FSSLOptions.Port != 0 ? FSSLOptions.Port : bindingPort != 0 ? bindingPort : Port();
    probe.TLS = tls;
    probe.TLSVersion = ToTlsVersion(FSSLOptions.Version);
    probe.VerifyCertificate = false; // the listener checks itself: its name is not what is dialled
    probe.Parameters = "/" + WatchDogMonitorSecret();
    probe.ConnectTimeout = std::chrono::milliseconds(std::max(FWatchDog.Monitor.Timeout, 0) * kSecondsToMs);
    return probe;
}

bool TqelWSServer_Indy_Base::DoMonitorProbe()
{
    if (WatchDogMonitorSecret().empty())
        return true; // not running: nothing to probe
    try {
        TqelWSClient client(MonitorProbeOptions());
        client.Connect();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TqelWSServer_Indy_Base::WatchDogRestart()
{
    if (!AssignedCS())
        return;
    const auto activation = LockActivation();
    if (!FWatchDogEnabled) // stopped by the application meanwhile
        return;
    FWatchDogRestartThread = std::this_thread::get_id();
    try {
        if (FServer->Active())
            SetActive(false);
        SetActive(true);
    } catch (...) {
        // A failed start is tried again at the next tick; its error is not raised.
    }
    FWatchDogRestartThread = std::thread::id{};
}

void TqelWSServer_Indy_Base::GiveUpWatchDog()
{
    FWatchDogEnabled = false;
    FreeTimerField(FTimerWatchDog);
    DoError(nullptr, FormatWatchDogGaveUp(FWatchDog.Attempts));
}

std::string FormatWatchDogGaveUp(std::int32_t aAttempts)
{
    return std::string(kWatchDogGaveUp) + " (" + std::to_string(aAttempts) + " attempts)";
}

} // namespace qel
