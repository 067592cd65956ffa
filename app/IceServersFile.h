#pragma once
// The ICE-server list the conferencing pages get: a deployment value read from iceservers.json
// beside the program, or a STUN-only default.
#include <filesystem>
#include <string>
#include <vector>

namespace vantorel {

inline constexpr const char* kIceServersFileName = "iceservers.json";

struct TIceServers {
    std::vector<std::string> Lines; // the JSON array's text, line by line, as the pages embed it
    std::string Warning;            // set when a file was there but could not be used
};

// The default: one public STUN server, no TURN server and so no credential.
std::vector<std::string> DefaultIceServers();

// Reads aFile when it exists. It must hold a JSON array of objects that each name "urls";
// otherwise the default is used and Warning says why. An empty array is allowed (no ICE servers).
TIceServers LoadIceServers(const std::filesystem::path& aFile);

// The folder the running program lives in.
std::filesystem::path ProgramFolder();

} // namespace vantorel
