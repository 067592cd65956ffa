#include "platform/core/TimeStamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qel::platform::core {

std::string LocalTimeStamp(const char* format, const char* millisecondsPrefix)
{
    return LocalTimeStamp(std::chrono::system_clock::now(), format, millisecondsPrefix);
}

std::string LocalTimeStamp(std::chrono::system_clock::time_point now, const char* format, const char* millisecondsPrefix)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    std::string out(text, n);
    if (millisecondsPrefix) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(ms));
        out += millisecondsPrefix;
        out += digits;
    }
    return out;
}

} // namespace qel::platform::core
