#pragma once
// An API: a component that implements an application protocol on top of a server and receives
// that server's connection events and HTTP requests before the application does.
#include "qelWebSocket_Classes.h"
#include "qelWebSocket_Server.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel {

class TqelWSAPI : public TqelWSComponent_Base {
public:
    // When on, the application's own events keep firing and texts reach the API only through
    // DoNotifyRawMessage.
    bool RawMessages() const { return FRawMessages.load(); }
    void SetRawMessages(bool aValue) { FRawMessages.store(aValue); }

    // Called with each received text while RawMessages is on.
    virtual void DoNotifyRawMessage(const TqelWSConnectionPtr& aConnection, const std::string& aText);

    // A server this API asked to hear from is going away.
    virtual void DoServerRemoved(TqelWSComponent* aServer);

private:
    std::atomic<bool> FRawMessages{false};
};

// Base of the record an API keeps per client.
class TqelWSServerApiData {
public:
    virtual ~TqelWSServerApiData() = default;
};

// Gives the text of a built-in resource by name; empty when there is none.
using TqelResourceLoader = std::function<std::string(const std::string& aName)>;

// An API attached to one server: its events, and its HTTP requests ahead of the document root.
class TqelWSAPI_server : public TqelWSAPI {
public:
    ~TqelWSAPI_server() override;

    TqelWSComponent_Server* Server() const;
    // Detaches from the current server and attaches to aValue (nullptr: detached). While loading
    // only the value is stored; Loaded registers.
    void SetServer(TqelWSComponent_Server* aValue);

    // Appends path=name to the resource table; lookups take the first pair whose path matches
    // without regard to case.
    void AddResource(const std::string& aPath, const std::string& aName);
    // The table as comma text: path=name,path=name.
    std::string Resources() const;
    // The resource name paired with a path; empty when none.
    std::string ResourceName(const std::string& aPath) const;

    // Where resource texts come from until overridden by DoLoadResource.
    void SetResourceLoader(TqelResourceLoader aValue);

    // Resources first, then DoProcessHTTPRequest; true when answered.
    virtual bool DoHTTPRequest(const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse);
    // The most the body of a request may hold, told from its head (Content empty) before any of
    // the body is read: a request announcing more is answered 413 unread, one sending more is cut
    // off with 413. nullopt: the server's own bound. Only looks: it may run on an event loop.
    virtual std::optional<std::uint64_t> DoMaxRequestBody(const TqelHTTPRequest& aHead) const;
    // A request refused with 413 for its body before the API saw it (aAnnounced: its
    // Content-Length, -1 without one; aLimit: the bound it passed). aResponse holds the answer;
    // the API may word it and end what the request belonged to. Runs on a connection thread.
    virtual void DoRequestBodyRefused(const TqelHTTPRequest& aHead, std::int64_t aAnnounced, std::uint64_t aLimit,
                                      TqelHTTPResponse& aResponse);
    // The server's entry: the same, with the connection known to the call (RequestConnection).
    bool DoHTTPRequest(const TqelWSConnectionPtr& aConnection, const TqelHTTPRequest& aRequest,
                       TqelHTTPResponse& aResponse);
    // A request that would open a connection this API hears from (a WebSocket upgrade, an event
    // stream), with its method, target and Origin, before anything is answered: false refuses it
    // (the server answers 403). Every request is taken unless overridden.
    virtual bool DoAcceptConnection(const TqelHTTPRequest& aRequest);

    void DoServerRemoved(TqelWSComponent* aServer) override;

protected:
    void Loaded() override;
    virtual bool DoProcessHTTPRequest(const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse);
    // Adjusts a resource about to be served (e.g. fills placeholders).
    virtual void DoProcessHTTPResource(const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse);
    // The text of the named resource; empty when it does not exist.
    virtual std::string DoLoadResource(const std::string& aName);
    // The connection whose HTTP request the calling thread is answering; nullptr elsewhere.
    static TqelWSConnection* RequestConnection();

private:
    void Attach(TqelWSComponent_Server* aServer);
    void Detach();

    mutable std::mutex FServerLock;
    TqelWSComponent_Server* FServer = nullptr;
    mutable std::mutex FResourcesLock;
    std::vector<std::pair<std::string, std::string>> FResources;
    TqelResourceLoader FResourceLoader;
};

} // namespace qel
