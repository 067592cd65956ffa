#pragma once
// A private key that other local users may read is not private: the program says so at start.
#include <filesystem>
#include <string>

namespace vantorel {

// The warning line for a key file that grants group or others any access (mode & 077); empty
// when it grants none, or is no regular file or cannot be looked at (loading it will say why).
std::string KeyFileWarning(const std::filesystem::path& aKeyFile);

} // namespace vantorel
