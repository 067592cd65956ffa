#pragma once
// The program's few command-line options.
#include <string>
#include <vector>

namespace vantorel {

struct CommandLine {
    bool Headless = false;
    bool Help = false;
    bool HTTP2 = false; // also speak HTTP/2 to browsers that offer it
    std::string Host = "127.0.0.1";
    std::string Port = "8443";
    std::string Error; // non-empty when the arguments could not be read
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);

} // namespace vantorel
