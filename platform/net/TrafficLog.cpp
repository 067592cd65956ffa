#include "platform/net/TrafficLog.h"

#include "platform/core/SecretRedaction.h"
#include "platform/core/Stream.h"
#include "platform/core/TimeStamp.h"
#include "platform/net/TcpConnection.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::platform::net {

namespace {

constexpr std::string_view kTrafficLogLinkText = " (a symbolic link at its name is not followed)";

std::string PeerText(const TcpConnection& c)
{
    const auto& peer = c.Peer();
    if (peer.IP.empty())
        return "0.0.0.0:0";
    return peer.IP + ":" + std::to_string(peer.Port);
}

// Text of a request or response head; anything else (frames, bodies) is not held back.
bool LooksLikeText(std::string_view data)
{
    return std::all_of(data.begin(), data.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 || c == '\r' || c == '\t';
    });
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
    if (auto error = Open(); !error.empty())
        throw std::runtime_error(error);
}

TrafficLog::~TrafficLog()
{
    if (FFile)
        std::fclose(FFile);
}

// The log may hold what peers sent: readable and writable by its owner only, whatever umask says.
// A link at its name is never followed, so it cannot send the log (and what peers write into it)
// to another file. The reason when it cannot be opened; empty when it is.
std::string TrafficLog::Open()
{
    const int fd = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int error = errno;
        return core::FileErrorText(kCannotOpenTrafficLogText, FFileName, error) +
               (error == ELOOP ? std::string(kTrafficLogLinkText) : std::string());
    }
    ::fchmod(fd, 0600);
    struct stat st {};
    FSize = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    FFile = ::fdopen(fd, "ab");
    if (FFile)
        return {};
    const int error = errno;
    ::close(fd);
    return core::FileErrorText(kCannotOpenTrafficLogText, FFileName, error);
}

void TrafficLog::SetMaxBytes(std::int64_t bytes)
{
    std::lock_guard l(FLock);
    FMaxBytes = bytes > 0 ? bytes : kDefaultTrafficLogMaxBytes;
}

void TrafficLog::RotateIfFull()
{
    if (FSize < FMaxBytes || !FFile)
        return;
    std::fclose(FFile);
    FFile = nullptr;
    std::error_code ec;
    std::filesystem::rename(FFileName, FFileName + ".1", ec);
    Open(); // a new file that cannot be opened (a link put at its name) leaves the log silent from here
}

void TrafficLog::AddSecret(std::string secret)
{
    if (secret.empty())
        return;
    std::lock_guard l(FSecretsLock);
    if (FSecrets.size() >= kMaxLiteralSecrets)
        FSecrets.pop_front();
    FSecrets.push_back(std::move(secret));
}

void TrafficLog::RedactLiterals(std::string& text)
{
    std::lock_guard l(FSecretsLock);
    for (const auto& secret : FSecrets)
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
            text.replace(at, secret.size(), core::kRedacted);
}

void TrafficLog::WriteLine(TcpConnection& c, std::string_view kind, bool stamped, std::string_view data)
{
    std::string line = PeerText(c) + " " + std::string(kind);
    if (stamped)
        line += core::LocalTimeStamp("%Y-%m-%d %H:%M:%S", ".") + ": ";
    line += core::RedactSecrets(data);
    RedactLiterals(line);
    line += '\n';
    std::lock_guard l(FLock);
    if (!FFile)
        return;
    std::fwrite(line.data(), 1, line.size(), FFile);
    std::fflush(FFile);
    FSize += static_cast<std::int64_t>(line.size());
    RotateIfFull();
}

// Whole lines are written; the unfinished text line at the end waits for the next read, so a
// header split across two reads is still recognised and redacted.
void TrafficLog::Traffic(TcpConnection& c, std::string_view kind, std::string Held::*direction,
                         std::span<const std::uint8_t> data)
{
    std::string text;
    {
        std::lock_guard l(FLock);
        const auto it = FHeld.find(&c);
        if (it != FHeld.end()) {
            text = std::move(it->second.*direction);
            (it->second.*direction).clear();
        }
        text.append(reinterpret_cast<const char*>(data.data()), data.size());
        const auto nl = text.rfind('\n');
        const std::string_view tail = std::string_view(text).substr(nl == std::string::npos ? 0 : nl + 1);
        // Once the connection is closing (its last output goes after Disconnected) nothing waits.
        if (c.Connected() && !tail.empty() && tail.size() <= kMaxHeldLine && LooksLikeText(tail)) {
            FHeld[&c].*direction = std::string(tail);
            text.resize(text.size() - tail.size());
        } else if (it != FHeld.end() && !c.Connected()) {
            FHeld.erase(it);
        }
    }
    if (!text.empty())
        WriteLine(c, kind, true, text);
}

void TrafficLog::Received(TcpConnection& c, std::span<const std::uint8_t> data)
{
    Traffic(c, "Recv ", &Held::Received, data);
}

void TrafficLog::Sent(TcpConnection& c, std::span<const std::uint8_t> data)
{
    Traffic(c, "Sent ", &Held::Sent, data);
}

void TrafficLog::Disconnected(TcpConnection& c)
{
    Held held;
    {
        std::lock_guard l(FLock);
        const auto it = FHeld.find(&c);
        if (it != FHeld.end()) {
            held = std::move(it->second);
            FHeld.erase(it);
        }
    }
    if (!held.Received.empty())
        WriteLine(c, "Recv ", true, held.Received);
    if (!held.Sent.empty())
        WriteLine(c, "Sent ", true, held.Sent);
    Status(c, "Disconnected.");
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
