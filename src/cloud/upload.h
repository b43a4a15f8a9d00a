#pragma once
// Uploads of chip files ("plugin-files") and flow files ("flow-files"): the
// target check, single-request puts of small files, and resumable uploads
// (tus 1.0.0) whose bytes are hashed as the storage acknowledges them, so a
// finished upload is judged without reading it back; an object whose bytes
// do not match its hash is removed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cloud/sha256.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel {

class App;

inline constexpr std::uint64_t kSmallUploadMax = 6291456;  // 6 MiB: one request, or one chunk
inline constexpr std::uint64_t kPluginFileCap = 2147483648ULL;
inline constexpr std::uint64_t kFlowFileCap = 3221225472ULL;

// The stall rule of every loop that sends an upload's chunks (here and in
// the interface): a chunk the storage answers with success without moving
// the upload's offset past the chunk's start is followed by asking the
// storage for the offset, and this many such chunks in a row end the upload
// with upload_stalled_error (internal, not retried).
inline constexpr int kUploadStallChunks = 3;
// "cloud:upload_stalled: the storage took none of 3 chunks in a row at byte
// {offset} - the upload stopped".
ApiError upload_stalled_error(std::uint64_t offset);

struct UploadPlan {
  std::string bucket;
  std::string key;
  std::uint64_t cap = 0;
  std::optional<std::string> chip;
};

// Checks bucket, chip id (trimmed; blank is absent), size and the object
// key from company, chip, the session's user and the hash. The session is
// read, never renewed.
std::expected<UploadPlan, ApiError> plan_cloud_upload(App& app, std::string_view company, std::string_view bucket,
                                                      const std::optional<std::string>& chip, std::string_view sha256,
                                                      std::uint64_t size);

struct ResumableUpload {
  std::string bucket;
  std::string key;
  std::string sha256;  // expected, lower case
  std::uint64_t size = 0;
  Sha256 hasher;                // over the acknowledged bytes from offset 0
  std::uint64_t hashed_to = 0;  // how far the hasher has consumed the object
  bool in_step = true;          // false once a chunk left a gap
  std::chrono::steady_clock::time_point created;
};

enum class UploadVerdict { Match, Mismatch, Undecided };

// The uploads in progress by URL, in memory only.
struct ResumableUploadRegistry {
  std::mutex mu;
  std::map<std::string, ResumableUpload> entries;
  // The monotonic clock of entry ages; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
ResumableUploadRegistry& resumable_upload_registry(App& app);

// Drops entries older than 23 hours, then keeps an entry of the same key
// and size as it is, or puts a fresh one under the URL.
void register_resumable_upload(App& app, const std::string& url, const std::string& bucket, const std::string& key,
                               const std::string& sha256, std::uint64_t size);

// Feeds the bytes of a chunk at `offset` that the storage acknowledged (up
// to `new_offset`) and that the hasher has not consumed yet; a chunk that
// starts past the hashed part leaves a gap and makes the verdict undecided.
void advance_upload_hash(ResumableUpload& entry, std::uint64_t offset, std::span<const std::uint8_t> chunk,
                         std::uint64_t new_offset);
UploadVerdict upload_hash_verdict(const ResumableUpload& entry);

// POST "{base}/storage/v1/upload/resumable": the upload URL, or nullopt when
// the object already exists.
std::expected<std::optional<std::string>, ApiError> create_resumable_upload(App& app, std::string_view bucket,
                                                                            std::string_view key, std::uint64_t size);
// HEAD on the upload URL: the offset the storage holds.
std::expected<std::uint64_t, ApiError> query_upload_offset(App& app, const std::string& url);
// PATCH one chunk: the offset after it.
std::expected<std::uint64_t, ApiError> send_upload_chunk(App& app, const std::string& url, std::uint64_t offset,
                                                         std::span<const std::uint8_t> chunk);
// Settles a completed upload: a match is done, an undecided one is read back
// and hashed, a mismatch (either way) removes the object and fails with
// "the uploaded bytes do not match the file's hash - removed".
std::expected<void, ApiError> verify_uploaded_object(App& app, std::string_view bucket, std::string_view key,
                                                     std::string_view sha256, UploadVerdict verdict);

// The command bodies (arguments already read).
struct UploadFileArgs {
  std::string org;
  std::string bucket;
  std::optional<std::string> plugin;
  std::string sha256;
  std::uint64_t size = 0;
};
std::expected<Json, ApiError> cloud_upload_create(App& app, const UploadFileArgs& args);
std::expected<Json, ApiError> cloud_upload_offset(App& app, const UploadFileArgs& args, const std::string& url);
std::expected<Json, ApiError> cloud_upload_chunk(App& app, const std::string& url, std::uint64_t offset,
                                                 std::span<const std::uint8_t> chunk);
std::expected<Json, ApiError> cloud_upload_small(App& app, std::string_view org, std::string_view bucket,
                                                 const std::optional<std::string>& plugin,
                                                 std::span<const std::uint8_t> bytes);

}  // namespace tovel
