/*
 * Drives RequestReader with hand-set times, so waits and deadlines are checked without sleeping.
 * Feed adds each piece of text to one input buffer, calls Take with a moment counted from kStart,
 * and keeps the last Step. That Step tells how far the request has come and, while more is needed,
 * until when to wait. The pipelining case calls Take itself, because it has to fetch the finished
 * request between two calls.
 */
#include "platform/http/RequestReader.h"

#include "platform/http/RequestHead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qel::platform::http;
using namespace std::chrono_literals;
using State = RequestReader::State;

namespace {

const RequestReader::Clock::time_point kStart{1h};

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Feeds each piece at its moment; returns the last step and what is left of the input.
struct Fed {
    RequestReader::Step Last;
    std::size_t ContinuesTold = 0;
    std::string Left;
};
Fed Feed(RequestReader& reader, const std::vector<std::pair<std::chrono::milliseconds, std::string>>& pieces)
{
    Fed fed;
    std::vector<std::uint8_t> input;
    for (const auto& [at, text] : pieces) {
        // New text goes behind whatever the last Take left, so unread bytes are offered again
        // together with it.
        input.insert(input.end(), text.begin(), text.end());
        fed.Last = reader.Take(input, kStart + at);
        // A count rather than a flag, so that telling the client twice would show.
        fed.ContinuesTold += fed.Last.SendContinue ? 1 : 0;
    }
    fed.Left.assign(input.begin(), input.end());
    return fed;
}

} // namespace

TEST(HttpRequestReader, StatesAndWaitsAsPiecesArrive)
{
    const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n";
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestWait);
    const auto headWait = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestHeadDeadline);
    struct Case {
        const char* Name;
        std::vector<std::pair<std::chrono::milliseconds, std::string>> Pieces;
        State What;
        std::chrono::milliseconds Until; // of a NeedMore, from the start
    };
    // Both limits are inclusive: a Take at exactly the wait or the head deadline already ends the
    // request. The head deadline is fixed by the first byte (at 5ms it gives 5ms + headWait) and
    // later bytes don't move it. A body's wait restarts with new bytes: "cd" at wait - 1ms leaves
    // four of six bytes read and gives (wait - 1ms) + wait.
    const Case cases[] = {
        {"whole at once", {{0ms, head + "abcdef"}}, State::Complete, {}},
        {"nothing yet", {{0ms, ""}}, State::NeedMore, wait},
        {"nothing for the whole wait", {{0ms, ""}, {wait, ""}}, State::WentQuiet, {}},
        {"a head under way waits for its deadline", {{0ms, ""}, {5ms, "POST /up HT"}}, State::NeedMore, 5ms + headWait},
        {"a head trickling past its deadline", {{0ms, "POST /up HT"}, {headWait - 1ms, "TP/1.1\r\n"}, {headWait, "H"}},
         State::TimedOut, {}},
        {"a body that keeps coming keeps the wait moving", {{0ms, head + "ab"}, {wait - 1ms, "cd"}}, State::NeedMore,
         2 * wait - 1ms},
        {"a body that stops", {{0ms, head + "ab"}, {wait, ""}}, State::WentQuiet, {}},
        {"a body in pieces", {{0ms, head}, {1s, "abc"}, {2s, "def"}}, State::Complete, {}},
        {"not HTTP", {{0ms, "GET / HTTP/9.9\r\n\r\n"}}, State::Failed, {}},
        {"too large for memory", {{0ms, "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"}}, State::Failed, {}},
    };
    for (const auto& c : cases) {
        RequestReader reader{ParserOptions{}};
        const auto fed = Feed(reader, c.Pieces);
        EXPECT_EQ(fed.Last.What, c.What) << c.Name;
        if (c.What == State::NeedMore) {
            EXPECT_EQ(fed.Last.Until, kStart + c.Until) << c.Name;
        }
    }
}

TEST(HttpRequestReader, FailureTellsTheAnswerAndPipelinedRequestsStartTheirOwnWait)
{
    RequestReader bad{ParserOptions{}};
    EXPECT_EQ(Feed(bad, {{0ms, "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"}}).Last.What, State::Failed);
    // The announced length alone is enough to fail; no body byte has been sent.
    EXPECT_EQ(bad.ErrorStatus(), 413);
    EXPECT_EQ(bad.ErrorText(), std::string(kBodyTooLargeText) + " (99999999999 bytes announced, limit 16777216)");

    RequestReader reader{ParserOptions{}};
    // One buffer holds a whole request and the first nine characters of the next, as a pipelining
    // client may send them.
    std::vector<std::uint8_t> input = Bytes("GET /a HTTP/1.1\r\n\r\nGET /b HT");
    ASSERT_EQ(reader.Take(input, kStart).What, State::Complete);
    EXPECT_EQ(reader.TakeRequest().Document, "/a");
    // The next head began with the first: its deadline runs from when it is first looked at.
    const auto later = kStart + 20s;
    const auto step = reader.Take(input, later);
    EXPECT_EQ(step.What, State::NeedMore);
    EXPECT_EQ(step.Until, later + kRequestHeadDeadline);
    input.insert(input.end(), {'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'});
    ASSERT_EQ(reader.Take(input, later + 1s).What, State::Complete);
    EXPECT_EQ(reader.TakeRequest().Document, "/b");
    EXPECT_TRUE(input.empty());
}

TEST(HttpRequestReader, ContinueIsToldOnceToAnHttp11RequestThatExpectsIt)
{
    struct Case {
        std::string Head;
        std::size_t Told;
    };
    // The chunked case has no length, yet it expects a body and so must be told as well.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", 1},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", 0},
        {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", 1},
    };
    for (const auto& c : cases) {
        RequestReader reader{ParserOptions{}};
        // The empty second piece checks that the telling isn't repeated. "ab" leaves each case
        // unfinished: it is two of four bytes, or for the chunked body a size line without its
        // end.
        const auto fed = Feed(reader, {{0ms, c.Head}, {1ms, ""}, {2ms, "ab"}});
        EXPECT_EQ(fed.ContinuesTold, c.Told) << c.Head;
        EXPECT_EQ(fed.Last.What, State::NeedMore) << c.Head;
    }
    // One whose body came with its head is complete, and told nothing.
    RequestReader whole{ParserOptions{}};
    const auto fed = Feed(whole, {{0ms, std::string(cases[0].Head) + "abcd"}});
    EXPECT_EQ(fed.Last.What, State::Complete);
    EXPECT_EQ(fed.ContinuesTold, 0u);
}
