/*
 * Carries out uploads to cloud storage, either in one request or as a resumable upload in chunks,
 * and checks resumable ones against the file's SHA-256. plan_cloud_upload settles the bucket, cap
 * and object key before an upload is created or continued. A registry keyed by upload address
 * remembers what each open upload should become and hashes the chunks as they pass; its mutex
 * guards the entries and is released before network work. An upload must be registered, by the
 * create or the offset command, before chunks are taken. Once the last byte is in,
 * verify_uploaded_object accepts the object or removes it, reading it back when the running hash
 * cannot decide.
 */
#include "cloud/upload.h"

#include "app.h"
#include "cloud/client.h"
#include "cloud/config.h"
#include "cloud/errors.h"
#include "cloud/session.h"
#include "cloud/storage.h"
#include "cloud/storage_ids.h"
#include "tovel/core/base64.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/plugins/digest.h"

namespace tovel {

namespace {

// Ages are cut to whole seconds and compared with ">", so an entry is dropped once it is 82800
// seconds, exactly 23 hours, old.
constexpr auto kEntryLifetime = std::chrono::seconds(82799);
// Serves two purposes in verify_uploaded_object: the largest piece given to the hash at once, and
// the most that is kept of a refusal's body.
constexpr std::size_t kReadBackPiece = 262144;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A view and not a copy: the bytes must outlive it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

HttpRequest tus_request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back("tus-resumable", "1.0.0");
  return r;
}

}  // namespace

ApiError upload_stalled_error(std::uint64_t offset) {
  return cloud_failure(ApiErrorCode::Internal,
                       "cloud:upload_stalled: the storage took none of " + std::to_string(kUploadStallChunks) +
                           " chunks in a row at byte " + std::to_string(offset) + " - the upload stopped",
                       false);
}

// Does the checks that need no session first, so a wrong bucket, chip or size is reported without
// asking for the user. The cap depends on the bucket, and a size equal to the cap still passes.
std::expected<UploadPlan, ApiError> plan_cloud_upload(App& app, std::string_view company, std::string_view bucket,
                                                      const std::optional<std::string>& chip, std::string_view sha256,
                                                      std::uint64_t size) {
  std::optional<std::string> chip_id;
  // A blank chip id counts as none: it is accepted for "flow-files" and refused for
  // "plugin-files".
  if (chip && !is_blank(*chip)) chip_id = std::string(trim_unicode_ws(*chip));
  UploadPlan plan;
  if (bucket == "plugin-files") {
    if (!chip_id) return std::unexpected(storage_argument_error("missing chip id"));
    plan.cap = kPluginFileCap;
  } else if (bucket == "flow-files") {
    if (chip_id) return std::unexpected(storage_argument_error("flow files take no chip id"));
    plan.cap = kFlowFileCap;
  } else {
    return std::unexpected(storage_argument_error("cloud: not an upload bucket"));
  }
  if (size == 0) return std::unexpected(storage_argument_error("empty upload body"));
  if (size > plan.cap) {
    return std::unexpected(storage_argument_error("file too large: " + std::to_string(size) + " bytes (cap " +
                                                  std::to_string(plan.cap) + ")"));
  }
  // The user part of the key comes from the app and not from the caller's arguments.
  auto user = cloud_user_id(app);
  if (!user) return std::unexpected(user.error());
  auto key = cloud_object_key(company, chip_id, *user, sha256);
  if (!key) return std::unexpected(key.error());
  plan.bucket = std::string(bucket);
  plan.key = std::move(*key);
  plan.chip = std::move(chip_id);
  return plan;
}

// Creates the registry on first use. The reference stays valid because the app keeps the shared
// pointer given to manage.
ResumableUploadRegistry& resumable_upload_registry(App& app) {
  static std::mutex create_mu;
  if (auto r = app.get<ResumableUploadRegistry>()) return *r;
  std::lock_guard l(create_mu);
  // Looked up again under the lock, since another thread may have created the registry after the
  // first look; without this, two callers could end up with different registries.
  if (auto r = app.get<ResumableUploadRegistry>()) return *r;
  auto r = std::make_shared<ResumableUploadRegistry>();
  app.manage<ResumableUploadRegistry>(r);
  return *r;
}

