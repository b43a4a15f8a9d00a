/*
 * Binds three command names to the download and stream functions. Each handler reads its arguments
 * first and returns an argument error before any work starts. A download runs inside
 * run_cloud_task and reports through a progress channel; a cancel call reaches it by the id that
 * both calls name.
 */
#include "cloud/download_commands.h"

#include "cloud/download.h"
#include "cloud/file_stream.h"
#include "cloud/session.h"

namespace tovel {

namespace {

Reply finish(std::expected<Json, ApiError> r) {
  if (!r) return reject(std::move(r.error()));
  return std::move(*r);
}

}  // namespace

void register_download_commands(CommandTable& t) {
  t.add("cloud_download_to_file", CommandKind::Blocking, [](Call& call) -> Reply {
    DownloadRequest req;
    auto texts = text_args(call, {"id", "orgId", "bucket", "path", "sha256"});
    if (!texts) return std::unexpected(texts.error());
    // The values are read by position, so these indexes must follow the order of the names in the
    // list above.
    req.id = (*texts)[0];
    req.org_id = (*texts)[1];
    req.bucket = (*texts)[2];
    req.path = (*texts)[3];
    req.sha256 = (*texts)[4];
    auto size = call.arg<std::uint64_t>("size");
    if (!size) return std::unexpected(size.error());
    req.size = *size;
    auto name = call.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    req.name = *name;
    auto open = call.arg<bool>("open");
    if (!open) return std::unexpected(open.error());
    req.open = *open;
    auto ask = call.opt<bool>("ask");
    if (!ask) return std::unexpected(ask.error());
    // A call that leaves out "ask" gets true, the same default as DownloadRequest::ask.
    req.ask = ask->value_or(true);
    auto channel = call.channel();
    if (!channel) return std::unexpected(channel.error());
    ProgressChannel progress = *channel;
    // The lambdas borrow req, progress and call by reference, so the task has to end before this
    // handler returns.
    return finish(run_cloud_task([&] {
      return cloud_download_to_file(call.app(), req, [&progress](std::uint64_t received, std::uint64_t total) {
        progress.send(Json{{"received", received}, {"total", total}});
      });
    }));
  });

  t.add("cloud_download_cancel", CommandKind::Sync, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(id.error());
    cloud_download_cancel(call.app(), *id);
    // The reply is null whether or not a download with this id was running.
    return Json(nullptr);
  });

  t.add("cloud_file_stream_url", CommandKind::Async, [](Call& call) -> Reply {
    auto texts = text_args(call, {"orgId", "bucket", "path", "sha256", "mime"});
    if (!texts) return std::unexpected(texts.error());
    auto size = call.arg<std::uint64_t>("size");
    if (!size) return std::unexpected(size.error());
    // mime is the fifth text read but the last parameter, after the size.
    auto url = cloud_file_stream_url(call.app(), (*texts)[0], (*texts)[1], (*texts)[2], (*texts)[3], *size,
                                     (*texts)[4]);
    if (!url) return reject(url.error());
    return Json(*url);
  });
}

}  // namespace tovel
