#pragma once
// A loopback server that records the connections it established and the error texts it raised.
#include "qelWebSocket_Server.h"
#include "support/LoopbackServer.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::test {

struct RecordedServer {
    TqelWebSocketHTTPServer S;
    std::uint16_t Port = ListenOnLoopback(S);
    std::mutex Lock;
    std::vector<std::string> Errors;
    std::vector<std::shared_ptr<TqelWSConnectionServer>> Connected;

    RecordedServer()
    {
        S.SetOnConnect([this](TqelWSConnection* c) {
            std::lock_guard l(Lock);
            Connected.push_back(std::static_pointer_cast<TqelWSConnectionServer>(c->shared_from_this()));
        });
        S.SetOnError([this](TqelWSConnection*, const std::string& e) {
            std::lock_guard l(Lock);
            Errors.push_back(e);
        });
    }
    ~RecordedServer() { S.SetActive(false); }

    std::vector<std::string> ErrorsNow()
    {
        std::lock_guard l(Lock);
        return Errors;
    }
    std::shared_ptr<TqelWSConnectionServer> ConnectionAt(std::size_t i)
    {
        std::lock_guard l(Lock);
        return i < Connected.size() ? Connected[i] : nullptr;
    }
    std::size_t ConnectedCount()
    {
        std::lock_guard l(Lock);
        return Connected.size();
    }
};

} // namespace qel::test
