#pragma once
// One-time session identifiers handed out by the session endpoint: each names the credentials
// that earned it, works for one upgrade, and expires unused after a while. The list is bounded;
// when full the oldest entry goes. Identifiers are compared in constant time.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace qel {

inline constexpr std::chrono::milliseconds kAuthSessionLifetime{60000};
inline constexpr std::size_t kMaxAuthSessions = 10000;

class TqelWSAuthSessionList {
public:
    struct Entry {
        std::string User;
        std::string Password;
    };

    explicit TqelWSAuthSessionList(std::chrono::milliseconds aLifetime = kAuthSessionLifetime,
                                   std::size_t aMaxCount = kMaxAuthSessions)
        : FLifetime(aLifetime), FMaxCount(aMaxCount)
    {
    }

    // Adds the entry unless one for the identifier is there.
    void Add(const std::string& aID, const std::string& aUser, const std::string& aPassword);
    // The entry for the identifier, which is removed; none when unknown or expired.
    std::optional<Entry> Take(const std::string& aID);
    std::size_t Count();

private:
    using Clock = std::chrono::steady_clock;
    struct Item {
        std::string ID;
        Entry Credentials;
        Clock::time_point Expires;
    };
    // Under FLock.
    void DropExpired(Clock::time_point aNow);
    std::deque<Item>::iterator Find(const std::string& aID);

    const std::chrono::milliseconds FLifetime;
    const std::size_t FMaxCount;
    std::mutex FLock;
    std::deque<Item> FItems; // oldest first
};

} // namespace qel
