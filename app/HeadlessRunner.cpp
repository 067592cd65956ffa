#include "HeadlessRunner.h"

#include "IceServersFile.h"

#include "StopSignals.h"
#include "VantorelServerControl.h"

#include "platform/gui/RunLoopDispatcher.h"

#include <iostream>

namespace vantorel {

int RunHeadless(const CommandLine& options)
{
    // Blocked before any thread starts, so a stop signal never lands on a thread that would
    // take its default action and end the process.
    StopSignals::BlockInThisThread();
    qel::platform::gui::RunLoopDispatcher loop;
    qel::platform::gui::SetMainDispatcher(&loop);
    int exitCode = 0;
    {
        TVantorelServerControl control;
        control.SetLog([](const std::string& line) { std::cout << line << std::endl; });
        control.LoadIceServers(ProgramFolder() / kIceServersFileName);
        control.Choose(options.Server);
        StopSignals stopSignals([&loop] { loop.Quit(); });
        try {
            if (!control.Start(options.Host, options.Port))
                exitCode = 1;
        } catch (const std::exception& e) {
            std::cerr << "Start failed: " << e.what() << std::endl;
            exitCode = 1;
        }
        if (exitCode == 0) {
            loop.Run();
            control.Stop();
        }
    }
    qel::platform::gui::SetMainDispatcher(nullptr);
    return exitCode;
}

} // namespace vantorel
