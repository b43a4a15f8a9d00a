#pragma once
// Verified downloads of files in the file buckets onto the local disk: ranges
// of 8 MiB into a partial file kept per content hash, resumed after a break,
// checked against the caller's size and SHA-256 before the file is put in
// place (the Downloads folder, a place chosen in the save panel, or the
// open-files cache, from where it is opened).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/download_names.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel {

class App;

inline constexpr std::uint64_t kDownloadRangeBytes = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kPluginFilesCap = 2147483648ull;
inline constexpr std::uint64_t kFlowFilesCap = 3221225472ull;
inline constexpr const char* kDownloadCancelled = "cloud:cancelled: the download was cancelled";

struct DownloadPlan {
  std::string path;    // the canonical object path
  std::string hash;    // lower-case SHA-256, the path's hash segment
  std::string bucket;  // "plugin-files" or "flow-files"
  std::uint64_t size = 0;
};

// The bucket, the company path, the hash against the path and the size
// against the bucket's cap; every failure is invalidArgument, not retryable.
std::expected<DownloadPlan, ApiError> check_cloud_file_ref(std::string_view org_id, std::string_view bucket,
                                                           std::string_view path, std::string_view sha256,
                                                           std::uint64_t size);

// What a transfer measures its retry window with and waits with; tests put
// a clock of their own in its place, so that no test waits for real.
struct DownloadClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The registries of running downloads, one set per application.
struct DownloadState {
  std::mutex registry_mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> registry;  // id to cancel flag
  std::shared_ptr<DownloadNameClaims> names = std::make_shared<DownloadNameClaims>();
  std::mutex hash_locks_mu;
  std::map<std::string, std::shared_ptr<std::mutex>> hash_locks;
  DownloadClock clock;
};
DownloadState& download_state(App& app);

struct DownloadRequest {
  std::string id;
  std::string org_id;
  std::string bucket;
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  std::string name;
  bool open = false;
  bool ask = true;
};

using DownloadProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The local path of the finished file, or null when the save panel was
// closed without a choice. Blocks (dialogs, network, disk): blocking pool only.
std::expected<Json, ApiError> cloud_download_to_file(App& app, const DownloadRequest& request,
                                                     const DownloadProgressFn& progress);

// Sets the cancel flag of the running download with this id, if any.
void cloud_download_cancel(App& app, const std::string& id);

// The partial file of a content hash: "{open-files}/parts/{hash}.part".
std::filesystem::path download_part_path(std::string_view hash);

}  // namespace tovel
