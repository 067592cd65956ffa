#pragma once
// The program's few command-line options.
#include "ServerChoices.h"

#include <string>
#include <vector>

namespace vantorel {

struct CommandLine {
    bool Headless = false;
    bool Help = false;
    ServerChoices Server;
    std::string Host = "127.0.0.1";
    std::string Port = "8443";
    std::string Error; // non-empty when the arguments could not be read
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);

} // namespace vantorel