// Records an open upload under its address. Expired entries are swept out here, on each
// registration, so no timer is needed.
void register_resumable_upload(App& app, const std::string& url, const std::string& bucket, const std::string& key,
                               const std::string& sha256, std::uint64_t size) {
  auto& reg = resumable_upload_registry(app);
  std::lock_guard l(reg.mu);
  const auto now = reg.now();
  std::erase_if(reg.entries, [&](const auto& kv) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.created) > kEntryLifetime;
  });
  // The same upload registered again keeps its entry, and with it the hash progress; a new entry
  // would forget the chunks already hashed and force a read-back at the end. The creation time is
  // kept as well, so asking for the offset does not extend the lifetime.
  if (auto it = reg.entries.find(url); it != reg.entries.end() && it->second.key == key && it->second.size == size) {
    return;
  }
  ResumableUpload entry;
  entry.bucket = bucket;
  entry.key = key;
  entry.sha256 = lower_ascii(sha256);
  entry.size = size;
  entry.created = now;
  reg.entries.insert_or_assign(url, std::move(entry));
}

// Feeds the hash the part of a chunk that the storage took and that was not hashed before. With
// 100 bytes hashed, a 50-byte chunk at 80 and a new offset of 130, it skips 20 bytes and hashes
// 30; if the new offset is only 110, it hashes 10.
void advance_upload_hash(ResumableUpload& entry, std::uint64_t offset, std::span<const std::uint8_t> chunk,
                         std::uint64_t new_offset) {
  // A gap: the bytes between hashed_to and offset were never seen here, as when an upload is
  // resumed with a new entry. The running hash cannot recover from that, so the entry stays out of
  // step and its verdict is Undecided.
  if (entry.hashed_to < offset) {
    entry.in_step = false;
    return;
  }
  if (!entry.in_step) return;
  const std::uint64_t end = std::min<std::uint64_t>(offset + chunk.size(), new_offset);
  if (entry.hashed_to >= end) return;
  entry.hasher.update(chunk.data() + (entry.hashed_to - offset), end - entry.hashed_to);
  entry.hashed_to = end;
}

// The running hash counts only when it covers every byte from the start to the full size;
// otherwise the object has to be read back.
UploadVerdict upload_hash_verdict(const ResumableUpload& entry) {
  if (!entry.in_step || entry.hashed_to != entry.size) return UploadVerdict::Undecided;
  return entry.hasher.hex() == entry.sha256 ? UploadVerdict::Match : UploadVerdict::Mismatch;
}

std::expected<std::optional<std::string>, ApiError> create_resumable_upload(App& app, std::string_view bucket,
                                                                            std::string_view key,
                                                                            std::uint64_t size) {
  const std::string metadata = "bucketName " + base64_encode(bucket) + ",objectName " + base64_encode(key) +
                               ",contentType " + base64_encode("application/octet-stream");
  auto resp = send_storage_request(app, "upload", [&](const CloudConfig& c) {
    HttpRequest r = tus_request("POST", resumable_endpoint(c));
    r.headers.emplace_back("upload-length", std::to_string(size));
    r.headers.emplace_back("upload-metadata", metadata);
    // Asks the storage not to overwrite, so an object that already exists is answered with the
    // duplicate refusal handled below.
    r.headers.emplace_back("x-upsert", "false");
    return r;
  });
  if (!resp) return std::unexpected(resp.error());
  // Success without an address: the object is already there and nothing needs sending.
  if (is_duplicate_object(resp->status, resp->body)) return std::optional<std::string>{};
  if (!is_success(resp->status)) return std::unexpected(storage_error(resp->status, resp->body));
  // The token follows this URL on every chunk: only an upload address of
  // this project's storage is taken; anything else counts as none.
  const CloudConfig config = cloud_config(app);
  std::optional<std::string> location;
  if (auto raw = resp->header("location")) {
    if (auto v = readable_header_value(*raw); v && !v->empty()) {
      // The address may come as a path, which is joined to the base URL:
      // "/storage/v1/upload/resumable/abc" gets config.url in front. The "http" test only tells
      // the two forms apart; is_upload_url_of decides whether the result is accepted.
      location = v->starts_with("http") ? *v : config.url + *v;
    }
  }
  if (!location || !is_upload_url_of(config, *location)) {
    return std::unexpected(storage_error_text(resp->status, "no upload location returned"));
  }
  return location;
}

std::expected<std::uint64_t, ApiError> query_upload_offset(App& app, const std::string& url) {
  auto resp = send_storage_request(app, "upload", [&](const CloudConfig&) { return tus_request("HEAD", url); });
  if (!resp) return std::unexpected(resp.error());
  // A reply to HEAD has no body to take a message from, hence the fixed text.
  if (!is_success(resp->status)) return std::unexpected(storage_error_text(resp->status, "the resumable upload is gone"));
  auto offset = reply_upload_offset(*resp);
  if (!offset) return std::unexpected(storage_error_text(resp->status, "the resumable upload lost its place"));
  return *offset;
}

