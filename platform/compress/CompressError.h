#pragma once
// A zlib stream that could not be set up or driven; the text is zlib's.
#include <stdexcept>
#include <string>

namespace qel::platform::compress {

class CompressError : public std::runtime_error {
public:
    explicit CompressError(const std::string& aMessage) : std::runtime_error(aMessage) {}
};

} // namespace qel::platform::compress
