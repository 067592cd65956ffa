// Forwarding requests to another HTTP server: waiting on the request's thread, or (under loops)
// through the forward agent while the connection waits on its loop.
#include "qelWebSocket_Server.h"

namespace qel {

namespace http = platform::http;

// Shared by the waiting object and the agent's callback, which holds its own reference, so a
// result arriving after ~TqelWSForwardLater still has a place to go. Lock guards both other
// fields.
struct TqelWSForwardLater::Arrival {
    std::mutex Lock;
    std::optional<http::ForwardResult> Result;
    std::function<void()> Wake;
};

TqelWSForwardLater::TqelWSForwardLater(http::Request aRequest, const std::shared_ptr<http::ForwardAgent>& aAgent)
    : FRequest(std::move(aRequest)), FAgent(aAgent), FArrival(std::make_shared<Arrival>())
{
    Until = std::chrono::steady_clock::time_point::max(); // the exchange's own time-out ends it
}

TqelWSForwardLater::~TqelWSForwardLater()
{
    // The agent is held weakly: if it has gone first there is nothing left to cancel.
    if (const auto agent = FAgent.lock())
        agent->Cancel(FExchange);
}

void TqelWSForwardLater::Begin(http::ForwardAgent& aAgent, const std::string& aUrl,
                               const http::ForwardOptions& aOptions)
{
    FExchange = aAgent.Start(FRequest, aUrl, aOptions, [arrival = FArrival](http::ForwardResult aResult) {
        std::function<void()> wake;
        {
            std::lock_guard l(arrival->Lock);
            arrival->Result = std::move(aResult);
            // Wake is copied under the lock but called after its release, because a wake that led
            // straight to TakeResult would lock the same mutex again.
            wake = arrival->Wake;
        }
        if (wake)
            wake();
    });
}

// Begin runs first, so the result may already be there. Whichever side takes the lock second sees
// what the other left: the callback finds Wake, or Start finds Result. Exactly one of them wakes
// the connection.
void TqelWSForwardLater::Start(std::function<void()> aWake)
{
    bool arrived = false;
    {
        std::lock_guard l(FArrival->Lock);
        FArrival->Wake = aWake;
        arrived = FArrival->Result.has_value();
    }
    if (arrived)
        aWake();
}

std::optional<http::ForwardResult> TqelWSForwardLater::TakeResult()
{
    std::lock_guard l(FArrival->Lock);
    // The exchange empties the slot; a plain move would leave the optional engaged and hand out a
    // hollow result next time.
    return std::exchange(FArrival->Result, std::nullopt);
}

bool TqelWSHTTPServer::DoForwardHTTP(const TqelWSConnectionServerPtr& aConnection, const http::Request& aRequest,
                                     http::Response& aResponse, std::shared_ptr<TqelHTTPAnswerLater>* aLater)
{
    if (!FOnBeforeForwardHTTP)
        return false;
    TqelWSServerForwardHTTP forward;
    {
        // The lock covers the handler and the copy of the record. The exchange below works from
        // that copy, so a slow target does not hold the lock.
        std::lock_guard l(aConnection->FForwardLock);
        auto& record = aConnection->Forward_HTTP();
        record.Document = aRequest.Document;
        FOnBeforeForwardHTTP(aConnection.get(), aRequest, record);
        forward = record;
    }
    if (!forward.Enabled)
        return false;
    http::ForwardOptions options;
    options.ForwardedProto = SSL() ? "https" : "http";
    options.VerifyPeer = forward.VerifyCertificate;
    options.CaFile = forward.RootCertFile;
    // With aLater the call returns at once and leaves aResponse alone; TryLaterAnswer fills it
    // when the result is in. Without it this thread waits for the exchange.
    if (aLater) {
        const auto agent = ForwardAgent();
        auto later = std::make_shared<TqelWSForwardLater>(aRequest, agent);
        later->Begin(*agent, forward.GetForwardURL(), options);
        *aLater = std::move(later);
        return true;
    }
    TakeForwardResult(aConnection, aRequest, http::ForwardRequest(aRequest, forward.GetForwardURL(), options),
                      aResponse);
    return true;
}

void TqelWSHTTPServer::TakeForwardResult(const TqelWSConnectionServerPtr& aConnection, const http::Request& aRequest,
                                         http::ForwardResult aResult, http::Response& aResponse)
{
    // A result without a status becomes 500. A failed one keeps the body it brought, and the error
    // text stands in when that is empty.
    aResponse.Code = aResult.Code > 0 ? aResult.Code : 500;
    aResponse.StatusText = std::move(aResult.StatusText);
    aResponse.ContentType = std::move(aResult.ContentType);
    aResponse.Headers = std::move(aResult.Headers);
    aResponse.Body = std::move(aResult.Body);
    std::exception_ptr error;
    if (!aResult.Ok) {
        error = std::make_exception_ptr(TqelWSException(aResult.Error));
        if (aResponse.Body.empty())
            aResponse.SetText(aResult.Error);
    }
    if (FOnAfterForwardHTTP)
        FOnAfterForwardHTTP(aConnection.get(), aRequest, aResponse, error);
}

std::shared_ptr<http::ForwardAgent> TqelWSHTTPServer::ForwardAgent()
{
    // Made at first use; the lock lets two simultaneous first requests share one agent.
    std::lock_guard l(FForwardAgentLock);
    if (!FForwardAgent)
        FForwardAgent = std::make_shared<http::ForwardAgent>();
    return FForwardAgent;
}

bool TqelWSHTTPServer::TryLaterAnswer(const TqelWSConnectionServerPtr& aConnection, TqelHTTPAnswerLater& aLater,
                                      http::Response& aResponse, bool aLast)
{
    // A forward has its result or goes on waiting, so aLast matters just to the other kind.
    if (auto* forward = dynamic_cast<TqelWSForwardLater*>(&aLater)) {
        auto result = forward->TakeResult();
        if (!result)
            return false;
        TakeForwardResult(aConnection, forward->Request(), std::move(*result), aResponse);
        return true;
    }
    TqelHTTPResponse answer;
    if (!aLater.TryAnswer(answer, aLast))
        return false;
    TakeAnswer(aConnection, answer, aResponse);
    return true;
}

} // namespace qel
