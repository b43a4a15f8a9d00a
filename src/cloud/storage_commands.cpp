/*
 * Registers the storage commands on the command table and turns each call into a storage
 * operation. A handler reads its arguments, from named fields or, for the two raw-body uploads,
 * from x-tovel-* headers, and rejects the first bad one. Only then does it hand the network work
 * to run_cloud_task as a single job, whose value or error becomes the reply. Downloads of flow and
 * plug-in files answer bytes instead of Json and go through run_bytes_job. The job lambdas hold
 * references to the handler's locals, so a job must be over before its handler returns.
 */
#include "cloud/storage_commands.h"

#include "cloud/files.h"
#include "cloud/session.h"
#include "cloud/storage.h"
#include "cloud/storage_ids.h"
#include "cloud/upload.h"

namespace tovel {

namespace {

Reply finish(std::expected<Json, ApiError> r) {
  if (!r) return reject(std::move(r.error()));
  return std::move(*r);
}

// Each command checks its arguments first, then does its network work as
// one job (the command itself runs on the blocking pool).
Reply run_job(const std::function<std::expected<Json, ApiError>()>& job) { return finish(run_cloud_task(job)); }

// A header that counts as present (visible ASCII and tabs), trimmed.
std::optional<std::string> header(const Call& call, std::string_view name) {
  // A header holding anything other than tabs and visible ASCII comes back as absent, so callers
  // report it with the same "missing ..." message.
  auto raw = call.header(name);
  if (!raw) return std::nullopt;
  return readable_header_value(*raw);
}

// Stops at the first argument that fails, in the order orgId, bucket, pluginId, sha256, size. Only
// presence and type are settled here; plan_cloud_upload later judges the ids, the bucket and the
// size cap, and decides whether this bucket needs a pluginId or refuses one.
std::expected<UploadFileArgs, Rejection> upload_file_args(const Call& call) {
  UploadFileArgs a;
  auto org = call.arg<std::string>("orgId");
  if (!org) return std::unexpected(org.error());
  auto bucket = call.arg<std::string>("bucket");
  if (!bucket) return std::unexpected(bucket.error());
  auto plugin = call.opt<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  auto sha = call.arg<std::string>("sha256");
  if (!sha) return std::unexpected(sha.error());
  auto size = call.arg<std::uint64_t>("size");
  if (!size) return std::unexpected(size.error());
  a.org = std::move(*org);
  a.bucket = std::move(*bucket);
  a.plugin = std::move(*plugin);
  a.sha256 = std::move(*sha);
  a.size = *size;
  return a;
}

// An image transform: {"width": n} (other members ignored) or [n]; the
// width clamped to 64..2500.
std::expected<std::uint32_t, std::string> read_transform(const Json& v) {
  // Points into v and owns nothing, so it is valid only as long as v is.
  const Json* width = nullptr;
  if (v.is_object()) {
    auto it = v.find("width");
    if (it == v.end()) return std::unexpected(std::string("missing field `width`"));
    width = &*it;
  } else if (v.is_array() && v.size() == 1) {
    width = &v[0];
  } else {
    return std::unexpected(invalid_type(v, "struct ImageTransform"));
  }
  auto w = read_u32(*width);
  if (!w) return std::unexpected(w.error());
  // A number outside the range is adjusted, not refused: 10 becomes 64, 800 stays 800 and 4000
  // becomes 2500. Only a value that read_u32 cannot take is an error.
  return std::clamp<std::uint32_t>(*w, 64, 2500);
}

// orgId, path and sha256 of a file read, checked before any request.
std::expected<FileRead, Rejection> file_read_args(const Call& call, std::string_view bucket) {
  auto args = text_args(call, {"orgId", "path", "sha256"});
  if (!args) return std::unexpected(args.error());
  // The indexes follow the order of the names given to text_args, so a change to that list must be
  // made here too.
  auto read = check_file_read(bucket, (*args)[0], (*args)[1], (*args)[2]);
  if (!read) return std::unexpected<Rejection>(read.error());
  return std::move(*read);
}

// Carries bytes out of a job that can only answer Json: the download is stored in the captured
// variable and the job itself answers null as its sign of success. The variable starts as an error
// and its value is taken only after the job succeeded, which implies that the download filled it.
BytesReply run_bytes_job(App& app, const FileRead& read) {
  std::expected<std::vector<std::uint8_t>, ApiError> out = std::unexpected(ApiError{});
  auto r = run_cloud_task([&]() -> std::expected<Json, ApiError> {
    out = download_company_file(app, read);
    if (!out) return std::unexpected(out.error());
    return Json(nullptr);
  });
  if (!r) return std::unexpected<Rejection>(r.error());
  return std::move(*out);
}

// Registers a sweep bound to one bucket. The handler keeps the bucket pointer and not a copy of
// the text, so the argument must live as long as the table; a string literal does.
void add_sweep(CommandTable& t, const char* name, const char* bucket) {
  t.add(name, CommandKind::Blocking, [bucket](Call& call) -> Reply {
    auto org = call.arg<std::string>("orgId");
    if (!org) return std::unexpected(org.error());
    auto paths = call.arg<std::vector<std::string>>("paths");
    if (!paths) return std::unexpected(paths.error());
    // Nothing to sweep answers 0 at once, before the form of orgId is checked and without starting
    // a job.
    if (paths->empty()) return Json(0);
    // The whole list is checked before the job starts, so one bad path stops the sweep before
    // anything is removed.
    auto checked = check_sweep_paths(bucket, *org, *paths);
    if (!checked) return reject(checked.error());
    return run_job([&] { return sweep_company_files(call.app(), bucket, *checked); });
  });
}

}  // namespace

void register_storage_commands(CommandTable& t) {
  t.add("cloud_upload_create", CommandKind::Blocking, [](Call& call) -> Reply {
    auto a = upload_file_args(call);
    if (!a) return std::unexpected(a.error());
    return run_job([&] { return cloud_upload_create(call.app(), *a); });
  });

  t.add("cloud_upload_offset", CommandKind::Blocking, [](Call& call) -> Reply {
    auto a = upload_file_args(call);
    if (!a) return std::unexpected(a.error());
    // Only read as text here; cloud_upload_offset refuses an address outside this project's
    // storage before it sends anything.
    auto url = call.arg<std::string>("url");
    if (!url) return std::unexpected(url.error());
    return run_job([&] { return cloud_upload_offset(call.app(), *a, *url); });
  });

  t.add("cloud_upload_chunk", CommandKind::Blocking, [](Call& call) -> Reply {
    const RawBody* body = call.raw();
    if (body == nullptr) return reject(storage_argument_error("chunk bytes must be sent as a raw body"));
    // The body carries nothing but the chunk, so the address and the offset travel in headers.
    if (body->bytes.empty() || body->bytes.size() > kSmallUploadMax) {
      return reject(storage_argument_error("a chunk is 1 byte to 6 MiB"));
    }
    auto url = header(call, "x-tovel-upload-url");
    // Tested only for being present; cloud_upload_chunk then requires the address to be in the
    // upload registry.
    if (!url || url->empty()) return reject(storage_argument_error("missing upload url"));
    auto offset_text = header(call, "x-tovel-upload-offset");
    // A missing header and an unreadable number both end up as no offset and share one message.
    auto offset = offset_text ? parse_offset_value(*offset_text) : std::nullopt;
    if (!offset) return reject(storage_argument_error("missing upload offset"));
    return run_job([&] { return cloud_upload_chunk(call.app(), *url, *offset, body->bytes); });
  });

  t.add("cloud_upload_small", CommandKind::Blocking, [](Call& call) -> Reply {
    auto org = header(call, "x-tovel-org");
    if (!org) return reject(storage_argument_error("missing company id"));
    auto bucket = header(call, "x-tovel-bucket");
    if (!bucket) return reject(storage_argument_error("missing bucket"));
    // Optional at this point: plan_cloud_upload demands it for "plugin-files" and refuses it for
    // "flow-files".
    auto plugin = header(call, "x-tovel-plugin");
    const RawBody* body = call.raw();
    if (body == nullptr) return reject(storage_argument_error("file bytes must be sent as a raw body"));
    // Unlike the chunk command, this one lets an empty body pass; plan_cloud_upload refuses it as
    // "empty upload body".
    if (body->bytes.size() > kSmallUploadMax) {
      return reject(storage_argument_error("a file over 6 MiB goes up as a resumable upload"));
    }
    return run_job([&] { return cloud_upload_small(call.app(), *org, *bucket, plugin, body->bytes); });
  });

  t.add("cloud_upload_asset", CommandKind::Blocking, [](Call& call) -> Reply {
    auto args = text_args(call, {"orgId", "kind", "dataUrl"});
    if (!args) return std::unexpected(args.error());
    // Read before the job starts, so a bad data URL costs no request.
    auto image = read_asset_data_url((*args)[2]);
    if (!image) return reject(image.error());
    return run_job([&] { return cloud_upload_asset(call.app(), (*args)[0], (*args)[1], *image); });
  });

  t.add("cloud_asset_url", CommandKind::Blocking, [](Call& call) -> Reply {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    if (!is_asset_path(*path)) return reject(storage_argument_error("cloud: bad asset path"));
    return run_job([&] { return cloud_asset_url(call.app(), *path); });
  });

  t.add("cloud_blob_upload", CommandKind::Blocking, [](Call& call) -> Reply {
    auto args = text_args(call, {"orgId", "pluginId", "ext", "data"});
    if (!args) return std::unexpected(args.error());
    auto blob = prepare_blob_upload((*args)[0], (*args)[1], (*args)[2], (*args)[3]);
    if (!blob) return reject(blob.error());
    return run_job([&] { return cloud_blob_upload(call.app(), *blob); });
  });

  t.add("cloud_blob_download", CommandKind::Blocking, [](Call& call) -> Reply {
    auto args = text_args(call, {"orgId", "pluginId", "blobId"});
    if (!args) return std::unexpected(args.error());
    auto path = blob_object_path((*args)[0], (*args)[1], (*args)[2]);
    if (!path) return reject(path.error());
    return run_job([&] { return cloud_blob_download(call.app(), *path, (*args)[2]); });
  });

  t.add_bytes("cloud_flow_file_download", CommandKind::Blocking, [](Call& call) -> BytesReply {
    // Read ahead of the path arguments, so a bad transform is the error reported when both are
    // wrong.
    auto transform = call.opt_with<std::uint32_t>("transform", &read_transform);
    if (!transform) return std::unexpected(transform.error());
    auto read = file_read_args(call, "flow-files");
    if (!read) return std::unexpected(read.error());
    read->width = *transform;
    return run_bytes_job(call.app(), *read);
  });

  t.add_bytes("cloud_plugin_file_download", CommandKind::Blocking, [](Call& call) -> BytesReply {
    auto read = file_read_args(call, "plugin-files");
    if (!read) return std::unexpected(read.error());
    return run_bytes_job(call.app(), *read);
  });

  add_sweep(t, "cloud_flow_file_sweep", "flow-files");
  add_sweep(t, "cloud_plugin_file_sweep", "plugin-files");
}

}  // namespace tovel
