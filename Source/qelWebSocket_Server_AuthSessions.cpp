#include "qelWebSocket_Server_AuthSessions.h"

#include "platform/crypto/ConstantTime.h"

namespace qel {

void TqelWSAuthSessionList::Add(const std::string& aID, const std::string& aUser, const std::string& aPassword)
{
    const auto now = Clock::now();
    std::lock_guard l(FLock);
    DropExpired(now);
    if (Find(aID) != FItems.end())
        return;
    while (!FItems.empty() && FItems.size() >= FMaxCount)
        FItems.pop_front();
    FItems.push_back({aID, {aUser, aPassword}, now + FLifetime});
}

std::optional<TqelWSAuthSessionList::Entry> TqelWSAuthSessionList::Take(const std::string& aID)
{
    std::lock_guard l(FLock);
    DropExpired(Clock::now());
    const auto it = Find(aID);
    if (it == FItems.end())
        return std::nullopt;
    Entry entry = std::move(it->Credentials);
    FItems.erase(it);
    return entry;
}

std::size_t TqelWSAuthSessionList::Count()
{
    std::lock_guard l(FLock);
    DropExpired(Clock::now());
    return FItems.size();
}

void TqelWSAuthSessionList::DropExpired(Clock::time_point aNow)
{
    while (!FItems.empty() && FItems.front().Expires <= aNow)
        FItems.pop_front();
}

// Every entry is compared, so the time taken does not tell how much of an identifier matched.
std::deque<TqelWSAuthSessionList::Item>::iterator TqelWSAuthSessionList::Find(const std::string& aID)
{
    auto found = FItems.end();
    for (auto it = FItems.begin(); it != FItems.end(); ++it)
        if (platform::crypto::EqualConstantTime(it->ID, aID) && found == FItems.end())
            found = it;
    return found;
}

} // namespace qel
