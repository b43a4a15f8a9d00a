#include "tovel/tools/launch.h"

#include "tovel/tools/child_process.h"

namespace tovel::tools {

std::optional<LaunchEntry> launch_entry(std::string_view name) {
  // Substance Painter on Linux is a program like the others; there is no
  // system tool that starts an application by its display name.
  if (name == "maya" || name == "blender" || name == "houdini") return LaunchEntry{std::string(name), {}};
  if (name == "painter") return LaunchEntry{"painter", {}};
  return std::nullopt;
}

std::expected<void, ApiError> launch_program(const LaunchEntry& entry) {
  auto child = spawn_child(entry.program, entry.args, SpawnOptions{});
  if (!child) return std::unexpected(ApiError{ApiErrorCode::Io, "launch '" + entry.program + "': " + child.error(), false});
  reap_in_background(child->pid);
  return {};
}

}  // namespace tovel::tools