std::expected<std::uint64_t, ApiError> send_upload_chunk(App& app, const std::string& url, std::uint64_t offset,
                                                         std::span<const std::uint8_t> chunk) {
  auto resp = send_storage_request(app, "upload", [&](const CloudConfig&) {
    HttpRequest r = tus_request("PATCH", url);
    r.headers.emplace_back("upload-offset", std::to_string(offset));
    r.headers.emplace_back("content-type", "application/offset+octet-stream");
    // Copied on each build, because the runner builds the request a second time after a 401 and
    // the chunk must still be whole then.
    r.body = std::string(as_text(chunk));
    return r;
  });
  if (!resp) return std::unexpected(resp.error());
  if (!is_success(resp->status)) return std::unexpected(storage_error(resp->status, resp->body));
  // The storage may take less than the whole chunk, so its own count comes first; a reply without
  // a readable offset counts as the whole chunk taken.
  return reply_upload_offset(*resp).value_or(offset + chunk.size());
}

// Match ends at once with no request, Undecided reads the object back and hashes it, and Mismatch
// goes straight to the removal.
std::expected<void, ApiError> verify_uploaded_object(App& app, std::string_view bucket, std::string_view key,
                                                     std::string_view sha256, UploadVerdict verdict) {
  if (verdict == UploadVerdict::Match) return {};
  if (verdict == UploadVerdict::Undecided) {
    Sha256 hasher;
    bool answered = false;
    long status = 0;
    std::string refusal;  // the body of a reply that is not the object
    auto resp = send_storage_request(app, "verify", [&](const CloudConfig& c) {
      // The builder runs again after a 401, so everything the callbacks filled is reset; otherwise
      // the first reply's status and body would mix with the second's.
      hasher = Sha256();
      answered = false;
      status = 0;
      refusal.clear();
      HttpRequest r;
      r.method = "GET";
      r.url = authenticated_object_url(c, bucket, key);
      r.on_status = [&status](long s) { status = s; };
      r.on_headers = [&answered](const HttpHeaders&) { answered = true; };
      // Streamed through the hash in pieces of at most 256 KiB; the object
      // never sits in memory whole. A refusal's body is kept instead (its
      // head), for the storage's own message.
      r.on_body = [&](const char* data, std::size_t len) {
        if (!is_success(status)) {
          // Keeps only the first 262144 bytes: with 262000 held, at most 144 more are added. The
          // inner minimum stops the subtraction from wrapping below zero.
          refusal.append(data, std::min(len, kReadBackPiece - std::min(kReadBackPiece, refusal.size())));
          return true;
        }
        for (std::size_t at = 0; at < len; at += kReadBackPiece) {
          hasher.update(data + at, std::min(kReadBackPiece, len - at));
        }
        return true;
      };
      return r;
    });
    if (!resp) {
      // A reply that began and then broke off is a failed body read; no
      // reply at all stays the network error.
      if (answered && !is_success(status)) return std::unexpected(storage_error(status, refusal));
      if (answered && resp.error().message.starts_with("cloud:network:")) {
        return std::unexpected(body_broke_off("verify body", resp.error()));
      }
      return std::unexpected(resp.error());
    }
    if (!is_success(resp->status)) return std::unexpected(storage_error(resp->status, refusal));
    if (hasher.hex() == lower_ascii(sha256)) return {};
  }
  // Reached on a mismatch from either hash. The key names the expected hash, so an object left
  // here would make a later upload of the right file look like a duplicate and count as done.
  auto client = transfer_http_client();
  if (!client) return std::unexpected(client.error());
  // A failed removal is logged and does not replace the mismatch error.
  if (auto removed = delete_storage_objects(app, *client, bucket, {std::string(key)}); !removed) {
    log_warn("cloud.upload", "mismatched upload not removed: " + removed.error().message);
  }
  return std::unexpected(
      storage_argument_error("the uploaded bytes do not match the file's hash - removed"));
}

std::expected<Json, ApiError> cloud_upload_create(App& app, const UploadFileArgs& a) {
  auto plan = plan_cloud_upload(app, a.org, a.bucket, a.plugin, a.sha256, a.size);
  if (!plan) return std::unexpected(plan.error());
  auto url = create_resumable_upload(app, plan->bucket, plan->key, a.size);
  if (!url) return std::unexpected(url.error());
  if (*url) register_resumable_upload(app, **url, plan->bucket, plan->key, a.sha256, a.size);
  // A null url tells the caller that the object already exists and no chunks are needed.
  return Json{{"path", plan->key}, {"url", *url ? Json(**url) : Json(nullptr)}};
}

