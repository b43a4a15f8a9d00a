#pragma once
// The DCC applications a chip may start: the chip names one, the table says
// what runs, so a chip never chooses a program of its own.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/api_error.h"

namespace tovel::tools {

struct LaunchEntry {
  std::string program;  // found on the search path
  std::vector<std::string> args;
};

// Exact (lower-case) names only.
std::optional<LaunchEntry> launch_entry(std::string_view name);

// Starts the program with the application's stdio, folder and environment
// and does not wait for it; the process is reaped whenever it ends.
// io "launch '{}': {}" when it cannot start.
std::expected<void, ApiError> launch_program(const LaunchEntry& entry);

}  // namespace tovel::tools
