#pragma once
// HTTP sessions: random identifiers carried in a cookie, an idle time-out, and hooks for the
// application. Every operation may be called from any thread and hooks run outside the lock;
// the hooks and the clock are set before the list is shared.
#include "platform/http/Request.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::platform::http {

inline constexpr std::string_view kSessionCookieName = "IDHTTPSESSIONID";

class Session {
public:
    Session(std::string id, std::string remoteHost);
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& Id() const { return FId; }
    const std::string& RemoteHost() const { return FRemoteHost; }
    std::chrono::steady_clock::time_point LastAccess() const;

    void SetValue(const std::string& name, const std::string& value);
    std::optional<std::string> Value(const std::string& name) const;

private:
    friend class SessionList;
    void Touch(std::chrono::steady_clock::time_point now);

    const std::string FId;
    const std::string FRemoteHost;
    std::atomic<std::chrono::steady_clock::rep> FLastAccess{0};
    mutable std::mutex FValuesLock;
    std::map<std::string, std::string> FValues;
};

class SessionList {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // May return the application's own Session subclass built with the given id; nullptr for the default.
    using CreateHook = std::function<std::shared_ptr<Session>(const std::string& id, const std::string& remoteHost)>;
    using SessionHook = std::function<void(Session& session)>;
    // A request named a session that does not exist (any more); clear continueProcessing to stop it.
    using InvalidHook = std::function<void(const std::string& id, bool& continueProcessing)>;

    // timeOutMinutes: idle time after which a session ends; 0 means never.
    explicit SessionList(std::int32_t timeOutMinutes = 0);

    void SetTimeOut(std::int32_t minutes) { FTimeOutMinutes = minutes; }
    std::int32_t TimeOut() const { return FTimeOutMinutes; }
    void SetOnCreate(CreateHook hook) { FOnCreate = std::move(hook); }
    void SetOnStart(SessionHook hook) { FOnStart = std::move(hook); }
    void SetOnEnd(SessionHook hook) { FOnEnd = std::move(hook); }
    void SetOnInvalid(InvalidHook hook) { FOnInvalid = std::move(hook); }
    void SetClock(Clock clock) { FClock = std::move(clock); } // tests drive time with this

    std::shared_ptr<Session> Create(const std::string& remoteHost);
    // The live session with that id, marked as used now. An empty remoteHost matches any; otherwise
    // it must be the host that created the session. An idle-expired session is ended, not found.
    std::shared_ptr<Session> Find(const std::string& id, const std::string& remoteHost = {});
    bool End(const std::string& id);
    // Ends every idle-expired session; returns how many ended.
    std::size_t Purge();
    // Ends every session.
    void Clear();
    std::size_t Count() const;

    struct Lookup {
        std::shared_ptr<Session> Found; // nullptr when there is none
        bool Created = false;           // a new session was started for this request
        bool Continue = true;           // false when the invalid-session hook stopped the request
    };
    // The session named by the request's cookie; an unknown one goes to the invalid hook. With
    // autoStart, a request without a live session gets a new one (the caller sets the cookie).
    Lookup ForRequest(const Request& request, bool autoStart);

private:
    std::chrono::steady_clock::time_point Now() const;
    bool Expired(const Session& s, std::chrono::steady_clock::time_point now) const;
    void RaiseEnd(const std::vector<std::shared_ptr<Session>>& ended);

    std::atomic<std::int32_t> FTimeOutMinutes;
    CreateHook FOnCreate;
    SessionHook FOnStart, FOnEnd;
    InvalidHook FOnInvalid;
    Clock FClock;
    mutable std::mutex FLock;
    std::map<std::string, std::shared_ptr<Session>> FSessions;
};

} // namespace qel::platform::http
