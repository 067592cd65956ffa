#include "platform/net/OutgoingQueue.h"

namespace qel::platform::net {

OutgoingQueue::Push OutgoingQueue::Admit(std::size_t size)
{
    if (FClosed)
        return Push::Closed;
    if (FBytes > 0 && FBytes + size > FMaxBytes)
        return Push::OverBound;
    return FBytes == 0 ? Push::QueuedFirst : Push::Queued;
}

OutgoingQueue::Push OutgoingQueue::Add(Buffer&& bytes)
{
    std::lock_guard l(FLock);
    const Push result = Admit(bytes.size());
    if (result == Push::Queued || result == Push::QueuedFirst) {
        FBytes += bytes.size();
        FBuffers.push_back(std::move(bytes));
    }
    return result;
}

void OutgoingQueue::TakeInto(std::deque<Buffer>& out, std::size_t maxBuffers)
{
    std::lock_guard l(FLock);
    while (!FBuffers.empty() && maxBuffers-- > 0) {
        out.push_back(std::move(FBuffers.front()));
        FBuffers.pop_front();
    }
}

void OutgoingQueue::Sent(std::size_t bytes)
{
    std::lock_guard l(FLock);
    FBytes = bytes > FBytes ? 0 : FBytes - bytes;
}

std::size_t OutgoingQueue::Bytes() const
{
    std::lock_guard l(FLock);
    return FBytes;
}

std::size_t OutgoingQueue::MaxBytes() const
{
    std::lock_guard l(FLock);
    return FMaxBytes;
}

void OutgoingQueue::SetMaxBytes(std::size_t bytes)
{
    std::lock_guard l(FLock);
    FMaxBytes = bytes;
}

void OutgoingQueue::Close(bool dropQueued)
{
    std::deque<Buffer> dropped;
    std::lock_guard l(FLock);
    FClosed = true;
    if (dropQueued) {
        dropped.swap(FBuffers);
        FBytes = 0;
    }
}

bool OutgoingQueue::Closed() const
{
    std::lock_guard l(FLock);
    return FClosed;
}

} // namespace qel::platform::net
