#pragma once
// How a deploy target becomes an ssh run: the exact argument list, the
// collection of its output, and the texts its failures become.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/api_error.h"

namespace tovel::deploy {

struct DeployConnection {
  std::string host;
  std::string user;
  std::filesystem::path key_path;
  std::filesystem::path known_hosts_path;
  std::uint16_t port = 22;
};

struct SshOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;  // none: ended by a signal
};

// A finished child process started without a shell.
struct ProgramOutput {
  std::string stdout_text;  // raw bytes
  std::string stderr_text;
  std::optional<int> exit_code;
};
// Runs a program from PATH with stdin on the null device, collecting both
// streams whole; the error is the system's text for a failed start.
std::expected<ProgramOutput, std::string> run_program(const std::string& program,
                                                      const std::vector<std::string>& args);

// ssh expands "%" tokens in key and known-hosts paths; "%%" is a literal "%".
std::string ssh_path_text(const std::filesystem::path& p);

// The arguments after "ssh", in their fixed order.
std::vector<std::string> ssh_args(const DeployConnection& c, std::string_view script);

std::expected<SshOutput, ApiError> run_ssh(const DeployConnection& c, std::string_view script);
ApiError ssh_failure_error(std::string_view label, const SshOutput& out);

// "'" -> "'\''", wrapped in single quotes.
std::string shell_quote(std::string_view s);

// The value of the first "key=..." line, trimmed; empty counts as none.
std::optional<std::string> output_value(std::string_view stdout_text, std::string_view key);

// Image tag rule: 1-128 bytes of ASCII letters, digits, "_", ".", "-", not
// beginning with "." or "-".
bool is_safe_name(std::string_view s);

}  // namespace tovel::deploy
