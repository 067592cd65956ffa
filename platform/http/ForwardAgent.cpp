/*
 * Runs many libcurl transfers on one thread that owns the running list. Start and Cancel only
 * leave jobs and ids under the lock and wake that thread. Each round of Run takes those in, drives
 * the transfers, reports finished ones and sleeps in poll. Jobs leave the running list through
 * End, which detaches the handle, lowers the count and calls the callback if there is a result.
 */
#include "platform/http/ForwardAgent.h"

#include "platform/http/ForwardTransfer.h"

#include <algorithm>
#include <stdexcept>

namespace qel::platform::http {

namespace {

CURLM* Multi(void* handle)
{
    return static_cast<CURLM*>(handle);
}

// The longest wait with nothing happening; libcurl waits less when a transfer's time-out is due.
constexpr int kPollMs = 60000;

// A done that throws does not end the agent's thread.
void Tell(const ForwardAgent::Done& done, ForwardResult result)
{
    if (!done)
        return;
    try {
        done(std::move(result));
    } catch (...) {
    }
}

} // namespace

ForwardAgent::ForwardAgent(std::size_t maxTransfers) : FMax(maxTransfers)
{
    EnsureCurlReady();
    FMulti = curl_multi_init();
    if (!FMulti)
        throw std::runtime_error("libcurl gave no multi handle");
    FThread = std::thread([this] { Run(); });
}

ForwardAgent::~ForwardAgent()
{
    {
        std::lock_guard l(FLock);
        FStopping = true;
    }
    curl_multi_wakeup(Multi(FMulti));
    // The thread uses the multi handle until it ends, so the join must come before the cleanup.
    FThread.join();
    curl_multi_cleanup(Multi(FMulti));
}

std::uint64_t ForwardAgent::Start(Request request, const std::string& url, const ForwardOptions& options, Done done)
{
    auto transfer = std::make_unique<ForwardTransfer>(std::move(request), url, options);
    std::uint64_t id = 0;
    std::string_view refused;
    {
        std::lock_guard l(FLock);
        // FCount covers queued and running jobs alike: with FMax 2, a third Start is refused with
        // a 503 while two are unfinished.
        if (FStopping)
            refused = kForwardStoppedText;
        else if (FCount.load() >= FMax)
            refused = kForwardBusyText;
        else {
            // Counting starts at 1, which leaves 0 free to mean refused.
            id = ++FNextId;
            FIncoming.push_back(Job{id, std::move(transfer), std::move(done)});
            ++FCount;
        }
    }
    // The callback runs here on the caller's thread, after the lock is released, so it may call
    // back into the agent.
    if (id == 0) {
        done(ForwardFailure(503, std::string(refused)));
        return 0;
    }
    curl_multi_wakeup(Multi(FMulti));
    return id;
}

void ForwardAgent::Cancel(std::uint64_t id)
{
    if (id == 0)
        return;
    {
        std::lock_guard l(FLock);
        FCancelled.push_back(id);
    }
    curl_multi_wakeup(Multi(FMulti));
}

void ForwardAgent::Run()
{
    while (TakeRequests()) {
        int running = 0;
        curl_multi_perform(Multi(FMulti), &running);
        FinishDone();
        // A wakeup sent just before this call still ends it, so a job queued since TakeRequests
        // does not wait out the full poll time.
        curl_multi_poll(Multi(FMulti), nullptr, 0, kPollMs, nullptr);
    }
    const ForwardResult stopped = ForwardFailure(503, std::string(kForwardStoppedText));
    while (!FRunning.empty()) {
        // End moves from the result it is given, so each job needs its own copy.
        ForwardResult result = stopped;
        End(FRunning.begin(), &result);
    }
    std::vector<Job> incoming;
    {
        std::lock_guard l(FLock);
        incoming.swap(FIncoming);
    }
    for (auto& job : incoming) {
        --FCount;
        Tell(job.OnDone, ForwardResult(stopped));
    }
}

bool ForwardAgent::TakeRequests()
{
    std::vector<Job> incoming;
    std::vector<std::uint64_t> cancelled;
    bool stopping = false;
    {
        std::lock_guard l(FLock);
        incoming.swap(FIncoming);
        cancelled.swap(FCancelled);
        stopping = FStopping;
    }
    // Jobs go in before cancellations are looked up, so a Start and Cancel that arrive in the same
    // round still match. An id that has already finished finds nothing and is ignored.
    for (auto& job : incoming) {
        FRunning.push_back(std::move(job));
        CURL* easy = FRunning.back().Transfer->Handle();
        if (!easy || curl_multi_add_handle(Multi(FMulti), easy) != CURLM_OK) {
            ForwardResult failed = FRunning.back().Transfer->Finish(CURLE_FAILED_INIT);
            End(FRunning.end() - 1, &failed);
        }
    }
    for (const auto id : cancelled) {
        const auto job = std::find_if(FRunning.begin(), FRunning.end(), [id](const Job& j) { return j.Id == id; });
        if (job != FRunning.end())
            End(job, nullptr);
    }
    return !stopping;
}

void ForwardAgent::FinishDone()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(Multi(FMulti), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL* easy = message->easy_handle;
        // Copied now because removing the handle in End invalidates the message.
        const CURLcode rc = message->data.result;
        const auto job = std::find_if(FRunning.begin(), FRunning.end(),
                                      [easy](const Job& j) { return j.Transfer->Handle() == easy; });
        if (job == FRunning.end())
            continue;
        ForwardResult result = job->Transfer->Finish(rc);
        End(job, &result);
    }
}

void ForwardAgent::End(std::vector<Job>::iterator job, ForwardResult* result)
{
    if (CURL* easy = job->Transfer->Handle())
        curl_multi_remove_handle(Multi(FMulti), easy); // harmless when it was never added
    // The callback is taken out and the job erased before it is told, so a Start made inside the
    // callback can use the freed place. A null result, as for a cancelled job, drops the callback
    // uncalled.
    Done done = std::move(job->OnDone);
    FRunning.erase(job);
    --FCount;
    if (result)
        Tell(done, std::move(*result));
}

} // namespace qel::platform::http
