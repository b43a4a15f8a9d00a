/*
 * Turns the arguments of each substance and fernwick command into a description, a render, a cook,
 * the start of another application or a small status answer. Each handler reads its arguments
 * first, then has the plugin's capability checked, and only after that looks for programs, opens
 * files or downloads. Failures to read an argument are returned as they are, while later failures
 * go through reject. The three render commands share render_in_temp and differ in the callable
 * that supplies its input. Cook and cancel run as separate commands and meet in the cook registry
 * under plugin and request id.
 */
#include "substance_commands.h"

#include <algorithm>

#include "cook_registry.h"
#include "fernwick.h"
#include "opener/opener.h"
#include "plugins/plugins_app.h"
#include "sbs_cache.h"
#include "sbs_cook.h"
#include "sbs_describe.h"
#include "sbs_handoff.h"
#include "sbs_render.h"
#include "tovel/caps/capability.h"
#include "tovel/core/base64.h"
#include "tovel/core/identifiers.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel {

namespace {

using namespace substance;
namespace fs = std::filesystem;

// Handlers that work on a server file call server_session_for_cap instead, which takes the same
// capability name and also yields the session their download needs.
std::expected<void, ApiError> gate(App& app, const std::string& plugin, const char* capability) {
  return caps::check_capability(*plugin_registry(app), plugin, capability);
}

// An asset target needs the grant; a server target also a team-server session.
std::expected<void, ApiError> require_substance_cap(App& app, const std::string& plugin, const SbsTarget& target) {
  if (std::holds_alternative<AssetTarget>(target)) return gate(app, plugin, "substance");
  // Only success or failure matters here: the session is dropped, since resolve_sbs_target and
  // sbs_cook are given the application and the plugin and not a session.
  auto s = server_session_for_cap(app, plugin, "substance");
  if (!s) return std::unexpected(s.error());
  return {};
}

// The decoder's own message is kept behind "bad base64 sbsar: ", and the bytes are moved out of
// the local result so that a large archive is not copied.
std::expected<std::vector<std::uint8_t>, ApiError> decode_sbsar(const std::string& b64) {
  auto bytes = base64_decode_strict(b64);
  if (!bytes) return std::unexpected(sbs_error(ApiErrorCode::InvalidArgument, "bad base64 sbsar: " + bytes.error()));
  return std::move(*bytes);
}

// Keeps the order of the renderer's list. The list starts as an array and not as null, so a render
// without maps answers {"maps":[]}.
Reply maps_reply(const std::expected<std::vector<SbsRenderMap>, ApiError>& maps) {
  if (!maps) return reject(maps.error());
  Json list = Json::array();
  for (const auto& m : *maps) list.push_back(to_json(m));
  Json j = Json::object();
  j["maps"] = std::move(list);
  return j;
}

// The render in a fresh working folder, removed afterwards whatever happened.
// input_fd >= 0: the input prepare answers is that descriptor's "/dev/fd/N".
template <class Prepare>
Reply render_in_temp(const char* label, std::uint32_t size_log2, Prepare prepare, int input_fd = -1) {
  // Looked up before the folder is made, so a missing renderer leaves nothing to remove.
  auto program = find_sbsrender();
  if (!program) return reject(sbs_error(ApiErrorCode::InvalidArgument, kSbsrenderNotFound));
  auto dir = sbs_temp_dir(label);
  if (!dir) return reject(dir.error());
  // The placeholder error is overwritten by one of the two branches below. Keeping the outcome in
  // a variable, where an early return would skip the removal, lets a failed prepare and a failed
  // render both reach remove_tree.
  std::expected<std::vector<SbsRenderMap>, ApiError> maps = std::unexpected(ApiError{});
  // A failed prepare means the renderer is not started. The variable input stays in scope in the
  // else branch, where its path is used.
  if (std::expected<fs::path, ApiError> input = prepare(*dir); !input) maps = std::unexpected(input.error());
  else maps = sbsrender_render(*program, *input, *dir / "out", size_log2, input_fd);
  (void)remove_tree(*dir);
  // The folder is already gone here, so each map has to carry what to_json needs without going
  // back to the output files.
  return maps_reply(maps);
}

Reply substance_describe(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  auto target = call.arg_with<SbsTarget>("target", read_sbs_target);
  if (!target) return std::unexpected(target.error());
  if (auto g = require_substance_cap(call.app(), *plugin, *target); !g) return reject(g.error());
  auto resolved = resolve_sbs_target(call.app(), *plugin, *target);
  if (!resolved) return reject(resolved.error());
  auto desc = sbs_describe(resolved->sbsar, resolved->fd_num());
  if (!desc) return reject(desc.error());
  // Two dereferences: the first opens the expected, the second follows the pointer it holds to the
  // description.
  return sbsar::to_json(**desc);
}

// Runs the cook to its end before answering. A request id is optional and serves to make the cook
// reachable for substance_cancel while this call is still waiting.
Reply substance_cook(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  auto req = call.arg_with<SbsCookRequest>("req", read_cook_request);
  if (!req) return std::unexpected(req.error());
  if (auto g = require_substance_cap(call.app(), *plugin, req->target); !g) return reject(g.error());
  if (req->request_id)
    if (auto v = validate_request_id(*req->request_id); !v) return reject(v.error());
  // The limit is clamped to 1000 to 600000 ms, with 120000 when none is given: 0 becomes 1000 and
  // 3600000 becomes 600000. Clamping happens on the unsigned number, before the conversion to the
  // signed milliseconds, so a huge request cannot turn negative.
  CookJob job{*req, *plugin, std::chrono::milliseconds(std::clamp<std::uint64_t>(req->timeout_ms.value_or(120000), 1000, 600000)), nullptr};
  // The id has passed its check by now, so a malformed one never becomes a registry key. Without
  // an id the flag stays null and nothing is registered.
  if (req->request_id) job.cancel = register_cook(*plugin, *req->request_id);
  // The destructor takes the registration back on each way out below, the rejected cook included.
  // It must be set up right after register_cook, before anything that can return.
  struct Unregister {
    CancelFlag flag;
    ~Unregister() {
      if (flag) unregister_cook(flag);
    }
  } unregister{job.cancel};
  auto r = sbs_cook(call.app(), job);
  if (!r) return reject(r.error());
  return to_json(*r);
}

// Answers null whether or not a cook with this id is running, because the outcome of cancel_cook
// is not looked at. The id passes the same check as in substance_cook, and the plugin is part of
// the lookup.
Reply substance_cancel(Call& call) {
  auto args = text_args(call, {"pluginId", "requestId"});
  if (!args) return std::unexpected(args.error());
  auto& [plugin, id] = *args;
  if (auto g = gate(call.app(), plugin, "substance"); !g) return reject(g.error());
  if (auto v = validate_request_id(id); !v) return reject(v.error());
  cancel_cook(plugin, id);
  return Json(nullptr);
}

// A missing renderer is a normal answer here, {"ok":false,"path":null}, whereas render_in_temp
// rejects the call for the same reason.
Reply substance_available(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  if (auto g = gate(call.app(), *plugin, "substance"); !g) return reject(g.error());
  auto found = find_sbsrender();
  Json j = Json::object();
  j["ok"] = found.has_value();
  // File names may hold bytes that are not UTF-8, which JSON text may not. They are replaced, so
  // in that case the text shown differs from the real path.
  j["path"] = found ? Json(replace_invalid_utf8(found->string())) : Json(nullptr);
  return j;
}

// Two layers are opened: the outer one reports a value that cannot be read as the number, the
// inner one an absent argument. Only absence gives the default 9, the same as in SbsCookResult; as
// a power of two that is 512.
std::expected<std::uint32_t, Rejection> size_arg(Call& call) {
  auto size = call.opt<std::uint32_t>("sizeLog2");
  if (!size) return std::unexpected(size.error());
  return size->value_or(9);
}

Reply substance_render(Call& call) {
  auto args = text_args(call, {"pluginId", "sbsarB64"});
  if (!args) return std::unexpected(args.error());
  auto size = size_arg(call);
  if (!size) return std::unexpected(size.error());
  if (auto g = gate(call.app(), (*args)[0], "substance"); !g) return reject(g.error());
  // Decoded before render_in_temp is entered, so bad base64 creates no folder and starts no
  // process.
  auto bytes = decode_sbsar((*args)[1]);
  if (!bytes) return reject(bytes.error());
  // Capturing by reference is fine because render_in_temp calls the lambda before it returns,
  // while bytes is still alive.
  return render_in_temp("render", *size, [&](const fs::path& dir) -> std::expected<fs::path, ApiError> {
    fs::path file = dir / "material.sbsar";
    if (auto w = write_whole_file(file, *bytes); !w) return std::unexpected(w.error());
    return file;
  });
}

Reply substance_render_asset(Call& call) {
  auto args = text_args(call, {"pluginId", "assetId"});
  if (!args) return std::unexpected(args.error());
  auto size = size_arg(call);
  if (!size) return std::unexpected(size.error());
  if (auto g = gate(call.app(), (*args)[0], "substance"); !g) return reject(g.error());
  auto file = open_sbsar_asset(call.app(), (*args)[0], (*args)[1]);
  if (!file) return reject(file.error());
  // The asset is read where it lies, through the file that was checked.
  const fs::path input = file->fd_path();
  // The variable file owns the descriptor and must outlive the render, which it does as a local of
  // this handler. The lambda ignores the working folder, which then holds only the output.
  return render_in_temp(
      "render-asset", *size, [&](const fs::path&) -> std::expected<fs::path, ApiError> { return input; },
      file->fd.get());
}

Reply substance_render_server_file(Call& call) {
  auto args = text_args(call, {"pluginId", "coll", "fileId"});
  if (!args) return std::unexpected(args.error());
  auto size = size_arg(call);
  if (!size) return std::unexpected(size.error());
  auto& [plugin, coll, file_id] = *args;
  auto session = server_session_for_cap(call.app(), plugin, "substance");
  if (!session) return reject(session.error());
  // Always the current version, downloaded afresh; the cache is not used.
  // The names are captured one by one: clang 14 (the fuzz build) cannot
  // capture structured bindings by default.
  auto fetch = [&, &plugin = plugin, &coll = coll, &id = file_id](const fs::path& dir) {
    // The working folder is passed where a cache folder is expected, so the download disappears
    // with it after the render.
    return fetch_sbsar_into_cache(*session, plugin, coll, id, std::nullopt, dir, false);
  };
  return render_in_temp("render-server", *size, fetch);
}

Reply substance_open_in_player(Call& call) {
  auto args = text_args(call, {"pluginId", "name", "sbsarB64"});
  if (!args) return std::unexpected(args.error());
  auto& [plugin, name, b64] = *args;
  if (auto g = gate(call.app(), plugin, "substance"); !g) return reject(g.error());
  auto bytes = decode_sbsar(b64);
  if (!bytes) return reject(bytes.error());
  auto dir = sbs_temp_dir("player");
  if (!dir) return reject(dir.error());
  // The name comes from the plugin and goes through player_file_name before it becomes part of a
  // path. The folder is not removed after a successful start, as the player may read the file once
  // this command has returned.
  fs::path file = *dir / player_file_name(name);
  if (auto w = write_whole_file(file, *bytes); !w) return reject(w.error());
  if (auto o = open_in_player(call.app(), file); !o) return reject(o.error());
  return Json(nullptr);
}

Reply substance_open_server_file_in_player(Call& call) {
  auto args = text_args(call, {"pluginId", "coll", "fileId"});
  if (!args) return std::unexpected(args.error());
  auto& [plugin, coll, file_id] = *args;
  auto session = server_session_for_cap(call.app(), plugin, "substance");
  if (!session) return reject(session.error());
  // Both names are checked before they are joined into the name of a folder that is removed and
  // made again below.
  if (auto v = validate_identifier(coll, "collection"); !v) return reject(v.error());
  if (auto v = validate_identifier(file_id, "fileId"); !v) return reject(v.error());
  // Must pass before remove_tree and create_directories, so nothing under the player folder is
  // deleted or written until then.
  if (auto own = ensure_own_folder(sbs_player_dir()); !own) return reject(own.error());
  // The name depends on collection and file id alone: "mats" and "f1" give "mats-f1" before
  // sbs_safe_name. Opening the same file again therefore replaces the earlier download and does
  // not add another folder.
  fs::path target = sbs_player_dir() / sbs_safe_name(coll + "-" + file_id, 200);
  (void)remove_tree(target);
  // With an error code the call reports failure as an Io rejection and does not throw.
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return reject(sbs_error(ApiErrorCode::Io, ec.message()));
  auto file = fetch_sbsar_into_cache(*session, plugin, coll, file_id, std::nullopt, target, true);
  if (!file) return reject(file.error());
  if (auto o = open_in_player(call.app(), *file); !o) return reject(o.error());
  return Json(nullptr);
}

Reply substance_open_asset_in_player(Call& call) {
  auto args = text_args(call, {"pluginId", "assetId"});
  if (!args) return std::unexpected(args.error());
  if (auto g = gate(call.app(), (*args)[0], "substance"); !g) return reject(g.error());
  auto file = open_sbsar_asset(call.app(), (*args)[0], (*args)[1]);
  if (!file) return reject(file.error());
  // The player is another application the desktop starts by name: it gets
  // the path, checked a moment ago; no descriptor can travel that way.
  if (auto o = open_with_os(call.app(), file->disk_path.string()); !o)
    return reject(sbs_error(ApiErrorCode::Internal, "open in Player: " + o.error().message));
  return Json(nullptr);
}

Reply substance_open_server_file_in_designer(Call& call) {
  auto args = text_args(call, {"pluginId", "coll", "fileId"});
  if (!args) return std::unexpected(args.error());
  auto& [plugin, coll, file_id] = *args;
  auto session = server_session_for_cap(call.app(), plugin, "substance");
  if (!session) return reject(session.error());
  // Looked up after the session check, so a plugin without the grant does not learn whether the
  // program is installed, and before the download, so a missing program costs no transfer.
  auto designer = find_designer();
  if (!designer) return reject(sbs_error(ApiErrorCode::InvalidArgument, "Substance 3D Designer not found"));
  // Unlike the player command, this one goes through the cache, and the program is handed the
  // cached file itself.
  auto cached = cached_server_sbsar(*session, plugin, coll, file_id, std::nullopt);
  if (!cached) return reject(cached.error());
  if (auto o = open_in_designer(*designer, cached->sbsar); !o) return reject(o.error());
  return Json(nullptr);
}

Reply fernwick_status_command(Call& call) {
  auto args = text_args(call, {"pluginId", "root"});
  if (!args) return std::unexpected(args.error());
  if (auto g = gate(call.app(), (*args)[0], "tools:fernwick"); !g) return reject(g.error());
  auto root = check_fernwick_root((*args)[1]);
  if (!root) return reject(root.error());
  // Works on the root that check_fernwick_root returned, not on the text the plugin sent.
  return fernwick_status(*root);
}

Reply fernwick_setup_command(Call& call) {
  auto plugin = call.arg<std::string>("pluginId");
  if (!plugin) return std::unexpected(plugin.error());
  if (auto g = gate(call.app(), *plugin, "tools:fernwick"); !g) return reject(g.error());
  return reject(fernwick_setup_error());
}

}  // namespace

