#pragma once
// Starts a named program with one argument, detached from this process.
#include <string>
#include <vector>

namespace qel::platform::shell {

// Searches PATH for an executable with the given bare name (or takes a path as it is).
// Returns the full path, or an empty string when there is none.
std::string FindProgram(const std::string& name);

// Starts the program with the single argument; returns false when it could not be started.
bool StartProgram(const std::string& path, const std::string& argument);

// Starts the first of the candidate names that exists. Returns the name started, or empty.
std::string StartFirstAvailable(const std::vector<std::string>& candidates, const std::string& argument);

} // namespace qel::platform::shell
