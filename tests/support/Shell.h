#pragma once
// Runs an external client (curl, openssl) and returns what it printed.
#include <string>

namespace qel::test {

std::string ShellOutput(const std::string& command);

} // namespace qel::test
