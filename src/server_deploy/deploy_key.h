#pragma once
// The application's own ssh key pair and known-hosts file in the deploy
// folder; the administrator's personal ssh set-up is never used.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "tovel/core/api_error.h"

namespace tovel::deploy {

std::filesystem::path deploy_key_path();
std::filesystem::path known_hosts_path();

// The public half, trimmed; none when it cannot be read as UTF-8.
std::optional<std::string> read_public_key();

// "chmod 600 {path}: {error}" on failure.
std::expected<void, std::string> chmod_600(const std::filesystem::path& p);

// "tovel-server-update@{COMPUTERNAME or HOSTNAME}".
std::string deploy_key_comment();

// The existing public key, or a new key pair made by ssh-keygen (no pass
// phrase: the runs are unattended; the private half is 0600 in a 0700 folder).
std::expected<std::string, ApiError> create_deploy_key();

// The name known_hosts keeps a host under: the host, or "[host]:port".
std::string known_host_name(const std::string& host, unsigned port);
std::expected<void, ApiError> forget_known_host(const std::string& host, unsigned port);

}  // namespace tovel::deploy
