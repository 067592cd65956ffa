/*
 * Feeds received bytes to the request parser and holds the connection to its time limits. Take is
 * called with the input and the current time and says whether to wait, and until when; TakeRequest
 * hands over the request and clears the timers for the next one.
 */
#include "platform/http/RequestReader.h"

#include "platform/http/RequestHead.h"

#include <algorithm>

namespace qel::platform::http {

RequestReader::Step RequestReader::Take(std::vector<std::uint8_t>& input, Clock::time_point now)
{
    ParseStatus status = ParseStatus::NeedMore;
    const std::size_t used = FParser.Put(input, status);
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
    if (status == ParseStatus::Complete)
        return {State::Complete};
    if (status == ParseStatus::Error)
        return {State::Failed};
    if (used > 0 || !FHeardAt)
        FHeardAt = now;
    // Set once per request, so later bytes do not extend it.
    if (!FParser.HeaderDone() && !input.empty() && !FHeadDeadline)
        FHeadDeadline = now + kRequestHeadDeadline;
    if (FHeadDeadline && !FParser.HeaderDone()) {
        // A head under way ends in time or is answered 408, however slowly it trickles in.
        if (now >= *FHeadDeadline)
            return {State::TimedOut};
        return {State::NeedMore, std::min(*FHeadDeadline, *FHeardAt + kRequestWait)};
    }
    const auto quietUntil = *FHeardAt + kRequestWait;
    if (now >= quietUntil)
        return {State::WentQuiet};
    Step step{State::NeedMore, quietUntil};
    const Request& head = FParser.Current();
    // A body that arrived whole has already returned Complete, so no interim answer is sent for
    // it; HTTP/1.0 clients get none either.
    if (FParser.HeaderDone() && head.ExpectContinue && !FContinueSent &&
        (head.VersionMajor > 1 || (head.VersionMajor == 1 && head.VersionMinor >= 1))) {
        FContinueSent = true;
        step.SendContinue = true;
    }
    return step;
}

Request RequestReader::TakeRequest()
{
    FHeadDeadline.reset();
    FHeardAt.reset();
    FContinueSent = false;
    return FParser.Take();
}

} // namespace qel::platform::http
