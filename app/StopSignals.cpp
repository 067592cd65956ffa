/*
 * Turns SIGINT and SIGTERM into one call of a callback on a watcher thread, which sleeps until a
 * signal or the destructor's wake-up arrives.
 */
#include "StopSignals.h"

#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vantorel {

namespace {
sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
} // namespace

void StopSignals::BlockInThisThread()
{
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void()> onStop) : FWakeFd(eventfd(0, EFD_CLOEXEC))
{
    // A signalfd receives only signals that are blocked from normal delivery; the watcher thread
    // inherits this mask.
    BlockInThisThread();
    const sigset_t set = StopSet();
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    FWatcher = std::thread([signals, wake = FWakeFd, onStop = std::move(onStop)] {
        pollfd fds[2] = {{signals, POLLIN, 0}, {wake, POLLIN, 0}};
        // Polls again after a failure such as an interrupted call.
        while (poll(fds, 2, -1) < 0) {
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            [[maybe_unused]] auto n = read(signals, &info, sizeof info);
            onStop();
        }
        close(signals);
    });
}

StopSignals::~StopSignals()
{
    // Makes the eventfd readable, so the watcher ends without a signal; the descriptor is closed
    // only after the join.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(FWakeFd, &one, sizeof one);
    FWatcher.join();
    close(FWakeFd);
}

} // namespace vantorel