void register_substance_commands(CommandTable& t) {
  // Each body reads its arguments, passes the gate and does its file,
  // process and network work as one job on the blocking pool.
  t.add("caps_substance_describe", CommandKind::Blocking, substance_describe);
  t.add("caps_substance_cook", CommandKind::Blocking, substance_cook);
  // A cook keeps its job until sbs_cook returns, so the cancel has to arrive as a job of its own
  // beside it.
  t.add("caps_substance_cancel", CommandKind::Blocking, substance_cancel);
  t.add("caps_substance_available", CommandKind::Blocking, substance_available);
  t.add("caps_substance_render", CommandKind::Blocking, substance_render);
  t.add("caps_substance_render_asset", CommandKind::Blocking, substance_render_asset);
  t.add("caps_substance_render_server_file", CommandKind::Blocking, substance_render_server_file);
  t.add("caps_substance_open_in_player", CommandKind::Blocking, substance_open_in_player);
  t.add("caps_substance_open_server_file_in_player", CommandKind::Blocking, substance_open_server_file_in_player);
  t.add("caps_substance_open_asset_in_player", CommandKind::Blocking, substance_open_asset_in_player);
  t.add("caps_substance_open_server_file_in_designer", CommandKind::Blocking, substance_open_server_file_in_designer);
  // These two ask for "tools:fernwick", so a grant for "substance" alone does not open them.
  t.add("caps_tools_fernwick_status", CommandKind::Blocking, fernwick_status_command);
  t.add("caps_tools_fernwick_setup", CommandKind::Blocking, fernwick_setup_command);
}

}  // namespace tovel
