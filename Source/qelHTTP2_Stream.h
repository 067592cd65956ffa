#pragma once
// One HTTP/2 stream of a server connection: its state (RFC 7540 section 5.1), the request as it
// arrives, the send window and the response body still to go out.
#include "qelHTTP2_HPACK_Table.h"
#include "qelHTTP2_ResponseBody.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::platform::http {
class BodySink;
}

namespace qel {

enum Th2StreamState : std::uint8_t {
    h2ssIdle, h2ssReservedLocal, h2ssReservedRemote, h2ssOpen, h2ssHalfClosedLocal, h2ssHalfClosedRemote, h2ssClosed
};

struct TqelHTTP2_StreamResponse {
    std::uint32_t StreamIdentifier = 0;
    Th2StreamState StreamState = h2ssIdle;
    std::uint32_t StreamIdentifierRequest = 0; // for a pushed stream, the client stream that announced it
    TqelHTTP2HeaderList Headers;               // the request's header list
    std::vector<std::uint8_t> Body;            // the request body, unless a post stream takes it
    std::shared_ptr<platform::http::BodySink> PostStream;
    std::int64_t BodyLength = 0;   // request body octets received
    std::uint64_t BodyLimit = 0;   // the most Body may hold
    std::uint64_t HeldBody = 0;    // octets of Body counted against the connection until the stream closes
    std::int64_t SendWindow = 0;   // the peer's grant for DATA on this stream
    std::int64_t RecvWindow = 0;   // what the peer may still send on this stream
    std::int64_t RecvUnacked = 0;  // octets taken since the last WINDOW_UPDATE for the stream
    bool RequestDispatched = false; // handed to the server
    bool ResponseStarted = false;   // HEADERS sent
    std::unique_ptr<TqelHTTP2_ResponseBody> Pending; // body octets still to send, after HEADERS

    bool RemoteClosed() const { return StreamState == h2ssHalfClosedRemote || StreamState == h2ssClosed; }
    bool LocalClosed() const { return StreamState == h2ssHalfClosedLocal || StreamState == h2ssClosed; }
    // Counts against the concurrency bound: opened by the peer and not yet answered in full.
    bool Active() const
    {
        return StreamState == h2ssOpen || StreamState == h2ssHalfClosedRemote || StreamState == h2ssHalfClosedLocal;
    }
};

} // namespace qel
