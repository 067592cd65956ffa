#pragma once
// Forwarded exchanges run by one thread of their own (libcurl multi): a forward waiting for its
// target holds no thread of the server.
#include "platform/http/ForwardClient.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string_view>
#include <vector>

namespace qel::platform::http {

class ForwardTransfer;

inline constexpr std::string_view kForwardBusyText = "too many forwards at once";
inline constexpr std::string_view kForwardStoppedText = "the server stopped";

class ForwardAgent {
public:
    using Done = std::function<void(ForwardResult)>;

    explicit ForwardAgent(std::size_t maxTransfers = 1024);
    // Exchanges still running end with an error given to their done.
    ~ForwardAgent();
    ForwardAgent(const ForwardAgent&) = delete;
    ForwardAgent& operator=(const ForwardAgent&) = delete;

    // Any thread, never waits: starts the exchange ForwardRequest would make. `done` runs once
    // with its result, on the agent's thread; at once on the calling thread, with a 503 error,
    // when maxTransfers are under way. Returns an id for Cancel.
    std::uint64_t Start(Request request, const std::string& url, const ForwardOptions& options, Done done);
    // Any thread, never waits: the exchange ends without its done being called (unless it has
    // been already).
    void Cancel(std::uint64_t id);
    // Exchanges started and not yet done or cancelled.
    std::size_t Running() const { return FCount.load(); }

private:
    struct Job {
        std::uint64_t Id = 0;
        std::unique_ptr<ForwardTransfer> Transfer;
        Done OnDone;
    };
    void Run();
    // Agent's thread: takes new jobs and cancels; false once stopping.
    bool TakeRequests();
    void FinishDone();
    // Agent's thread: the job leaves; its done is told `result` unless null (a cancel).
    void End(std::vector<Job>::iterator job, ForwardResult* result);

    const std::size_t FMax;
    void* FMulti = nullptr; // CURLM
    std::atomic<std::size_t> FCount{0};
    std::mutex FLock;
    std::uint64_t FNextId = 0;
    std::vector<Job> FIncoming;
    std::vector<std::uint64_t> FCancelled;
    bool FStopping = false;
    std::vector<Job> FRunning; // agent's thread only
    std::thread FThread;
};

} // namespace qel::platform::http
