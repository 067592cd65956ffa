#pragma once
// Feeds a sans-I/O reader a wire cut into chunks, describing every item it completes.
#include "FrameTestSupport.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace qel::test {

// Result is the reader's result record; aNone and aError its "nothing yet" and "failed" events.
// Stops at an error.
template <class Result, class Reader, class Event, class Describe>
std::vector<std::string> ReadInChunks(Reader& aReader, const Bytes& aWire, const std::vector<std::size_t>& aCuts,
                                      Event aNone, Event aError, Describe aDescribe)
{
    std::vector<std::string> seen;
    std::size_t from = 0;
    std::vector<std::size_t> ends = aCuts;
    ends.push_back(aWire.size());
    for (std::size_t end : ends) {
        std::span<const std::uint8_t> chunk(aWire.data() + from, end - from);
        from = end;
        while (!chunk.empty()) {
            Result r;
            const std::size_t used = aReader.Put(chunk, r);
            EXPECT_LE(used, chunk.size());
            chunk = chunk.subspan(used);
            if (r.Event != aNone)
                seen.push_back(aDescribe(r));
            else
                EXPECT_TRUE(chunk.empty()) << "took less than given without completing anything";
            if (r.Event == aError)
                return seen;
        }
    }
    return seen;
}

} // namespace qel::test
