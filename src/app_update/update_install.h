#pragma once
// Installing a verified update archive (gzip-compressed tar of the installed
// tree's content): macOS metadata and "./" entries cleaned out, unpacked
// beside the installed tree and swapped in by rename.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovel {

// A normal component of at least two characters beginning with "._".
bool has_apple_double_component(const std::string& path);
// The path without its "." components.
std::string strip_current_dir(const std::string& path);

struct CleanedArchive {
  std::vector<std::uint8_t> bytes;
  std::size_t skipped = 0;
  std::size_t kept = 0;
};
// None when nothing needs cleaning; else the rebuilt archive. Errors are the
// command's messages ("update archive unreadable: {}", ...).
std::expected<std::optional<CleanedArchive>, std::string> clean_update_archive(const std::vector<std::uint8_t>& data);

// Replaces `tree` with the archive's content: unpacked into a new folder
// beside it (absolute paths, ".." steps and links leaving that folder are
// refused), then swapped in by rename. The error is the reason; the old
// tree stays in place on every failure.
std::expected<void, std::string> install_update_tree(const std::filesystem::path& tree,
                                                     const std::vector<std::uint8_t>& archive);

}  // namespace tovel
