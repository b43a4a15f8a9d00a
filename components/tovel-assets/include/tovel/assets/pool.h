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

#include "tovel/core/temp_file.h"
#include "tovel/core/unique_fd.h"

namespace tovel::assets {

// Stores bytes under their BLAKE3 digest with the given extension (validated
// by the caller) and answers the 64-digit digest.
std::expected<std::string, std::string> pool_write_bytes(const std::filesystem::path& pool,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::string_view ext);

// Writes one entry of a shard folder (created when missing, inside an
// existing pool folder) unless it exists already. The pool and the shard
// must be real folders, never links ("{label}: thumbnail folder {} is not a
// real folder of this user"), that this user may write in, whoever made them
// ("... cannot be written by this user ({why})"). The bytes go to a private
// temporary file with an unguessable name and are then moved into place.
// label prefixes messages.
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

// Opens a shard folder for writing after the checks above, creating it when
// missing; the temporary files that ended writers left in it are swept.
std::expected<UniqueFd, std::string> open_pool_shard(const std::filesystem::path& shard_dir, std::string_view label);

// A new private temporary file in dir for the entry `name`, created
// exclusively under a name no other writer can guess.
std::expected<TempFile, std::string> pool_temp_file(const std::filesystem::path& dir, std::string_view name,
                                                    std::string_view label);

}  // namespace tovel::assets
