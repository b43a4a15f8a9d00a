#include "cloud/storage_commands.h"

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
  auto raw = call.header(name);
  if (!raw) return std::nullopt;
  return readable_header_value(*raw);
}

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
    auto url = call.arg<std::string>("url");
    if (!url) return std::unexpected(url.error());
    return run_job([&] { return cloud_upload_offset(call.app(), *a, *url); });
  });

  t.add("cloud_upload_chunk", CommandKind::Blocking, [](Call& call) -> Reply {
    const RawBody* body = call.raw();
    if (body == nullptr) return reject(storage_argument_error("chunk bytes must be sent as a raw body"));
    if (body->bytes.empty() || body->bytes.size() > kSmallUploadMax) {
      return reject(storage_argument_error("a chunk is 1 byte to 6 MiB"));
    }
    auto url = header(call, "x-tovel-upload-url");
    if (!url || url->empty()) return reject(storage_argument_error("missing upload url"));
    auto offset_text = header(call, "x-tovel-upload-offset");
    auto offset = offset_text ? parse_offset_value(*offset_text) : std::nullopt;
    if (!offset) return reject(storage_argument_error("missing upload offset"));
    return run_job([&] { return cloud_upload_chunk(call.app(), *url, *offset, body->bytes); });
  });

  t.add("cloud_upload_small", CommandKind::Blocking, [](Call& call) -> Reply {
    auto org = header(call, "x-tovel-org");
    if (!org) return reject(storage_argument_error("missing company id"));
    auto bucket = header(call, "x-tovel-bucket");
    if (!bucket) return reject(storage_argument_error("missing bucket"));
    auto plugin = header(call, "x-tovel-plugin");
    const RawBody* body = call.raw();
    if (body == nullptr) return reject(storage_argument_error("file bytes must be sent as a raw body"));
    if (body->bytes.size() > kSmallUploadMax) {
      return reject(storage_argument_error("a file over 6 MiB goes up as a resumable upload"));
    }
    return run_job([&] { return cloud_upload_small(call.app(), *org, *bucket, plugin, body->bytes); });
  });
}

}  // namespace tovel
