#pragma once
// The local cache of packages kept on the studio's team server: one entry
// folder per plug-in, collection, file id and version in
// "$TMPDIR/tovel-sbs-cache", filled through a partial folder and one rename,
// stamped on every use and pruned to 2 GiB, least recently used first.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/unique_fd.h"

namespace tovel::substance {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kSbsCacheBudget = 2147483648ull;

struct CachedSbsar {
  fs::path sbsar;
  fs::path dir;
  bool cached = false;
  // A vault asset's file as it was checked (none for a server file): every
  // use reads this open file, sbsar then only names it.
  std::shared_ptr<UniqueFd> fd{};

  int fd_num() const { return fd ? fd->get() : -1; }
  // Where the package is read: "/dev/fd/N" for the checked file (a child
  // keeps fd_num()), else sbsar.
  fs::path input() const { return fd ? fs::path("/dev/fd/" + std::to_string(fd->get())) : sbsar; }
};

fs::path sbs_cache_dir();
// The cache folder, created when missing; refused (io) when it is a link or
// another user's folder.
std::expected<fs::path, ApiError> ensure_sbs_cache_dir();

// The first `max` characters, each one outside [A-Za-z0-9._-] turned into "-".
std::string sbs_safe_name(std::string_view text, std::size_t max);
// 32-bit FNV-1a as eight lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

// The entry's folder name for a version.
std::string sbs_entry_name(std::string_view plugin_id, std::string_view coll, std::string_view file_id,
                           std::int64_t version);

std::optional<fs::path> find_cached_sbsar(const fs::path& folder);
void mark_used(const fs::path& folder);
fs::file_time_type last_used_time(const fs::path& folder);
void prune_sbs_cache(const fs::path& cache_dir, const fs::path& keep);

// The newest version number the team server lists for a file.
std::expected<std::int64_t, ApiError> current_server_version(const ServerSession& session,
                                                             const std::string& plugin_id, const std::string& coll,
                                                             const std::string& file_id);

// Downloads the bundle (the given version, else the current one) and
// extracts its first ".sbsar" member into `target`.
std::expected<fs::path, ApiError> fetch_sbsar_into_cache(const ServerSession& session, const std::string& plugin_id,
                                                         const std::string& coll, const std::string& file_id,
                                                         std::optional<std::int64_t> version, const fs::path& target,
                                                         bool cache_naming);

std::expected<CachedSbsar, ApiError> cached_server_sbsar(const ServerSession& session, const std::string& plugin_id,
                                                         const std::string& coll, const std::string& file_id,
                                                         std::optional<std::int64_t> version);

}  // namespace tovel::substance
