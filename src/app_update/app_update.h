#pragma once
// The application's own updates: a signed release feed in the cloud's
// storage, checked and downloaded on request.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler.h"

namespace tovel {

struct PendingEntry {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // verified archive, once downloaded
};

// The release the last check found; memory only.
struct PendingUpdate {
  std::mutex mu;
  std::optional<PendingEntry> entry;
};

// What tests put in place of the system's trust: their own CA and their own
// update key. Registered with App::manage; programs never register it.
struct UpdaterTestSeam {
  std::string ca_file;
  std::string public_key;  // Base64 of a minisign public-key file
  std::string program;  // the running program's path, which an install replaces
};

// "x86_64", "aarch64", ... of this machine.
std::string update_arch();
// The feed address under a cloud base address.
std::string update_feed_url(std::string_view cloud_base);
// Semantic-version order: <0, 0, >0; none when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Whether a build's file name (as a signature's trusted comment names it,
// e.g. "Tovel_1.4.0_x86_64.tar.gz") carries `version`: the version's text
// after the start or one of " _-" (with an optional "v"), and before the end,
// " ", "_", or a "." that no digit follows.
bool file_name_names_version(std::string_view name, std::string_view version);

// app_update_check, app_update_download and app_update_install_restart.
void register_app_update_commands(CommandTable& t);

}  // namespace tovel
