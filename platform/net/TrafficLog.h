#pragma once
// The traffic log: one line per read, write, status change or decoded message of every
// connection. Secrets are redacted before anything is written; the file is private to its
// owner (0600) and rotated when it passes its size bound.
#include "platform/net/Intercept.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qel::platform::net {

inline constexpr std::int64_t kDefaultTrafficLogMaxBytes = 16 * 1024 * 1024;
// A line still being received is held back at most this long, so that a secret split across
// two reads is redacted whole; longer ones are written as they are.
inline constexpr std::size_t kMaxHeldLine = 8 * 1024;
inline constexpr std::size_t kMaxLiteralSecrets = 256;
inline constexpr std::string_view kCannotOpenTrafficLogText = "Cannot open the traffic log";

class TrafficLog final : public Intercept {
public:
    // An empty file name means the program's own path with ".log" in place of its extension.
    // Throws std::runtime_error saying why when the file cannot be opened (a symbolic link at
    // its name included: it is never followed).
    explicit TrafficLog(std::string fileName);
    ~TrafficLog() override;

    const std::string& FileName() const { return FFileName; }
    bool UnMaskFrames() const { return FUnMaskFrames; }
    void SetUnMaskFrames(bool on) { FUnMaskFrames = on; }
    // Past this many bytes the file becomes FileName + ".1" (replacing an older one) and a new
    // file starts; 0 or less: the default of 16 MiB.
    void SetMaxBytes(std::int64_t bytes);

    void Connected(TcpConnection& c) override { Status(c, "Connected."); }
    void Disconnected(TcpConnection& c) override;
    void Received(TcpConnection& c, std::span<const std::uint8_t> data) override;
    void Sent(TcpConnection& c, std::span<const std::uint8_t> data) override;
    void Status(TcpConnection& c, std::string_view text) override;
    // A decoded WebSocket message received on the connection.
    void Message(TcpConnection& c, std::string_view text);
    // A secret the server made that no pattern would recognise (a one-time session identifier):
    // it is written as "[redacted]" wherever it appears. The newest kMaxLiteralSecrets are kept.
    void AddSecret(std::string secret);

    static std::string DefaultFileName();

private:
    // What each direction of a connection holds back: the start of a line not yet ended.
    struct Held {
        std::string Received, Sent;
    };
    void Traffic(TcpConnection& c, std::string_view kind, std::string Held::*direction,
                 std::span<const std::uint8_t> data);
    void WriteLine(TcpConnection& c, std::string_view kind, bool stamped, std::string_view data);
    std::string Open();
    void RotateIfFull();
    void RedactLiterals(std::string& text);

    std::string FFileName;
    bool FUnMaskFrames = true;
    std::mutex FLock; // the file, its size and the held lines
    std::FILE* FFile = nullptr;
    std::int64_t FSize = 0;
    std::int64_t FMaxBytes = kDefaultTrafficLogMaxBytes;
    std::unordered_map<const TcpConnection*, Held> FHeld;
    std::mutex FSecretsLock;
    std::deque<std::string> FSecrets; // oldest first
};

} // namespace qel::platform::net
