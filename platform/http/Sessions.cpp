#include "platform/http/Sessions.h"

#include "platform/core/Guid.h"

namespace qel::platform::http {

using std::chrono::steady_clock;

Session::Session(std::string id, std::string remoteHost) : FId(std::move(id)), FRemoteHost(std::move(remoteHost)) {}

steady_clock::time_point Session::LastAccess() const
{
    return steady_clock::time_point(steady_clock::duration(FLastAccess.load()));
}

void Session::Touch(steady_clock::time_point now)
{
    FLastAccess = now.time_since_epoch().count();
}

void Session::SetValue(const std::string& name, const std::string& value)
{
    std::lock_guard l(FValuesLock);
    FValues[name] = value;
}

std::optional<std::string> Session::Value(const std::string& name) const
{
    std::lock_guard l(FValuesLock);
    const auto it = FValues.find(name);
    return it == FValues.end() ? std::nullopt : std::optional<std::string>(it->second);
}

SessionList::SessionList(std::int32_t timeOutMinutes) : FTimeOutMinutes(timeOutMinutes) {}

steady_clock::time_point SessionList::Now() const
{
    return FClock ? FClock() : steady_clock::now();
}

bool SessionList::Expired(const Session& s, steady_clock::time_point now) const
{
    const std::int32_t minutes = FTimeOutMinutes;
    return minutes > 0 && now - s.LastAccess() >= std::chrono::minutes(minutes);
}

void SessionList::RaiseEnd(const std::vector<std::shared_ptr<Session>>& ended)
{
    if (FOnEnd)
        for (const auto& s : ended)
            FOnEnd(*s);
}

std::shared_ptr<Session> SessionList::Create(const std::string& remoteHost)
{
    std::string id = core::NewGuidText();
    std::shared_ptr<Session> session = FOnCreate ? FOnCreate(id, remoteHost) : nullptr;
    if (!session)
        session = std::make_shared<Session>(id, remoteHost);
    session->Touch(Now());
    {
        std::lock_guard l(FLock);
        FSessions[session->Id()] = session;
    }
    if (FOnStart)
        FOnStart(*session);
    return session;
}

std::shared_ptr<Session> SessionList::Find(const std::string& id, const std::string& remoteHost)
{
    const auto now = Now();
    std::shared_ptr<Session> expired, found;
    {
        std::lock_guard l(FLock);
        const auto it = FSessions.find(id);
        if (it == FSessions.end())
            return nullptr;
        if (Expired(*it->second, now)) {
            expired = it->second;
            FSessions.erase(it);
        } else if (remoteHost.empty() || it->second->RemoteHost() == remoteHost) {
            found = it->second;
            found->Touch(now);
        }
    }
    if (expired)
        RaiseEnd({expired});
    return found;
}

bool SessionList::End(const std::string& id)
{
    std::shared_ptr<Session> ended;
    {
        std::lock_guard l(FLock);
        const auto it = FSessions.find(id);
        if (it == FSessions.end())
            return false;
        ended = it->second;
        FSessions.erase(it);
    }
    RaiseEnd({ended});
    return true;
}

std::size_t SessionList::Purge()
{
    const auto now = Now();
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard l(FLock);
        for (auto it = FSessions.begin(); it != FSessions.end();) {
            if (Expired(*it->second, now)) {
                ended.push_back(it->second);
                it = FSessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    RaiseEnd(ended);
    return ended.size();
}

void SessionList::Clear()
{
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard l(FLock);
        for (auto& [id, s] : FSessions)
            ended.push_back(s);
        FSessions.clear();
    }
    RaiseEnd(ended);
}

std::size_t SessionList::Count() const
{
    std::lock_guard l(FLock);
    return FSessions.size();
}

SessionList::Lookup SessionList::ForRequest(const Request& request, bool autoStart)
{
    Lookup result;
    if (const std::string* id = FindValue(request.Cookies, kSessionCookieName)) {
        result.Found = Find(*id, request.RemoteIP);
        if (!result.Found && FOnInvalid)
            FOnInvalid(*id, result.Continue);
    }
    if (!result.Found && result.Continue && autoStart) {
        result.Found = Create(request.RemoteIP);
        result.Created = true;
    }
    return result;
}

} // namespace qel::platform::http
