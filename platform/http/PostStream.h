#pragma once
// Where a request body goes when it should not be kept in memory (uploads streamed to a file).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qel::platform::http {

struct Request;

// Receives a request body piece by piece. An exception from Write or Finish fails the request
// with status 500.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;
    // The whole body has arrived.
    virtual void Finish() {}
};

// Called once the head of a request is parsed (its Body is still empty). Returning a sink
// sends the body there; returning nullptr keeps it in Request::Body.
using PostStreamHook = std::function<std::shared_ptr<BodySink>(const Request& head)>;

} // namespace qel::platform::http
