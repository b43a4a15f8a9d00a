// caps_notify_send, and the one place where the chip commands are added.
#include "chips.h"
#include "plugins/plugins_app.h"
#include "session.h"
#include "sessions/sessions.h"
#include "tovel/core/identifiers.h"
#include "windows.h"

namespace tovel::chips {

namespace {

ApiError fixed(ApiErrorCode code, std::string message, bool retryable) {
  return ApiError{code, std::move(message), retryable};
}

// Goes from local checks to the network: installed, manifest present, scope declared, session
// available, and only then the send. A plugin that lacks the scope is therefore refused whether or
// not there is a session.
std::expected<void, ApiError> notify_send(App& app, const std::string& plugin_id, const Json& req) {
  auto entry = plugin_registry(app)->find_installed_plugin(plugin_id);
  if (!entry) {
    return std::unexpected(fixed(ApiErrorCode::InvalidArgument,
                                 "plugin '" + plugin_id + "' is not installed / not compatible", false));
  }
  const plugins::PluginManifest* m = entry->manifest();
  if (m == nullptr) {
    return std::unexpected(fixed(ApiErrorCode::InvalidArgument, "plugin '" + plugin_id + "' has no manifest", false));
  }
  // The declared notify scopes stand in for the general capability gate.
  const std::string scope = notification_scope(req);
  // Stays false when the manifest has no capabilities or no notify section, so a missing
  // declaration means refusal.
  bool declared = false;
  if (m->capabilities && m->capabilities->notify) {
    // Scopes are compared as whole strings, with no prefixes or wildcards: a declared "team" does
    // not cover "team:all".
    for (const auto& s : m->capabilities->notify->scopes) declared = declared || s == scope;
  }
  if (!declared) {
    return std::unexpected(fixed(ApiErrorCode::PermissionDenied,
                                 "plugin '" + plugin_id + "' did not declare notify:" + scope, false));
  }
  auto session = require_server_session(app.state());
  if (!session) return std::unexpected(session.error());
  if (auto sent = send_notification(*session, plugin_id, req); !sent) {
    // The one refusal built here that is marked retryable: the same request may succeed later,
    // while the ones above need a different plugin or manifest.
    return std::unexpected(fixed(ApiErrorCode::Internal, sent.error(), true));
  }
  return {};
}

// Replies with the running task as soon as the install has started, so success here does not mean
// the package is installed. Argument errors are returned as they come; an ApiError goes through
// reject.
Reply install_command(Call& call) {
  InstallRequest r;
  auto id = call.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto version = call.arg<std::string>("version");
  if (!version) return std::unexpected(version.error());
  auto sha = call.arg<std::string>("sha256");
  if (!sha) return std::unexpected(sha.error());
  r.id = *id;
  r.version = *version;
  r.sha256 = *sha;
  // Pairs each argument name with the field of r it fills. Whether downloadPath is present later
  // decides between cloud and team server, so these stay optional here and start_plugin_install
  // checks the combination.
  const std::pair<const char*, std::optional<std::string>*> optional_texts[] = {
      {"serverUrl", &r.server_url}, {"token", &r.token}, {"downloadPath", &r.download_path}, {"signature", &r.signature}};
  for (const auto& [key, slot] : optional_texts) {
    auto v = call.opt<std::string>(key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  // The signing key comes from the application's settings, not from the arguments, so a caller
  // cannot supply its own.
  auto task = start_plugin_install(call.app(), r, default_install_settings());
  if (!task) return reject(task.error());
  return to_json(*task);
}

}  // namespace

void register_chips_commands(CommandTable& t) {
  // Waits on the team server: off the window's thread, in call order.
  t.add("caps_notify_send", CommandKind::Ordered, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("pluginId");
    if (!id) return std::unexpected(id.error());
    auto req = call.arg<Json>("req");
    if (!req) return std::unexpected(req.error());
    if (auto r = notify_send(call.app(), *id, *req); !r) return reject(r.error());
    return Json(nullptr);
  });
  // Sync is enough because the call only checks, reserves and starts a thread; the download runs
  // there.
  t.add("install_plugin", CommandKind::Sync, &install_command);
  t.add("sideload_plugin", CommandKind::Blocking, [](Call& call) -> Reply {
    auto bytes = call.arg<std::vector<std::uint8_t>>("bytes");
    if (!bytes) return std::unexpected(bytes.error());
    // A view without a copy, so bytes has to stay alive until sideload_plugin returns.
    std::string_view package(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto status = sideload_plugin(call.app(), package);
    if (!status) return reject(status.error());
    return *status;
  });
  register_window_commands(t);
}

}  // namespace tovel::chips
