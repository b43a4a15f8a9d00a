#pragma once
// Installing a verified update archive (a gzip-compressed tar of the
// application's files): macOS metadata and "./" entries cleaned out, then
// each path it holds swapped in over the installation by rename.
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

// Installs the archive's content over the installation of `program` (the
// running program's path). The archive holds the program at some path P (its
// file name, or folders and its name, such as "bin/tovel"); the folder that P
// hangs from is the installation's root. Only the paths the archive holds are
// replaced there: every other file beside the program (in ~/.local/bin, in a
// build's bin/) stays, and folders the archive holds are merged into. The
// content is unpacked into a hidden folder inside that root first (absolute
// paths, ".." steps and links leaving it are refused), then each path is
// swapped in by rename; on any failure what was swapped is put back. The
// error is the reason.
std::expected<void, std::string> install_update(const std::filesystem::path& program,
                                                const std::vector<std::uint8_t>& archive);

}  // namespace tovel
