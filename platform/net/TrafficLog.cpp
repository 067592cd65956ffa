#include "platform/net/TrafficLog.h"

#include "platform/core/TimeStamp.h"
#include "platform/net/TcpConnection.h"

#include <filesystem>

namespace qel::platform::net {

namespace {

std::string PeerText(const TcpConnection& c)
{
    const auto& peer = c.Peer();
    if (peer.IP.empty())
        return "0.0.0.0:0";
    return peer.IP + ":" + std::to_string(peer.Port);
}
} // namespace

std::string TrafficLog::DefaultFileName()
{
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        program = "qelWebSockets";
    return program.replace_extension(".log").string();
}

TrafficLog::TrafficLog(std::string fileName) : FFileName(fileName.empty() ? DefaultFileName() : std::move(fileName))
{
    FFile = std::fopen(FFileName.c_str(), "ab");
}

TrafficLog::~TrafficLog()
{
    if (FFile)
        std::fclose(FFile);
}

void TrafficLog::WriteLine(TcpConnection& c, std::string_view kind, bool stamped, std::string_view data)
{
    std::string line = PeerText(c) + " " + std::string(kind);
    if (stamped)
        line += core::LocalTimeStamp("%Y-%m-%d %H:%M:%S", ".") + ": ";
    line.append(data);
    line += '\n';
    std::lock_guard l(FLock);
    if (!FFile)
        return;
    std::fwrite(line.data(), 1, line.size(), FFile);
    std::fflush(FFile);
}

void TrafficLog::Received(TcpConnection& c, std::span<const std::uint8_t> data)
{
    WriteLine(c, "Recv ", true, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void TrafficLog::Sent(TcpConnection& c, std::span<const std::uint8_t> data)
{
    WriteLine(c, "Sent ", true, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void TrafficLog::Status(TcpConnection& c, std::string_view text)
{
    WriteLine(c, "Stat ", false, text);
}

void TrafficLog::Message(TcpConnection& c, std::string_view text)
{
    WriteLine(c, "<<-- ", true, text);
}

} // namespace qel::platform::net
