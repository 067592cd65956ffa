#pragma once
// WebSocket component bases: the application's events, then protocols, heartbeat, specifications and extensions.
#include "qelTCP_Classes.h"
#include "qelWebSocket_Server_Options.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace qel {

class TqelWSConnection;

using TqelNotifyEvent = std::function<void(void* Sender)>;
using TqelWSConnectEvent = std::function<void(TqelWSConnection* Connection)>;
using TqelWSDisconnectEvent = std::function<void(TqelWSConnection* Connection, std::int32_t Code)>;
using TqelWSMessageEvent = std::function<void(TqelWSConnection* Connection, const std::string& Text)>;
using TqelWSBinaryEvent = std::function<void(TqelWSConnection* Connection, const std::vector<std::uint8_t>& Data)>;
using TqelWSFragmentedEvent = std::function<void(TqelWSConnection* Connection, const std::vector<std::uint8_t>& Data,
                                                 TOpcode OpCode, bool Continuation)>;
using TqelWSErrorEvent = std::function<void(TqelWSConnection* Connection, const std::string& Error)>;
using TqelWSExceptionEvent = std::function<void(TqelWSConnection* Connection, std::exception_ptr E)>;

class TqelWSComponent_Base : public TqelTCPComponent_Base {
public:
    void SetOnConnect(TqelWSConnectEvent aValue) { FOnConnect = std::move(aValue); }
    void SetOnDisconnect(TqelWSDisconnectEvent aValue) { FOnDisconnect = std::move(aValue); }
    void SetOnMessage(TqelWSMessageEvent aValue) { FOnMessage = std::move(aValue); }
    void SetOnBinary(TqelWSBinaryEvent aValue) { FOnBinary = std::move(aValue); }
    void SetOnFragmented(TqelWSFragmentedEvent aValue) { FOnFragmented = std::move(aValue); }
    void SetOnError(TqelWSErrorEvent aValue) { FOnError = std::move(aValue); }
    void SetOnException(TqelWSExceptionEvent aValue) { FOnException = std::move(aValue); }

protected:
    TqelWSConnectEvent FOnConnect;
    TqelWSDisconnectEvent FOnDisconnect;
    TqelWSMessageEvent FOnMessage;
    TqelWSBinaryEvent FOnBinary;
    TqelWSFragmentedEvent FOnFragmented;
    TqelWSErrorEvent FOnError;
    TqelWSExceptionEvent FOnException;
};

class TqelWSComponent : public TqelWSComponent_Base {
public:
    TqelWSHeartBeat_Options& HeartBeat() { return FHeartBeat; }
    void SetHeartBeat(const TqelWSHeartBeat_Options& aValue) { FHeartBeat = aValue; }
    TqelWSSpecifications& Specifications() { return FSpecifications; }
    void SetSpecifications(const TqelWSSpecifications& aValue) { FSpecifications = aValue; }
    TqelWSExtensions& Extensions() { return FExtensions; }
    void SetExtensions(const TqelWSExtensions& aValue) { FExtensions.Assign(aValue); }

protected:
    TqelWSHeartBeat_Options FHeartBeat;
    TqelWSSpecifications FSpecifications;
    TqelWSExtensions FExtensions;
};

} // namespace qel
