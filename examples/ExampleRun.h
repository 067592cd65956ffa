#pragma once
// What the example servers share: SIGINT and SIGTERM stop them, and with events on the main
// thread the main thread runs the event loop until then.
#include "platform/gui/RunLoopDispatcher.h"
#include "qelWebSocket_Types.h"

#include <csignal>
#include <memory>
#include <thread>

namespace example {

class StopAndEventLoop {
public:
    // Create before the server: its threads inherit the blocked signals.
    explicit StopAndEventLoop(qel::TwsNotifyEvent aNotify)
    {
        sigemptyset(&FStop);
        sigaddset(&FStop, SIGINT);
        sigaddset(&FStop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &FStop, nullptr);
        if (aNotify != qel::neNoSync) {
            FLoop = std::make_unique<qel::platform::gui::RunLoopDispatcher>();
            qel::platform::gui::SetMainDispatcher(FLoop.get());
        }
    }
    ~StopAndEventLoop()
    {
        if (FLoop)
            qel::platform::gui::SetMainDispatcher(nullptr);
    }
    StopAndEventLoop(const StopAndEventLoop&) = delete;
    StopAndEventLoop& operator=(const StopAndEventLoop&) = delete;

    // Blocks until SIGINT or SIGTERM; with a loop, a helper thread waits for the signal.
    void RunUntilStopped()
    {
        int signal = 0;
        if (!FLoop) {
            sigwait(&FStop, &signal);
            return;
        }
        std::thread waiter([&] {
            sigwait(&FStop, &signal);
            FLoop->Quit();
        });
        FLoop->Run();
        waiter.join();
    }

private:
    sigset_t FStop;
    std::unique_ptr<qel::platform::gui::RunLoopDispatcher> FLoop;
};

} // namespace example
