#pragma once
// One HTTP/1.1 request at a time from a connection's input, with the waits a request is held
// to: its head must end within kRequestHeadDeadline of its first byte, and a connection that
// sends nothing (before a request, or in the middle of a body) for kRequestWait is given up.
// Sans-I/O: whoever owns the socket, a thread or a loop, feeds it and waits until Step::Until.
#include "platform/http/RequestParser.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace qel::platform::http {

// The interim answer to a request that asked to be told before it sends its body.
inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

class RequestReader {
public:
    using Clock = std::chrono::steady_clock;

    enum class State {
        NeedMore,  // wait for more input until Until
        Complete,  // TakeRequest
        Failed,    // answer ErrorStatus / ErrorText, then close
        TimedOut,  // the head did not end in time: answer 408, then close
        WentQuiet, // nothing came for too long: close without an answer
    };
    struct Step {
        State What = State::NeedMore;
        Clock::time_point Until{};
        // The request expects "100 Continue" before it sends its body: send it now (once).
        bool SendContinue = false;
    };

    explicit RequestReader(ParserOptions options) : FParser(std::move(options)) {}

    // Parses what it can of input (the bytes used are removed from it) and says what now.
    Step Take(std::vector<std::uint8_t>& input, Clock::time_point now);
    // After Complete: the request; the reader then waits for the next one.
    Request TakeRequest();
    int ErrorStatus() const { return FParser.ErrorStatus(); }
    const std::string& ErrorText() const { return FParser.ErrorText(); }
    // The head of the request being read, once it is parsed (also of one that Failed).
    bool HeadDone() const { return FParser.HeaderDone(); }
    const Request& Head() const { return FParser.Current(); }
    std::uint64_t BodyLimit() const { return FParser.BodyLimit(); }

private:
    RequestParser FParser;
    std::optional<Clock::time_point> FHeadDeadline;
    std::optional<Clock::time_point> FHeardAt; // when input was last taken (or waiting began)
    bool FContinueSent = false;
};

} // namespace qel::platform::http
