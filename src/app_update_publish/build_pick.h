#pragma once
// Picking signed builds of the application for publishing to the team
// server: the dialog, the signature beside the build, and the bytes later.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "handler.h"

namespace tovel {

// Target ("windows-x86_64", "darwin-aarch64", ...) -> the path picked for it.
struct PickedBuilds {
  std::mutex mu;
  std::map<std::string, std::string> paths;
};

// The first blank/"_"/"-" separated token of three non-empty digit runs
// joined by ".".
std::optional<std::string> version_from_file_name(std::string_view name);

// app_update_pick_build and app_update_read_build.
void register_app_update_publish_commands(CommandTable& t);

}  // namespace tovel
