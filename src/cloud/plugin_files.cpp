/*
 * Uploads a plug-in file under a key that includes its content hash and registers it with the
 * cloud. The file is first digested from disk, then pf_upload_check decides whether the content is
 * needed, the bytes go up whole or in chunks, pf_register records them, and a sweep removes files
 * the cloud reports as collectable. The file is read again for the upload, so it must not change
 * in between. Errors up to registration end the call; those in the sweep or the team access step
 * are only logged.
 */
#include "cloud/plugin_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "cloud/client.h"
#include "cloud/errors.h"
#include "cloud/rpc.h"
#include "cloud/session.h"
#include "cloud/sha256.h"
#include "cloud/storage.h"
#include "cloud/storage_ids.h"
#include "cloud/upload.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"

namespace tovel {

namespace {

// Digesting reads in pieces of this size, so memory use does not grow with the file.
constexpr std::size_t kReadPiece = 262144;
constexpr std::size_t kSweepMax = 100;

ApiError io_failure(const std::string& what) {
  return cloud_failure(ApiErrorCode::Io, what, false);
}

// Reads errno, so it has to be called before another library call can change it.
std::string system_message() { return std::strerror(errno); }

// Request bodies to the cloud go with their keys in ascending order.
Json sorted(const nlohmann::json& object) { return Json::parse(object.dump()); }

// Blank text is sent as null, and " a " as "a".
nlohmann::json text_or_null(const std::optional<std::string>& v) {
  if (!v || is_blank(*v)) return nullptr;
  return std::string(trim_unicode_ws(*v));
}

struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};

// Computes hash and size in one pass. The last read usually comes up short and ends the loop, but
// gcount still reports its bytes: a file of 600000 bytes is hashed as 262144, 262144 and 75712. An
// empty file is no error here; the caller refuses it by its size.
std::expected<FileDigest, ApiError> digest_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(io_failure(system_message()));
  Sha256 hasher;
  std::vector<char> buf(kReadPiece);
  std::uint64_t size = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    hasher.update(buf.data(), got);
    size += got;
  }
  if (in.bad()) return std::unexpected(io_failure(system_message()));
  return FileDigest{hasher.hex(), size};
}

// Reads from start up to but not including end. start must not exceed end, as the unsigned
// difference would wrap into a huge buffer size.
std::expected<std::vector<std::uint8_t>, ApiError> read_file_range(const std::filesystem::path& file,
                                                                   std::uint64_t start, std::uint64_t end) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(io_failure(system_message()));
  in.seekg(static_cast<std::streamoff>(start));
  std::vector<std::uint8_t> out(end - start);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // A short read counts as a failure even without an I/O error, so a file cut down since it was
  // digested is not sent in part.
  if (static_cast<std::uint64_t>(in.gcount()) != out.size()) {
    return std::unexpected(io_failure(in.bad() ? system_message() : "the file is shorter than it was"));
  }
  return out;
}

// Retryable by the counting rule: the error says so, or the storage
// answered one of the statuses an upload may simply try again.
bool may_retry(const ApiError& e) {
  if (e.retryable.value_or(false)) return true;
  for (const char* p : {"storage:409:", "storage:423:", "storage:429:", "storage:460:"}) {
    if (e.message.starts_with(p)) return true;
  }
  return false;
}

// Sends the file in chunks, each time starting where the storage says the upload stands. Progress
// resets both counters, so the limits apply to trouble in a row, not to the upload as a whole.
std::expected<void, ApiError> resumable_put(App& app, const std::filesystem::path& file, const std::string& key,
                                            const FileDigest& digest) {
  auto url = create_resumable_upload(app, "plugin-files", key, digest.size);
  if (!url) return std::unexpected(url.error());
  if (!*url) return {};  // the same content is already stored
  ResumableUpload running;
  running.sha256 = digest.sha256;
  running.size = digest.size;
  std::uint64_t offset = 0;
  int failures = 0;
  int stalled = 0;  // chunks in a row that moved the upload on by nothing
  while (offset < digest.size) {
    const std::uint64_t end = std::min<std::uint64_t>(offset + kSmallUploadMax, digest.size);
    auto chunk = read_file_range(file, offset, end);
    if (!chunk) return std::unexpected(chunk.error());
    auto next = send_upload_chunk(app, **url, offset, *chunk);
    // The storage may take only part of a chunk. With offset 100 and a chunk of 50 bytes, an
    // answer of 130 moves the offset to 130, and the next read starts there.
    if (next && *next > offset) {
      advance_upload_hash(running, offset, *chunk, *next);
      offset = *next;
      failures = 0;
      stalled = 0;
      continue;
    }
    if (next) {
      // Answered with success but not a byte further: the storage is asked
      // where the upload stands, and the upload ends once it stays put.
      failures = 0;
      // Reaching the limit ends an upload that keeps being answered but does not move, which would
      // otherwise loop forever.
      if (++stalled == kUploadStallChunks) return std::unexpected(upload_stalled_error(offset));
    } else if (!may_retry(next.error()) || failures > 2) {
      return std::unexpected(next.error());
    }
    // Asks for the position before sending again, because a chunk whose reply was lost may still
    // have arrived. Failed queries share the counter with failed chunks, and a query that fails
    // with the count at 2 or more ends the upload.
    for (;;) {
      auto at = query_upload_offset(app, **url);
      if (at) {
        // Only a chunk that failed is counted here; one that was answered without progress is
        // already counted in stalled.
        if (!next) ++failures;
        offset = *at;
        break;
      }
      if (failures >= 2 || !may_retry(at.error())) return std::unexpected(at.error());
      ++failures;
    }
  }
  return verify_uploaded_object(app, "plugin-files", key, digest.sha256, upload_hash_verdict(running));
}

}  // namespace

