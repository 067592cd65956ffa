// vantorel: the RTCMultiConnection conferencing server with its control window.
#include "CommandLine.h"
#include "HeadlessRunner.h"
#include "QtMainThreadDispatcher.h"
#include "StopSignals.h"
#include "uVantorel.h"

#include <QApplication>
#include <cstdlib>
#include <iostream>

namespace {

bool HasDisplay()
{
    // A platform chosen by name counts as a display, since Qt has plugins such as "offscreen" that
    // need no display server. An empty value is treated as unset.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
}

int RunWindow(int argc, char** argv, const vantorel::CommandLine& options)
{
    // Blocked before Qt starts its threads, so only the watcher sees the stop signals.
    vantorel::StopSignals::BlockInThisThread();
    QApplication app(argc, argv);
    vantorel::QtMainThreadDispatcher dispatcher;
    qel::platform::gui::SetMainDispatcher(&dispatcher);
    int code = 0;
    {
        // The callback runs on the watcher thread, so it queues the quit instead of calling it
        // there.
        vantorel::StopSignals stopSignals([&dispatcher] { dispatcher.Queue([] { QApplication::quit(); }); });
        vantorel::TfrmVantorel::Setup setup;
        setup.Host = QString::fromStdString(options.Host);
        setup.Port = QString::fromStdString(options.Port);
        setup.Server = options.Server;
        vantorel::TfrmVantorel window(setup);
        window.show();
        code = app.exec();
    }
    qel::platform::gui::SetMainDispatcher(nullptr);
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    const auto options = vantorel::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    // Help is tested before the error, so a command line with both prints the usage and exits with
    // 0, not 2.
    if (options.Help) {
        std::cout << vantorel::UsageText(argv[0]);
        return 0;
    }
    if (!options.Error.empty()) {
        std::cerr << options.Error << "\n" << vantorel::UsageText(argv[0]);
        return 2;
    }
    if (options.Headless || !HasDisplay())
        return vantorel::RunHeadless(options);
    return RunWindow(argc, argv, options);
}
