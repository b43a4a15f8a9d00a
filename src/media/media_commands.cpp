/*
 * Answers the media requests that plugins make. A handler reads its arguments first, then asks
 * gate() whether the plugin holds the capability, and only then touches a tool or a file. Argument
 * errors go back unchanged, while later failures pass through reject(). The two library commands
 * share on_library_file, which opens the asset and hands it to a reply body. The *_at functions
 * reach the same bodies from a path, with a gate of their own.
 */
#include "media_commands.h"

#include "artist_vault/asset_lookup.h"

#include "plugins/plugins_app.h"
#include "tovel/caps/capability.h"
#include "tovel/core/base64.h"
#include "tovel/core/text.h"
#include "tovel/media/media_tools.h"
#include "tovel/media/probe_file.h"

namespace tovel {

namespace {

ApiError invalid(std::string message) { return ApiError{ApiErrorCode::InvalidArgument, std::move(message), false}; }

// Hands back the capability check's own error, so a caller has only to reject it. The registry is
// fetched from the app at each call rather than kept.
std::expected<void, ApiError> gate(App& app, const std::string& plugin, const char* capability) {
  return caps::check_capability(*plugin_registry(app), plugin, capability);
}

Reply media_status(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  if (auto g = gate(call.app(), *plugin, "media"); !g) return reject(g.error());
  return media::to_json(media::media_tool_status());
}

// Arguments and the progress channel are read before the gate, so a malformed call gets its
// argument error whatever the plugin is granted. The answer is the same status record that
// media_status gives.
Reply media_setup(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  auto progress = call.channel();
  if (!progress) return std::unexpected(progress.error());
  // Accepted for the interface's "update" action; nothing is ever installed.
  auto force = call.opt<bool>("force");
  // Only an error in reading the option matters here; its value changes nothing below.
  if (!force) return std::unexpected(force.error());
  if (auto g = gate(call.app(), *plugin, "media"); !g) return reject(g.error());
  progress->send(media::media_progress("done", std::nullopt, "install yt-dlp + ffmpeg on PATH"));
  return media::to_json(media::media_tool_status());
}

Reply media_convert(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  auto url = call.arg<std::string>("url");
  if (!url) return std::unexpected(url.error());
  auto format = call.arg<std::string>("format");
  if (!format) return std::unexpected(format.error());
  auto progress = call.channel();
  if (!progress) return std::unexpected(progress.error());
  if (auto g = gate(call.app(), *plugin, "media"); !g) return reject(g.error());
  std::string link(trim_unicode_ws(*url));
  if (!link.starts_with("http://") && !link.starts_with("https://")) return reject(invalid("url must be an http(s) link"));
  // An exact match: "MP3" is refused as well.
  if (*format != "mp3" && *format != "wav" && *format != "mp4") return reject(invalid("format must be mp3, wav or mp4"));
  auto dir = media::media_output_dir();
  if (!dir) return reject(dir.error());
  auto channel = *progress;
  // The callback holds a reference to the local `channel`, so it may run only until
  // run_media_convert returns.
  auto r = media::run_media_convert(link, *format, *dir, [&channel](const Json& m) { channel.send(m); });
  if (!r) return reject(r.error());
  return media::to_json(*r);
}

// fd >= 0: the checked file, which the readers and tools use; the path then
// only names it.
Reply probe_reply(const std::filesystem::path& file, int fd) {
  // A failed probe answers null instead of a rejection, so the caller learns that there is no
  // record but not why.
  auto probe = media::probe_file(file, {.fd = fd});
  return probe ? media::to_json(*probe) : Json(nullptr);
}

Reply poster_reply(const std::filesystem::path& file, int fd) {
  auto png = media::extract_video_poster(file, media::kPosterLimit, fd);
  if (!png) return reject(png.error());
  Json j = Json::object();
  // JSON can't carry raw bytes, so the PNG travels as base64 text.
  j["pngB64"] = base64_encode(*png);
  return j;
}

// The chip's "files:library" grant, then its asset id as a file of its own
// vault scope (a cloud-only one refused before any tool runs), then the body.
Reply on_library_file(Call& call, Reply (*body)(const std::filesystem::path&, int)) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  auto asset = call.arg<std::string>("assetId");
  if (!asset) return std::unexpected(asset.error());
  if (auto g = gate(call.app(), *plugin, "files:library"); !g) return reject(g.error());
  auto file = vault::open_asset_file(call.app(), *plugin, *asset, vault::AssetLinks::WithinRoot);
  if (!file) return reject(file.error());
  // `file` stays in scope until the body has returned, which keeps its descriptor open for the
  // tools. The body only borrows the descriptor and must not close it.
  return body(file->path, file->fd.get());
}

Reply files_probe_media(Call& call) { return on_library_file(call, probe_reply); }
Reply files_extract_video_poster(Call& call) { return on_library_file(call, poster_reply); }

}  // namespace

Reply files_probe_media_at(App& app, const std::string& plugin_id, const std::filesystem::path& file) {
  if (auto g = gate(app, plugin_id, "files:library"); !g) return reject(g.error());
  // -1 says that there is no open descriptor, so the file is reached by its path.
  return probe_reply(file, -1);
}

Reply files_extract_video_poster_at(App& app, const std::string& plugin_id, const std::filesystem::path& file) {
  if (auto g = gate(app, plugin_id, "files:library"); !g) return reject(g.error());
  return poster_reply(file, -1);
}

void register_media_commands(CommandTable& t) {
  t.add("caps_media_status", CommandKind::Blocking, media_status);
  t.add("caps_media_setup", CommandKind::Blocking, media_setup);
  t.add("caps_media_convert", CommandKind::Blocking, media_convert);
  t.add("caps_files_probe_media", CommandKind::Blocking, files_probe_media);
  t.add("caps_files_extract_video_poster", CommandKind::Blocking, files_extract_video_poster);
}

}  // namespace tovel