// Strips "gcPending" from the reply and, if it was true, deletes the files named by pf_gc. The
// reply is returned whatever happens to the sweep, so a failed cleanup cannot turn a registered
// upload into an error.
Json sweep_plugin_files(App& app, std::string_view company, Json reply) {
  if (!reply.is_object() || !reply.contains("gcPending")) return reply;
  // Read before the key is erased. Only a JSON true starts a sweep; another value just loses the
  // key.
  const bool pending = reply["gcPending"] == Json(true);
  reply.erase("gcPending");
  if (!pending) return reply;
  auto skipped = [](const ApiError& e) { log_warn("cloud.files", "sweep skipped: " + e.message); };
  auto gc = call_cloud_rpc(app, "pf_gc", Json{{"p_org", std::string(company)}});
  if (!gc) {
    skipped(gc.error());
    return reply;
  }
  std::vector<std::string> paths;
  if (gc->is_object() && gc->contains("paths") && (*gc)["paths"].is_array()) {
    for (const auto& p : (*gc)["paths"]) {
      // Stops at 100 accepted paths; entries that are not strings are skipped and do not count.
      if (paths.size() == kSweepMax) break;
      if (!p.is_string()) continue;
      auto checked = check_company_file_path(company, std::string("*"), p.get<std::string>());
      // One path that fails the check cancels the whole sweep, including paths already collected,
      // as nothing has been deleted yet.
      if (!checked) {
        skipped(checked.error());
        return reply;
      }
      paths.push_back(std::move(checked->path));
    }
  }
  if (paths.empty()) return reply;
  auto client = transfer_http_client();
  if (!client) {
    skipped(client.error());
    return reply;
  }
  if (auto removed = delete_storage_objects(app, *client, "plugin-files", paths); !removed) skipped(removed.error());
  return reply;
}

std::expected<Json, ApiError> cloud_upload_plugin_file(App& app, std::string_view company, std::string_view chip,
                                                       std::string_view collection, std::string_view file_id,
                                                       const std::filesystem::path& file,
                                                       const std::optional<std::string>& name,
                                                       const std::optional<std::string>& note,
                                                       bool apply_team_access) {
  auto digest = digest_file(file);
  if (!digest) return std::unexpected(digest.error());
  // Both size limits are tested before the first cloud call, so a refused file leaves no trace
  // there.
  if (digest->size == 0) return std::unexpected(storage_argument_error("empty upload body"));
  if (digest->size > kPluginFileCap) {
    return std::unexpected(storage_argument_error("file too large: " + std::to_string(digest->size) + " bytes (cap " +
                                                  std::to_string(kPluginFileCap) + ")"));
  }
  const nlohmann::json base = {{"p_org", std::string(company)},
                               {"p_plugin", std::string(chip)},
                               {"p_collection", std::string(collection)},
                               {"p_file_id", std::string(file_id)}};
  nlohmann::json check = base;
  check["p_size"] = digest->size;
  check["p_sha256"] = digest->sha256;
  auto checked = call_cloud_rpc(app, "pf_upload_check", sorted(check));
  if (!checked) return std::unexpected(checked.error());
  Json result;
  // The cloud already has this content for the file, so upload, registration and sweep are skipped
  // and the check's own reply becomes the result.
  if (checked->is_object() && checked->contains("unchanged") && (*checked)["unchanged"] == Json(true)) {
    result = std::move(*checked);
  } else {
    auto user = cloud_user_id(app);
    if (!user) return std::unexpected(user.error());
    auto key = cloud_object_key(company, std::string(chip), *user, digest->sha256);
    if (!key) return std::unexpected(key.error());
    // Small files go up in one request from memory. Larger ones take the chunked path, which holds
    // one chunk at a time.
    if (digest->size <= kSmallUploadMax) {
      auto bytes = read_file_range(file, 0, digest->size);
      if (!bytes) return std::unexpected(bytes.error());
      auto client = transfer_http_client();
      if (!client) return std::unexpected(client.error());
      std::string_view body(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto put = upload_small_object(app, *client, "plugin-files", *key, body); !put) {
        return std::unexpected(put.error());
      }
    } else if (auto put = resumable_put(app, file, *key, *digest); !put) {
      return std::unexpected(put.error());
    }
    // Registered only after the upload succeeded, so a failed transfer does not leave a new record
    // pointing at missing bytes.
    nlohmann::json reg = base;
    reg["p_sha256"] = digest->sha256;
    reg["p_size"] = digest->size;
    reg["p_name"] = text_or_null(name);
    reg["p_note"] = text_or_null(note);
    auto registered = call_cloud_rpc(app, "pf_register", sorted(reg));
    if (!registered) return std::unexpected(registered.error());
    result = sweep_plugin_files(app, company, std::move(*registered));
  }
  // Runs for unchanged files too, so access can be granted without sending the content again. A
  // failure leaves the upload in place and is not shown in the result.
  if (apply_team_access) {
    nlohmann::json acl = base;
    acl["p_acl"] = {{"mode", "team"}};
    if (auto r = call_cloud_rpc(app, "pf_set_acl", sorted(acl)); !r) {
      log_warn("cloud.files", "upload " + std::string(file_id) + ": team acl not applied: " + r.error().message);
    }
  }
  return result;
}

}  // namespace tovel
