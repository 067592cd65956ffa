#pragma once
// The bytes waiting to be sent on one connection: filled by any thread, emptied by the thread
// that serves the connection, with a bound on what may wait.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace qel::platform::net {

class OutgoingQueue {
public:
    using Buffer = std::vector<std::uint8_t>;
    enum class Push { Queued, QueuedFirst, OverBound, Closed };

    // QueuedFirst when the queue held nothing before (the sender then wakes the serving thread).
    // OverBound when waiting bytes plus these would pass the bound; a write into an empty queue
    // is always taken, so one message larger than the bound still goes out.
    Push Add(Buffer&& bytes);
    // Moves queued buffers, oldest first, to the end of out: at most maxBuffers of them.
    void TakeInto(std::deque<Buffer>& out, std::size_t maxBuffers);
    // The serving thread reports bytes the socket took.
    void Sent(std::size_t bytes);
    // Queued and taken bytes not yet sent.
    std::size_t Bytes() const;
    std::size_t MaxBytes() const;
    void SetMaxBytes(std::size_t bytes);
    // Refuses further writes; with dropQueued, also forgets what waits.
    void Close(bool dropQueued);
    bool Closed() const;

private:
    Push Admit(std::size_t size);

    mutable std::mutex FLock;
    std::deque<Buffer> FBuffers;
    std::size_t FBytes = 0;
    std::size_t FMaxBytes = 16 * 1024 * 1024;
    bool FClosed = false;
};

} // namespace qel::platform::net
