#include "qelWebSocket_Server_Timer.h"

#include "platform/gui/MainThreadDispatcher.h"

namespace qel {

TqelServerTimer::TqelServerTimer(std::shared_ptr<platform::net::TimerService> aService, MakeJob aMake, RunJob aRun)
    : FService(std::move(aService)), FMake(std::move(aMake)), FRun(std::move(aRun))
{
}

TqelServerTimer::~TqelServerTimer()
{
    Stop();
}

void TqelServerTimer::Start(std::int32_t aIntervalMs, TwsNotifyEvent aNotify)
{
    std::lock_guard l(FLock);
    FInterval = aIntervalMs;
    FNotify = aNotify;
    if (FRunning)
        return;
    FRunning = true;
    ++FGeneration;
    Arm();
}

void TqelServerTimer::Stop()
{
    platform::net::TimerService::Id deadline;
    {
        std::lock_guard l(FLock);
        FRunning = false;
        ++FGeneration;
        deadline = std::exchange(FDeadline, 0);
    }
    FService->Cancel(deadline);
}

bool TqelServerTimer::Running() const
{
    std::lock_guard l(FLock);
    return FRunning;
}

// Under FLock.
void TqelServerTimer::Arm()
{
    const auto due = platform::net::TimerService::Clock::now() + std::chrono::milliseconds(std::max(FInterval, 0));
    FDeadline = FService->At(due, [weak = weak_from_this(), generation = FGeneration] {
        if (auto timer = weak.lock())
            timer->Fire(generation);
    });
}

void TqelServerTimer::Fire(std::uint64_t aGeneration)
{
    TwsNotifyEvent notify;
    {
        std::lock_guard l(FLock);
        if (aGeneration != FGeneration)
            return;
        FDeadline = 0;
        notify = FNotify;
    }
    if (notify != neNoSync) {
        QueueToMainThread(aGeneration, notify == neSynchronous);
        if (notify == neAsynchronous)
            PeriodDone(aGeneration); // queued ticks may pile up, each runs once
        return;
    }
    Job job = Admit(aGeneration);
    auto self = shared_from_this();
    if (!job || !FRun([job = std::move(job), self, aGeneration] {
            job();
            self->PeriodDone(aGeneration);
        }))
        PeriodDone(aGeneration);
}

TqelServerTimer::Job TqelServerTimer::Admit(std::uint64_t aGeneration)
{
    std::lock_guard l(FLock);
    if (aGeneration != FGeneration)
        return nullptr;
    return FMake();
}

void TqelServerTimer::QueueToMainThread(std::uint64_t aGeneration, bool aThenNextPeriod)
{
    // Only a weak reference waits in the queue: a tick of a stopped or freed timer is dropped.
    platform::gui::MainDispatcher().Queue([weak = weak_from_this(), aGeneration, aThenNextPeriod] {
        auto timer = weak.lock();
        if (!timer)
            return;
        if (Job job = timer->Admit(aGeneration))
            job();
        if (aThenNextPeriod)
            timer->PeriodDone(aGeneration);
    });
}

void TqelServerTimer::PeriodDone(std::uint64_t aGeneration)
{
    std::lock_guard l(FLock);
    if (FRunning && aGeneration == FGeneration && FDeadline == 0)
        Arm();
}

} // namespace qel
