#pragma once
// The server side of the component chain (registry, channels and watchdog settings) and the
// connection object the server creates for every accepted socket.
#include "qelWebSocket_Classes.h"
#include "qelWebSocket_Classes_Indy.h"

namespace qel {

class TqelWSComponent_Server : public TqelWSComponent {
public:
    TqelWSComponent_Server() { FExtensions.SetMode(appServer); }

    TqelWSOptimization_Options& Optimizations() { return FOptimizations; }
    void SetOptimizations(const TqelWSOptimization_Options& aValue) { FOptimizations = aValue; }
    TqelWSWatchDogServer_Options& WatchDog() { return FWatchDog; }
    void SetWatchDog(const TqelWSWatchDogServer_Options& aValue) { FWatchDog = aValue; }

protected:
    TqelWSOptimization_Options FOptimizations;
    TqelWSWatchDogServer_Options FWatchDog;
};

class TqelWSConnectionServer : public TqelWSConnection_Indy {
public:
    std::string ServerOriginsAllowed() const { return FServerOriginsAllowed; }
    void SetServerOriginsAllowed(const std::string& aValue) { FServerOriginsAllowed = aValue; }
    bool ServerSSL() const { return FServerSSL; }
    void SetServerSSL(bool aValue) { FServerSSL = aValue; }
    bool CustomHeartBeat() const { return FCustomHeartBeat.load(); }
    void SetCustomHeartBeat(bool aValue) { FCustomHeartBeat = aValue; }
    std::uint32_t AuthenticationCloseCode() const { return FAuthenticationCloseCode; }
    void SetAuthenticationCloseCode(std::uint32_t aCloseCode) { FAuthenticationCloseCode = aCloseCode; }

    // Counters of the server loop.
    std::int32_t FReadCount = 0;
    std::int32_t FReadStartSSLCount = 0;
    // Frames from the peer must be masked (false for a connection taken over by the application).
    bool FMustBeMasked = true;

    // Narrows the offered sub-protocols to the first one the request path names.
    virtual void DoProtocolFromURL();

protected:
    std::string GetURL() override;

private:
    std::string FServerOriginsAllowed;
    bool FServerSSL = false;
    std::atomic<bool> FCustomHeartBeat{false};
    std::uint32_t FAuthenticationCloseCode = 1000;
};

using TqelWSConnectionServerPtr = std::shared_ptr<TqelWSConnectionServer>;

} // namespace qel
