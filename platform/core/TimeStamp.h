#pragma once
#include <chrono>
#include <string>

namespace qel::platform::core {

// The local time now in a strftime format; with millisecondsPrefix, followed by that text and
// three digits of milliseconds ("%Y%m%d%H%M%S" with "" gives yyyymmddhhnnsszzz).
std::string LocalTimeStamp(const char* format, const char* millisecondsPrefix = nullptr);
// The same for another moment.
std::string LocalTimeStamp(std::chrono::system_clock::time_point at, const char* format,
                           const char* millisecondsPrefix = nullptr);

} // namespace qel::platform::core
