#pragma once
// A chip's stored folder bindings: "roots.json" in its data folder, one
// object from alias to the folder path exactly as the user chose it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovel/core/api_error.h"

namespace tovel::caps {

struct RootBinding {
  std::string alias;
  std::string path;
};

std::filesystem::path roots_file_path(std::string_view plugin_id);
// Ascending byte order of alias. A missing, unreadable or malformed file
// (anything but an object of texts) reads as no bindings.
std::vector<RootBinding> read_root_bindings(std::string_view plugin_id);
// Sets the alias (keeping the other bindings) and writes the file whole,
// through a temporary sibling so that a crash never leaves half a file.
// The failure is the system's error text.
std::expected<void, std::string> store_root_binding(std::string_view plugin_id, std::string_view alias,
                                                    std::string_view path);

}  // namespace tovel::caps
