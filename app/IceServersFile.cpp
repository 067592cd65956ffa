/*
 * Finds the ICE-server list for the pages: the file's text is read whole, checked as JSON, and
 * only then cut into lines. Each failure on the way falls back to the built-in list, so the caller
 * gets lines to embed in every case.
 */
#include "IceServersFile.h"

#include "qelJSON.h"

#include <fstream>
#include <sstream>

namespace vantorel {

namespace {

// The file is read in binary mode, so a CRLF ending leaves a '\r' that is taken off here:
// "[\r\n]\r\n" gives "[" and "]".
std::vector<std::string> SplitLines(const std::string& aText)
{
    std::vector<std::string> lines;
    std::istringstream in(aText);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Empty when aText is a JSON array of objects that each have "urls"; else the reason.
std::string CheckIceServers(const std::string& aText)
{
    qel::TqelJSON document;
    if (!document.Read(aText) || !document.IsArray())
        return "not a JSON array";
    // Entries are counted from 1 in the message, so a fault at i = 0 is reported as entry 1.
    for (std::int32_t i = 0; i < document.Count(); ++i) {
        const auto item = document.Item(i);
        if (item->JSONType() != qel::qelJSONObject || !item->JSONObject()->Node("urls"))
            return "entry " + std::to_string(i + 1) + " has no \"urls\"";
    }
    return {};
}

} // namespace

std::vector<std::string> DefaultIceServers()
{
    return {"[", "  { \"urls\": \"stun:stun.l.google.com:19302\" }", "]"};
}

TIceServers LoadIceServers(const std::filesystem::path& aFile)
{
    std::error_code missing;
    if (!std::filesystem::exists(aFile, missing))
        return {DefaultIceServers(), {}};
    std::ifstream in(aFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A failed open shows here as well. An empty file marks text as failed, not in, and so goes on
    // to the JSON check.
    if (!in)
        return {DefaultIceServers(), aFile.string() + " cannot be read; using the default STUN server"};
    if (const auto problem = CheckIceServers(text.str()); !problem.empty())
        return {DefaultIceServers(), aFile.string() + ": " + problem + "; using the default STUN server"};
    return {SplitLines(text.str()), {}};
}

std::filesystem::path ProgramFolder()
{
    // On Linux this link names the running executable, whatever the working directory is.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
}

} // namespace vantorel