std::expected<Json, ApiError> cloud_upload_offset(App& app, const UploadFileArgs& a, const std::string& url) {
  // Comes first because the offset request sends the bearer token to this address.
  if (!is_upload_url_of(cloud_config(app), url)) {
    return std::unexpected(storage_argument_error("cloud: not an upload of this project"));
  }
  auto plan = plan_cloud_upload(app, a.org, a.bucket, a.plugin, a.sha256, a.size);
  if (!plan) return std::unexpected(plan.error());
  auto offset = query_upload_offset(app, url);
  if (!offset) return std::unexpected(offset.error());
  // Still incomplete: registering here is what lets an upload continue when the registry has no
  // entry for it, for instance after a restart.
  if (*offset < a.size) {
    register_resumable_upload(app, url, plan->bucket, plan->key, a.sha256, a.size);
    return Json(*offset);
  }
  {
    // The block ends the lock before the read-back, which may take long. The storage already has
    // all bytes, so the entry is dropped and the object is judged by its content alone.
    auto& reg = resumable_upload_registry(app);
    std::lock_guard l(reg.mu);
    reg.entries.erase(url);
  }
  if (auto settled = verify_uploaded_object(app, plan->bucket, plan->key, a.sha256, UploadVerdict::Undecided);
      !settled) {
    return std::unexpected(settled.error());
  }
  return Json(*offset);
}

// Sends one chunk and, when it completes the file, settles the object. The registry is locked
// before and after the transfer but not during it, so a slow chunk does not hold up other uploads.
// If sending fails, the entry and its hash stay as they were and the chunk can be sent again.
std::expected<Json, ApiError> cloud_upload_chunk(App& app, const std::string& url, std::uint64_t offset,
                                                 std::span<const std::uint8_t> chunk) {
  auto& reg = resumable_upload_registry(app);
  std::string bucket, key, sha256;
  std::uint64_t size = 0;
  {
    std::lock_guard l(reg.mu);
    auto it = reg.entries.find(url);
    if (it == reg.entries.end()) {
      // The offset command registers the address and tells the caller where to go on.
      ApiError e = storage_error_text(409, "the upload must be resumed first");
      return std::unexpected(e);
    }
    bucket = it->second.bucket;
    key = it->second.key;
    sha256 = it->second.sha256;
    size = it->second.size;
  }
  // Written as a subtraction so that offset plus length cannot overflow; the first test keeps size
  // - offset from wrapping. With size 10 and offset 8, a 3-byte chunk is refused because 3 > 2.
  if (offset > size || chunk.size() > size - offset) {
    return std::unexpected(storage_argument_error("chunk runs past the end of the file"));
  }
  auto next = send_upload_chunk(app, url, offset, chunk);
  if (!next) return std::unexpected(next.error());
  UploadVerdict verdict = UploadVerdict::Undecided;
  {
    std::lock_guard l(reg.mu);
    // Looked up afresh, since the entry may have been erased or replaced while the lock was free.
    // If it is gone, the verdict stays Undecided and a finished upload is read back.
    auto it = reg.entries.find(url);
    if (it != reg.entries.end()) {
      advance_upload_hash(it->second, offset, chunk, *next);
      if (*next < size) return Json(*next);
      // Taken before the erase, which destroys the entry and its hasher.
      verdict = upload_hash_verdict(it->second);
      reg.entries.erase(it);
    } else if (*next < size) {
      return Json(*next);
    }
  }
  if (auto settled = verify_uploaded_object(app, bucket, key, sha256, verdict); !settled) {
    return std::unexpected(settled.error());
  }
  return Json(*next);
}

std::expected<Json, ApiError> cloud_upload_small(App& app, std::string_view org, std::string_view bucket,
                                                 const std::optional<std::string>& plugin,
                                                 std::span<const std::uint8_t> bytes) {
  // The hash is computed from the very bytes being sent, so there is no claimed hash to compare
  // and no verification step follows. An object already stored under this key counts as success.
  const std::string sha = sha256_hex(as_text(bytes));
  auto plan = plan_cloud_upload(app, org, bucket, plugin, sha, bytes.size());
  if (!plan) return std::unexpected(plan.error());
  auto client = transfer_http_client();
  if (!client) return std::unexpected(client.error());
  if (auto put = upload_small_object(app, *client, plan->bucket, plan->key, as_text(bytes)); !put) {
    return std::unexpected(put.error());
  }
  return Json{{"sha256", sha}, {"size", bytes.size()}, {"path", plan->key}};
}

}  // namespace tovel
