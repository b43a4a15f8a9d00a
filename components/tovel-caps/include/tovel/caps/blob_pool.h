#pragma once
// The blob pool shared by all chips: immutable files named "{digest}.{ext}"
// by the BLAKE3 digest of their bytes, in sub-folders named by the digest's
// first two characters. Written once, never changed or deleted here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tovel/caps/capability.h"

namespace tovel::caps {

// "plugins-data/blobs" of the data directory.
std::filesystem::path blobs_dir();

// Leading dots dropped, A-Z lowered; must then be 1 to 8 ASCII letters or
// digits. Answers the blob id.
std::expected<std::string, FsError> blob_put(const std::filesystem::path& pool, std::span<const std::uint8_t> bytes,
                                             std::string_view ext);
// The path of the blob's file, which must exist as a regular file.
std::expected<std::filesystem::path, FsError> blob_resolve(const std::filesystem::path& pool, std::string_view id);

}  // namespace tovel::caps
