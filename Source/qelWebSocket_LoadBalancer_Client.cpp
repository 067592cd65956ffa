#include "qelWebSocket_LoadBalancer_Client.h"

#include "qelWebSocket_LoadBalancer_Message.h"

#include <pthread.h>

#include <utility>

namespace qel {

namespace {

std::size_t SizeOf(const std::variant<std::string, std::vector<std::uint8_t>>& aMessage)
{
    return std::visit([](const auto& m) { return m.size(); }, aMessage);
}

std::string DroppedWhileDown(std::size_t aCount)
{
    return "Load balancer link: " + std::to_string(aCount) +
           " message(s) for other servers were dropped while it was down";
}

} // namespace

TqelWSLoadBalancerClient::~TqelWSLoadBalancerClient() { Deactivate(); }

void TqelWSLoadBalancerClient::Activate(const TqelWSLoadBalancerLinkOptions& aOptions)
{
    std::lock_guard l(FLock);
    if (FActive)
        return;
    FOptions = aOptions;
    FActive = true;
    FStopping = false;
    FState = LinkState::Down;
    FThread = std::thread([this] { Run(); });
}

void TqelWSLoadBalancerClient::Deactivate()
{
    std::shared_ptr<TqelWSClient> client;
    {
        std::lock_guard l(FLock);
        if (!FActive)
            return;
        FStopping = true;
        client = FClient;
    }
    FChanged.notify_all();
    if (client)
        client->Close();
    client.reset();
    if (FThread.joinable())
        FThread.join();
    std::lock_guard l(FLock);
    FActive = false;
    FStopping = false;
    FPending.clear();
    FPendingBytes = 0;
    FDropped = 0;
}

bool TqelWSLoadBalancerClient::Active() const
{
    std::lock_guard l(FLock);
    return FActive;
}

bool TqelWSLoadBalancerClient::Connected() const
{
    std::lock_guard l(FLock);
    return FState == LinkState::Up;
}

std::size_t TqelWSLoadBalancerClient::PendingCount() const
{
    std::lock_guard l(FLock);
    return FPending.size();
}

// ---- The link's thread ----------------------------------------------------------------------

void TqelWSLoadBalancerClient::Run()
{
    pthread_setname_np(pthread_self(), "LoadBalancer");
    for (;;) {
        RunConnection();
        if (FOptions.AutoRestart <= 0 || !WaitBeforeRetry())
            break;
    }
    std::size_t dropped = 0;
    {
        std::lock_guard l(FLock);
        dropped = FPending.size();
        FPending.clear();
        FPendingBytes = 0;
    }
    if (dropped > 0)
        RaiseError(DroppedWhileDown(dropped));
}

void TqelWSLoadBalancerClient::RunConnection()
{
    TqelWSClientOptions options;
    options.Host = FOptions.Host;
    options.Port = FOptions.Port;
    options.Parameters = std::string(kLoadBalancerPath);
    options.TLS = false;
    options.ConnectTimeout = FOptions.ConnectTimeout;
    auto client = std::make_shared<TqelWSClient>(options);
    client->SetOnConnect([this](TqelWSClient* c) { OnClientConnect(c); });
    client->SetOnDisconnect([this](TqelWSClient*, std::uint16_t code) { OnClientDisconnect(code); });
    client->SetOnError([this](TqelWSClient*, const std::string& e) { RaiseError(e); });
    client->SetOnMessage([this](TqelWSClient*, const std::string& t) {
        if (FOnMessage)
            FOnMessage(this, t);
    });
    client->SetOnBinary([this](TqelWSClient*, const std::vector<std::uint8_t>& d) {
        if (FOnBinary)
            FOnBinary(this, d);
    });
    {
        std::lock_guard l(FLock);
        if (FStopping)
            return;
        FClient = client;
        FClientEnded = false;
    }
    try {
        client->Connect();
    } catch (const std::exception& e) {
        RaiseError("Load balancer link: cannot connect to " + FOptions.Host + ":" + std::to_string(FOptions.Port) +
                   ": " + e.what());
    }
    {
        std::unique_lock l(FLock);
        FChanged.wait(l, [&] { return FStopping || FClientEnded || !client->Connected(); });
    }
    client->Close();
    std::shared_ptr<TqelWSClient> last;
    {
        std::lock_guard l(FLock);
        last = std::move(FClient);
        FState = LinkState::Down;
    }
    // The last reference joins the reader (its events may send), so never under the lock.
    last.reset();
    client.reset();
}

// True after AutoRestart seconds; false when deactivated meanwhile.
bool TqelWSLoadBalancerClient::WaitBeforeRetry()
{
    std::unique_lock l(FLock);
    return !FChanged.wait_for(l, std::chrono::seconds(FOptions.AutoRestart), [this] { return FStopping; });
}

// ---- Events of the connection (its reader thread) --------------------------------------------

void TqelWSLoadBalancerClient::OnClientConnect(TqelWSClient* aClient)
{
    {
        std::lock_guard l(FLock);
        FState = LinkState::Announcing;
    }
    if (FOnConnect) {
        try {
            FOnConnect(this);
        } catch (const std::exception& e) {
            RaiseError(e.what());
        }
    }
    std::size_t dropped = 0;
    {
        std::lock_guard l(FLock);
        try {
            for (const auto& message : FPending)
                WriteTo(*aClient, message);
        } catch (const std::exception&) {
            // The connection went meanwhile; the disconnect event follows.
        }
        FPending.clear();
        FPendingBytes = 0;
        FState = LinkState::Up;
        dropped = std::exchange(FDropped, 0);
    }
    if (dropped > 0)
        RaiseError(DroppedWhileDown(dropped));
}

void TqelWSLoadBalancerClient::OnClientDisconnect(std::uint16_t aCode)
{
    {
        std::lock_guard l(FLock);
        FState = LinkState::Down;
        FClientEnded = true;
    }
    FChanged.notify_all();
    if (FOnDisconnect)
        FOnDisconnect(this, aCode);
}

// ---- Sending ------------------------------------------------------------------------------

bool TqelWSLoadBalancerClient::WriteNow(const std::string& aText)
{
    std::lock_guard l(FLock);
    if (!FClient)
        return false;
    try {
        FClient->WriteData(aText);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TqelWSLoadBalancerClient::Deliver(Pending aMessage, bool aKeepWhileDown)
{
    std::string_view dropReason;
    {
        std::lock_guard l(FLock);
        if (FState == LinkState::Up && FClient) {
            try {
                WriteTo(*FClient, aMessage); // only queues on the connection
                return true;
            } catch (const std::exception&) {
                // The connection is going; the link counts as down.
            }
        }
        const bool reconnectDue = FActive && !FStopping && FOptions.AutoRestart > 0;
        if (FState == LinkState::Announcing || (aKeepWhileDown && reconnectDue)) {
            if (Enqueue(std::move(aMessage)))
                return true;
            dropReason = kLoadBalancerQueueFull;
        } else if (!aKeepWhileDown) {
            return false;
        } else {
            dropReason = kLoadBalancerLinkDown;
        }
        // One report per period without the link.
        if (FDropped++ > 0)
            return false;
    }
    RaiseError(std::string(dropReason));
    return false;
}

// Under FLock; false when the message does not fit.
bool TqelWSLoadBalancerClient::Enqueue(Pending aMessage)
{
    const std::size_t size = SizeOf(aMessage);
    if (FPending.size() >= FOptions.MaxPendingMessages || FPendingBytes + size > FOptions.MaxPendingBytes)
        return false;
    FPendingBytes += size;
    FPending.push_back(std::move(aMessage));
    return true;
}

void TqelWSLoadBalancerClient::WriteTo(TqelWSClient& aClient, const Pending& aMessage)
{
    if (const auto* text = std::get_if<std::string>(&aMessage))
        aClient.WriteData(*text);
    else
        aClient.WriteData(std::get<std::vector<std::uint8_t>>(aMessage));
}

void TqelWSLoadBalancerClient::RaiseError(const std::string& aText)
{
    if (FOnError)
        FOnError(this, aText);
}

} // namespace qel
