#pragma once
// The saved deploy targets: hosts that run the team server as a container,
// kept in "server-deploy/targets.json" under the data directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::deploy {

struct DeployTarget {
  std::string id;
  std::string label;
  std::string sshHost;
  std::uint16_t sshPort = 22;
  std::string sshUser;
  std::string serverUrl;
  std::string projectDir;
  friend bool operator==(const DeployTarget&, const DeployTarget&) = default;
};

std::filesystem::path server_deploy_dir();
std::filesystem::path targets_path();
// Creates the deploy folder (and its parents); it holds the private key, so
// only its owner may list or enter it.
std::expected<void, std::error_code> ensure_deploy_dir();

// All seven keys required, others ignored; the port an integer 0-65535.
std::expected<DeployTarget, std::string> read_deploy_target(const Json& v);
Json deploy_target_json(const DeployTarget& t);

// 1-253 bytes, no leading "-", only ASCII letters, digits, ".", "_", "-"
// (and ":" when allowed).
bool is_safe_ssh_field(std::string_view s, bool allow_colon);
bool is_safe_project_dir(std::string_view s);
bool is_safe_server_url(std::string_view s);

// Trims the texts as a save does.
DeployTarget normalize_target(DeployTarget t);
// The first failed save rule, as the administrator reads it.
std::optional<ApiError> check_target(const DeployTarget& t);

// The stored list; never fails. A stored target that breaks a save rule
// (an edited file could smuggle an ssh option in) is left out.
std::vector<DeployTarget> load_targets();
std::expected<void, ApiError> save_targets(const std::vector<DeployTarget>& list);

}  // namespace tovel::deploy
