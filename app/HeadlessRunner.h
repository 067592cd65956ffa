#pragma once
#include "CommandLine.h"

namespace vantorel {

// Runs the server without a window until SIGINT or SIGTERM; returns the exit code.
int RunHeadless(const CommandLine& options);

} // namespace vantorel
