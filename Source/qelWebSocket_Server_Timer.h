#pragma once
// One of a server's periodic timers (heartbeat, heartbeat time-out, watchdog, delayed release):
// a deadline on the server's timer service, set again for the next period once a tick has been
// delivered. It has no thread of its own, and stopping it never waits.
#include "qelWebSocket_Types.h"

#include "platform/net/TimerService.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qel {

class TqelServerTimer : public std::enable_shared_from_this<TqelServerTimer> {
public:
    using Job = std::function<void()>;
    // Makes the job of one tick. Called under the timer's lock, so once Stop has returned no
    // further job is made (a job may hold a count its owner waits on); it must not block.
    using MakeJob = std::function<Job()>;
    // Runs a neNoSync tick's job where it may block; false when it could not (the tick is lost).
    using RunJob = std::function<bool(Job)>;

    TqelServerTimer(std::shared_ptr<platform::net::TimerService> aService, MakeJob aMake, RunJob aRun);
    ~TqelServerTimer();
    TqelServerTimer(const TqelServerTimer&) = delete;
    TqelServerTimer& operator=(const TqelServerTimer&) = delete;

    // Starts the first period; when running, the next period uses the new values. With
    // neNoSync the job goes to RunJob; otherwise it is queued to the main thread, and with
    // neSynchronous the next period starts once it has run there.
    void Start(std::int32_t aIntervalMs, TwsNotifyEvent aNotify);
    // A tick under way finishes; no other starts.
    void Stop();
    bool Running() const;

private:
    void Arm();
    void Fire(std::uint64_t aGeneration);
    Job Admit(std::uint64_t aGeneration);
    void QueueToMainThread(std::uint64_t aGeneration, bool aThenNextPeriod);
    void PeriodDone(std::uint64_t aGeneration);

    const std::shared_ptr<platform::net::TimerService> FService;
    const MakeJob FMake;
    const RunJob FRun;
    mutable std::mutex FLock;
    std::int32_t FInterval = 0;
    TwsNotifyEvent FNotify = neNoSync;
    bool FRunning = false;
    // Stop and Start change it, so deadlines and queued ticks of an earlier run do nothing.
    std::uint64_t FGeneration = 0;
    platform::net::TimerService::Id FDeadline = 0;
};

} // namespace qel
