#pragma once
// Picking a saved server image: its tag is read from the archive's
// "manifest.json", never from the file's name.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::deploy {

std::vector<std::string> server_image_tags(const Json& manifest);

struct ImageInfo {
  std::string name;
  std::uint64_t size = 0;
  std::string tag;
};
// Reads the file's tag (no dialog, no state change).
std::expected<ImageInfo, ApiError> read_server_image(const std::string& path);

// The dialog, the read, and the new pick in DeployState; null when cancelled.
std::expected<Json, ApiError> pick_server_image(App& app);

}  // namespace tovel::deploy
