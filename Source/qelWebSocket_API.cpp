/*
 * Ties an application protocol to one server and answers HTTP requests from a table of named
 * resources. SetServer and Loaded register the API with the server, and DoServerRemoved drops the
 * pointer when the server goes away first. A request's path is looked up in the table and the
 * loader supplies the text; a request that yields no text goes on to DoProcessHTTPRequest. The
 * server pointer and the resource data have a mutex each, while the connection being answered is
 * kept per thread.
 */
#include "qelWebSocket_API.h"

#include "platform/core/TextMatch.h"

#include <algorithm>

namespace qel {

void TqelWSAPI::DoNotifyRawMessage(const TqelWSConnectionPtr&, const std::string&) {}

void TqelWSAPI::DoServerRemoved(TqelWSComponent*) {}

// ---- Attachment -----------------------------------------------------------------------------

namespace {

thread_local TqelWSConnection* tRequestConnection = nullptr;

// Last characters of a path compared without case.
bool EndsText(const std::string& aText, std::string_view aSuffix)
{
    // The size test must come first: for "js" and ".JS" the subtraction 2 - 3 would wrap around
    // and substr would throw.
    return aText.size() >= aSuffix.size() &&
           platform::core::SameText(std::string_view(aText).substr(aText.size() - aSuffix.size()), aSuffix);
}

} // namespace

TqelWSAPI_server::~TqelWSAPI_server()
{
    SetServer(nullptr);
}

TqelWSComponent_Server* TqelWSAPI_server::Server() const
{
    std::lock_guard l(FServerLock);
    return FServer;
}

void TqelWSAPI_server::SetServer(TqelWSComponent_Server* aValue)
{
    // Held through registration as well; std::mutex is not recursive, so nothing called from here
    // may come back to Server() or SetServer on this thread.
    std::lock_guard l(FServerLock);
    if (FServer)
        FServer->RemoveFreeNotification(this);
    if (IsLoading() || IsDesigning())
        FServer = aValue;
    else if (aValue != FServer) {
        // Detach has to run while FServer still names the old server, because Attach overwrites
        // it.
        Detach();
        Attach(aValue);
    }
    if (FServer)
        FServer->FreeNotification(this);
}

void TqelWSAPI_server::Attach(TqelWSComponent_Server* aServer)
{
    FServer = aServer;
    if (FServer)
        FServer->RegisterAPI(this);
}

void TqelWSAPI_server::Detach()
{
    if (FServer)
        FServer->UnRegisterAPI(this);
    FServer = nullptr;
}

void TqelWSAPI_server::Loaded()
{
    TqelWSAPI::Loaded();
    std::lock_guard l(FServerLock);
    if (FServer)
        FServer->RegisterAPI(this);
}

void TqelWSAPI_server::DoServerRemoved(TqelWSComponent* aServer)
{
    std::lock_guard l(FServerLock);
    // Compares first, so a late notice from a former server leaves the current one attached. The
    // departing server is not asked to unregister.
    if (FServer == aServer)
        FServer = nullptr;
}

// ---- Resources ------------------------------------------------------------------------------

void TqelWSAPI_server::AddResource(const std::string& aPath, const std::string& aName)
{
    std::lock_guard l(FResourcesLock);
    FResources.emplace_back(aPath, aName);
}

std::string TqelWSAPI_server::Resources() const
{
    std::lock_guard l(FResourcesLock);
    std::string text;
    for (const auto& [path, name] : FResources)
        text += (text.empty() ? "" : ",") + path + "=" + name;
    return text;
}

std::string TqelWSAPI_server::ResourceName(const std::string& aPath) const
{
    std::lock_guard l(FResourcesLock);
    const auto it = std::find_if(FResources.begin(), FResources.end(),
                                 [&](const auto& pair) { return platform::core::SameText(pair.first, aPath); });
    // An entry stored with an empty name gives the same result as a missing path.
    return it == FResources.end() ? std::string() : it->second;
}

void TqelWSAPI_server::SetResourceLoader(TqelResourceLoader aValue)
{
    std::lock_guard l(FResourcesLock);
    FResourceLoader = std::move(aValue);
}

std::string TqelWSAPI_server::DoLoadResource(const std::string& aName)
{
    TqelResourceLoader loader;
    {
        // Only the copy is made under the lock; the loader runs outside it, so a slow one does not
        // block lookups and it may itself call AddResource or Resources.
        std::lock_guard l(FResourcesLock);
        loader = FResourceLoader;
    }
    return loader ? loader(aName) : std::string();
}

// ---- HTTP -----------------------------------------------------------------------------------

bool TqelWSAPI_server::DoHTTPRequest(const TqelHTTPRequest& aRequest, TqelHTTPResponse& aResponse)
{
    const std::string name = ResourceName(aRequest.Document);
    // Content is overwritten even when no resource matches, so DoProcessHTTPRequest starts with an
    // empty body. A resource whose text is empty counts as not found.
    aResponse.Content = name.empty() ? std::string() : DoLoadResource(name);
    if (aResponse.Content.empty())
        return DoProcessHTTPRequest(aRequest, aResponse);
    aResponse.Code = 200;
    if (EndsText(aRequest.Document, ".JS"))
        aResponse.ContentType = "application/javascript";
    else if (EndsText(aRequest.Document, ".CSS"))
        aResponse.ContentType = "text/css";
    else
        aResponse.ContentType = "text/html";
    // Runs after code, type and text are set, so an override can change each of them.
    DoProcessHTTPResource(aRequest, aResponse);
    return true;
}

bool TqelWSAPI_server::DoHTTPRequest(const TqelWSConnectionPtr& aConnection, const TqelHTTPRequest& aRequest,
                                     TqelHTTPResponse& aResponse)
{
    // Restores the previous pointer on return and on an exception, so nested calls on one thread
    // each see their own connection.
    struct Scope {
        TqelWSConnection* Previous;
        explicit Scope(TqelWSConnection* c) : Previous(tRequestConnection) { tRequestConnection = c; }
        ~Scope() { tRequestConnection = Previous; }
    } scope(aConnection.get());
    return DoHTTPRequest(aRequest, aResponse);
}

bool TqelWSAPI_server::DoAcceptConnection(const TqelHTTPRequest&)
{
    return true;
}

bool TqelWSAPI_server::DoProcessHTTPRequest(const TqelHTTPRequest&, TqelHTTPResponse&)
{
    return false;
}

std::optional<std::uint64_t> TqelWSAPI_server::DoMaxRequestBody(const TqelHTTPRequest&) const
{
    return std::nullopt;
}

void TqelWSAPI_server::DoRequestBodyRefused(const TqelHTTPRequest&, std::int64_t, std::uint64_t, TqelHTTPResponse&) {}

void TqelWSAPI_server::DoProcessHTTPResource(const TqelHTTPRequest&, TqelHTTPResponse&) {}

TqelWSConnection* TqelWSAPI_server::RequestConnection()
{
    return tRequestConnection;
}

} // namespace qel
