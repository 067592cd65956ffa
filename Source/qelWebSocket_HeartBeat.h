#pragma once
// The rule that tells whether a connection's peer stopped answering pings.
#include "qelWebSocket_Types.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qel {

using TqelDateTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kHeartBeatTimeoutExceeded = "HeartBeat Timeout exceeded.";

enum class THeartBeatVerdict : std::uint8_t {
    Answering, // the peer answers: its unanswered series starts again
    Waiting,   // pings are unanswered, but not for long enough yet
    TimedOut,  // the connection is to be closed
};

struct THeartBeatTimes {
    TqelDateTime LastPing{};
    TqelDateTime FirstPing{}; // first ping of the unanswered series; zero when none
    TqelDateTime LastPong{};
};

// All times in whole seconds, differences taken without sign; aTimeout and aInterval are
// HeartBeat.Timeout and HeartBeat.Interval in seconds.
THeartBeatVerdict CheckHeartBeat(const THeartBeatTimes& aTimes, TqelDateTime aNow, std::int32_t aInterval,
                                 std::int32_t aTimeout);

// Transports whose peers answer pings and so are closed when they stop. Hixie-76 has no pong,
// so its connections would be closed however alive they are: they are left out.
constexpr bool HeartBeatChecksTransport(TwsTransport aTransport)
{
    return aTransport == trpRFC6455 || aTransport == trpFlash || aTransport == trpRFC8441;
}

} // namespace qel
