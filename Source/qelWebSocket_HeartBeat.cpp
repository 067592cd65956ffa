#include "qelWebSocket_HeartBeat.h"

namespace qel {

namespace {
std::int64_t SecondsBetween(TqelDateTime aFrom, TqelDateTime aTo)
{
    const auto a = std::chrono::duration_cast<std::chrono::seconds>(aFrom.time_since_epoch()).count();
    const auto b = std::chrono::duration_cast<std::chrono::seconds>(aTo.time_since_epoch()).count();
    return a > b ? a - b : b - a;
}
} // namespace

THeartBeatVerdict CheckHeartBeat(const THeartBeatTimes& aTimes, TqelDateTime aNow, std::int32_t aInterval,
                                 std::int32_t aTimeout)
{
    // A pong after the last ping (also one the peer sent unasked) answers it.
    if (aTimes.LastPong >= aTimes.LastPing || SecondsBetween(aTimes.LastPing, aTimes.LastPong) < aTimeout)
        return THeartBeatVerdict::Answering;
    // Pings rarer than the time-out: the last one alone must have been answered in time.
    if (aInterval >= aTimeout && SecondsBetween(aTimes.LastPing, aNow) >= aTimeout)
        return THeartBeatVerdict::TimedOut;
    // Several pings per time-out: the whole unanswered series counts.
    if (aTimeout >= aInterval && aTimes.FirstPing != TqelDateTime{} &&
        SecondsBetween(aTimes.FirstPing, aNow) >= aTimeout)
        return THeartBeatVerdict::TimedOut;
    return THeartBeatVerdict::Waiting;
}

} // namespace qel
