#include "platform/core/TimeStamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace qel::platform::core;
using namespace std::chrono_literals;

TEST(TimeStamp, AMomentInLocalTimeWithItsMilliseconds)
{
    const char* zone = std::getenv("TZ");
    const std::optional<std::string> before = zone ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2026-12-16 20:15:42.007 UTC
    const std::chrono::system_clock::time_point at{std::chrono::seconds(1797452142) + 7ms};
    EXPECT_EQ(LocalTimeStamp(at, "%Y%m%d%H%M%S", ""), "20261216201542007");
    EXPECT_EQ(LocalTimeStamp(at + 1ms, "%Y%m%d%H%M%S", ""), "20261216201542008");
    EXPECT_EQ(LocalTimeStamp(at + 993ms, "%H:%M:%S", "."), "20:15:43.000");
    EXPECT_EQ(LocalTimeStamp(at, "%Y-%m-%d"), "2026-12-16");
    if (before)
        ::setenv("TZ", before->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
