#pragma once
#include <string>

namespace qel::platform::core {

// A fresh random (version 4) GUID as 32 upper-case hexadecimal digits, without braces or hyphens.
std::string NewGuidText();

} // namespace qel::platform::core
