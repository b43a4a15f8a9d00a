#pragma once
// The vault scanner: brings each root's index in line with the disk. One
// scan per scope at a time, on a thread of its own; requests that arrive
// meanwhile are queued and become one further scan of all roots. Progress
// goes out as taskProgress (kind artistVaultScan) and every index write
// raises the vault revision.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/engine_event.h"
#include "tovel/stores/index_entry.h"

namespace tovel::vault {

// Files changed less than this long before a root's scan began are left for
// the next scan (they may still be being written).
inline constexpr std::int64_t kRecentMs = 10'000;
// Models above this size get no statistics.
inline constexpr std::uint64_t kMaxStatsBytes = 64ull * 1024 * 1024;
inline constexpr std::uint32_t kThumbEdge = 512;
inline constexpr std::size_t kSaveEvery = 200;

// The body of caps_files_scan: gate ("files:library"), scope, then "pause",
// "resume", or (any other action) start or queue a scan of one root or all.
std::expected<TaskProgress, ApiError> scan_control(App& app, std::string_view plugin_id,
                                                   const std::optional<std::string>& root_id,
                                                   const std::optional<std::string>& mode,
                                                   const std::optional<std::string>& action);

// Starts a scan, or queues the request when one runs ("Scan queued" with the
// running task's id).
std::expected<TaskProgress, ApiError> queue_rescan(App& app, std::string_view scope,
                                                   const std::optional<std::string>& root_id, bool index_only);

// Starts a scan; busy "a scan is already running (pause/resume it instead)"
// (retryable) when one runs.
std::expected<TaskProgress, ApiError> start_vault_scan(App& app, std::string_view scope,
                                                       const std::optional<std::string>& root_id, bool index_only);

class ScanRegistry;
// queue_rescan and start_vault_scan within a given registry (for its own
// threads, which must not look the registry up in the application).
std::expected<TaskProgress, ApiError> queue_rescan_in(App& app, ScanRegistry& registry, std::string_view scope,
                                                      const std::optional<std::string>& root_id, bool index_only);
std::expected<TaskProgress, ApiError> start_scan_in(App& app, ScanRegistry& registry, std::string_view scope,
                                                    const std::optional<std::string>& root_id, bool index_only);

// Makes the thumbnail of a hashed entry in the pool: thumbRel and ready, or
// failed with "thumb: {}".
// How many threads of one root's scan read and hash files: the scan's own
// and its helpers (the walk has a thread of its own besides).
unsigned scan_reading_threads();

void make_asset_thumb(IndexEntry& entry, const std::filesystem::path& file, const std::filesystem::path& pool);

}  // namespace tovel::vault
