#pragma once
// What the example servers share: SIGINT and SIGTERM stop them, and with events on the main
// thread the main thread runs the event loop until then.
#include "platform/gui/RunLoopDispatcher.h"
#include "qelWebSocket_Server.h"
#include "qelWebSocket_Types.h"

#include <csignal>
#include <iostream>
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

// Reports errors on standard error, starts the server, says "NAME listening on WHERE" and runs
// until SIGINT or SIGTERM; 1 when the server cannot start.
inline int RunServer(qel::TqelWSServer_Indy_Base& aServer, StopAndEventLoop& aRun, const std::string& aName,
                     const std::string& aWhere)
{
    aServer.SetOnError([](qel::TqelWSConnection* c, const std::string& error) {
        std::cerr << (c ? c->IP() : std::string("-")) << ": " << error << "\n";
    });
    try {
        aServer.SetActive(true);
    } catch (const std::exception& e) {
        std::cerr << "cannot start: " << e.what() << "\n";
        return 1;
    }
    std::cout << aName << " listening on " << aWhere << std::endl;
    aRun.RunUntilStopped();
    aServer.SetActive(false);
    return 0;
}

} // namespace example
