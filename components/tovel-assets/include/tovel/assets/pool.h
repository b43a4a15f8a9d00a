#pragma once
// The content-addressed, write-once file pool: entries "hh/hash.ext" where hh
// is the hash's first two characters. An entry appears under its final name
// only when complete and is never overwritten.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tovel::assets {

// Stores bytes under their BLAKE3 digest with the given extension (validated
// by the caller) and answers the 64-digit digest.
std::expected<std::string, std::string> pool_write_bytes(const std::filesystem::path& pool,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::string_view ext);

// Writes one entry of an existing shard folder unless it exists already. The
// bytes go to a temporary file unique to this writer (process id and a
// per-process counter) and are then moved into place. label prefixes messages.
std::expected<void, std::string> pool_write_atomic(const std::filesystem::path& shard_dir,
                                                   std::string_view name,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::string_view label);

// Moves a finished temporary file to the entry's final path unless that entry
// exists; never replaces an existing entry. The temporary file is gone
// afterwards in every case but a failed removal.
std::expected<void, std::string> pool_rename(const std::filesystem::path& tmp,
                                             const std::filesystem::path& target,
                                             std::string_view label);

// A temporary name in dir for the entry `name` that no other writer, in this
// process or another, uses at the same time.
std::filesystem::path pool_temp_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace tovel::assets
