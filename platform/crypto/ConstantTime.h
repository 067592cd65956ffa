#pragma once
// Comparison of secrets whose time does not depend on where they differ (libcrypto).
#include <string_view>

namespace qel::platform::crypto {

// Equal length and equal bytes; only the lengths leak through timing.
bool EqualConstantTime(std::string_view a, std::string_view b);

} // namespace qel::platform::crypto
