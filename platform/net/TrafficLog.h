#pragma once
// The traffic log: one line per read, write, status change or decoded message of every connection.
#include "platform/net/Intercept.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace qel::platform::net {

class TrafficLog final : public Intercept {
public:
    // An empty file name means the program's own path with ".log" in place of its extension.
    explicit TrafficLog(std::string fileName);
    ~TrafficLog() override;

    const std::string& FileName() const { return FFileName; }
    bool UnMaskFrames() const { return FUnMaskFrames; }
    void SetUnMaskFrames(bool on) { FUnMaskFrames = on; }

    void Connected(TcpConnection& c) override { Status(c, "Connected."); }
    void Disconnected(TcpConnection& c) override { Status(c, "Disconnected."); }
    void Received(TcpConnection& c, std::span<const std::uint8_t> data) override;
    void Sent(TcpConnection& c, std::span<const std::uint8_t> data) override;
    void Status(TcpConnection& c, std::string_view text) override;
    // A decoded WebSocket message received on the connection.
    void Message(TcpConnection& c, std::string_view text);

    static std::string DefaultFileName();

private:
    void WriteLine(TcpConnection& c, std::string_view kind, bool stamped, std::string_view data);

    std::string FFileName;
    bool FUnMaskFrames = true;
    std::mutex FLock;
    std::FILE* FFile = nullptr;
};

} // namespace qel::platform::net
