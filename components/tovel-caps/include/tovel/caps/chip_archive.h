#pragma once
// Packing a folder the user picked into a gzip-compressed tar archive, and
// installing such an archive into a new subfolder of a folder the user
// picked, trusting neither the archive nor the folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::caps {

// A safe folder or file stem: at most 60 characters of letters, digits,
// "-", "." and "_", "Plugin" when nothing is left.
std::string slugify_name(std::string_view name);

// One gzip member at level 6 with modification time 0 and OS byte 255.
std::expected<std::vector<std::uint8_t>, std::string> gzip_bytes(std::span<const std::uint8_t> data);

struct PackedFolder {
  std::string name;
  std::vector<std::uint8_t> archive;
  std::uint32_t file_count = 0;
};
// {"name", "format": "targz", "dataB64", "fileCount"}
Json to_json(const PackedFolder& p);

// Links inside the folder are followed; links that lead out of it are left
// out of the archive.
std::expected<PackedFolder, ApiError> pack_folder(const std::filesystem::path& folder);

// {"status", "installedPath", "pickedDir", "fileCount", "reason"?}. The
// archive is unpacked beside the target first and moved into place only
// when every entry was written, so a failure leaves the folder as it was.
std::expected<Json, ApiError> install_archive(const std::string& picked_dir, const std::string& subdir_slug,
                                              std::span<const std::uint8_t> archive, bool overwrite);

}  // namespace tovel::caps
