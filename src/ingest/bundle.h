#pragma once
// Asset bundles: a gzip'd GNU tar holding one asset file under its own name,
// optionally followed by members made in memory; and the safe unpacking of
// one member of a downloaded bundle under a clean file name. Shared by the
// ingest runner, the plug-in file transfers and the Substance archive cache.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovel/core/api_error.h"

struct archive;

namespace tovel::ingest {

// One member made in memory: its name inside the archive and its bytes.
struct ExtraMember {
  std::string name;
  std::string data;
};

// Packs the file (links followed) and the extra members into a new
// temporary "bundle" file (see server_temp_path) and answers its path; the
// caller deletes it. invalidArgument "asset has no file name" when the path
// has no usable name; io with the system's or the encoder's message
// otherwise, and then no file is left behind. With asset_fd >= 0 the asset
// is that open file and the path only gives the member's name.
std::expected<std::filesystem::path, ApiError> pack_bundle(const std::filesystem::path& asset,
                                                           const std::vector<ExtraMember>& extras = {},
                                                           int asset_fd = -1);

// A safe file name for a member or download name: the part after the last
// "/" or "\", at most 200 characters, control characters and " * / : < > ? \ |
// replaced by "-", leading and trailing dots and spaces removed, reserved
// device names escaped; the fallback when nothing usable remains.
std::string sanitize_member_name(std::string_view name, std::string_view fallback);

// "_" before the name when the part before its first "." is a reserved
// device name (con, prn, aux, nul, com1-9, lpt1-9; any ASCII case).
std::string escape_reserved_name(std::string_view name);

// Reads up to `cap` bytes of a member into `buf`: the count (0 at the end)
// or the reader's message.
using MemberReader = std::function<std::expected<std::size_t, std::string>(char* buf, std::size_t cap)>;

// Copies a member to "{target}.part" in 8 KiB pieces and renames it over
// the target once exactly `expected_size` bytes arrived; answers that
// count. A short member is io "truncated bundle: member has {} of {} bytes
// (re-upload it)". After any failure the ".part" file is gone and the
// target untouched.
std::expected<std::uint64_t, ApiError> extract_bundle_member(const MemberReader& read,
                                                             const std::filesystem::path& target,
                                                             std::uint64_t expected_size);
// The same for the current entry of a libarchive reader.
std::expected<std::uint64_t, ApiError> extract_bundle_member(struct archive* reader,
                                                             const std::filesystem::path& target,
                                                             std::uint64_t expected_size);

}  // namespace tovel::ingest
