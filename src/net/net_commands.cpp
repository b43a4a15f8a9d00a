// The studio network's commands. Their failures answer the NetError JSON
// form {code, message}, not an ApiError.
#include <fstream>
#include <sstream>

#include "dialogs/dialogs.h"
#include "handler.h"
#include "net_host.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel {

using net::NetError;
using net::NetErrorKind;

namespace {

// A failure goes directly to the responder, because call.answer would expect an ApiError. That is
// why the commands that can fail with a NetError are registered as deferred ones.
void answer(Call& call, std::expected<Json, NetError> r) {
  if (r) {
    call.answer(std::move(*r));
  } else {
    call.invocation().responder->reject(net::net_error_json(r.error()));
  }
}

std::shared_ptr<NetHost> host_of(Call& call) {
  auto h = call.app().get<NetHost>();
  if (h) return h;
  // Without a start-up (tests of other areas) the network is simply absent.
  static auto empty = std::make_shared<NetHost>();
  return empty;
}

NetError cant_read(std::string why) { return net::net_error(NetErrorKind::ConfInvalid, "can't read the file: " + why); }

std::expected<std::string, NetError> read_conf_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(cant_read(os_error_text(std::error_code(errno, std::system_category()))));
  std::stringstream ss;
  // With an empty file this marks `ss` as failed, not `in`, so the result is an empty text and the
  // parser decides about it.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(cant_read(os_error_text(std::error_code(errno, std::system_category()))));
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::unexpected(cant_read("stream did not contain valid UTF-8"));
  return text;
}

std::expected<Json, NetError> import_conf(App& app, NetHost& host, bool delete_file) {
  auto picked = dialog_pick_file(app, {DialogFilter{"WireGuard config", {"conf"}}});
  if (!picked) return std::unexpected(cant_read(picked.error().message));
  // No file was picked: the answer is null, and nothing has been changed.
  if (!*picked) return Json(nullptr);
  const std::string path = **picked;
  auto text = read_conf_file(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = net::parse_wireguard_conf(*text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!host.key_store) return std::unexpected(net::net_error(NetErrorKind::KeyStoreUnavailable, "no key store"));
  if (auto s = net::save_tunnel_config(*host.key_store, parsed->config); !s) return std::unexpected(s.error());
  // Reached only once the configuration is in the key store, so a file that fails to parse or to
  // be stored is never deleted. A failed removal is ignored, since the import itself has
  // succeeded.
  if (delete_file) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  // Saved before the relay file is written, because that file's vpnRequired is read back from the
  // preference.
  save_net_prefs(true);
  if (host.service) {
    if (auto r = tunnel_service_start(host, true); !r) return std::unexpected(r.error());
    write_dcc_relay_file(host);
  } else {
    // Without a service no gateway was started at launch, and only start-up creates one.
    host.restart_required = true;
  }
  Json out = Json::object();
  out["summary"] = net::summarize_tunnel_config(parsed->config);
  out["warnings"] = parsed->warnings;
  out["view"] = build_net_view(host);
  return out;
}

std::expected<Json, NetError> remove_conf(NetHost& host) {
  save_net_prefs(false);
  // The tunnel is stopped before its configuration is removed, and a failed stop leaves the stored
  // item in place. Without a service this succeeds at once.
  if (auto r = tunnel_service_start(host, false); !r) return std::unexpected(r.error());
  if (!host.key_store) return std::unexpected(net::net_error(NetErrorKind::KeyStoreUnavailable, "no key store"));
  if (auto r = host.key_store->remove(); !r) return std::unexpected(r.error());
  write_dcc_relay_file(host);
  // The gateway from launch lives on after the configuration is gone, so the view has to ask for a
  // restart.
  if (host.service) host.restart_required = true;
  return build_net_view(host);
}

std::expected<Json, NetError> set_enabled(NetHost& host, bool enabled) {
  save_net_prefs(enabled);
  auto r = tunnel_service_start(host, enabled);
  // Runs even if the start failed, because the preference has already changed and the relay file
  // must repeat it. The error is returned only afterwards.
  write_dcc_relay_file(host);
  Json view = build_net_view(host);
  if (!r) return std::unexpected(r.error());
  return view;
}

}  // namespace

void register_net_commands(CommandTable& t) {
  t.add("net_status", CommandKind::Sync, [](Call& call) -> Reply { return build_net_view(*host_of(call)); });
  t.add_deferred("net_set_enabled", CommandKind::Blocking, [](std::shared_ptr<Call> call) {
    auto enabled = call->arg<bool>("enabled");
    // A bad argument still answers in the ApiError form; the NetError form begins with the
    // operation itself.
    if (!enabled) return call->answer(std::unexpected(enabled.error()));
    answer(*call, set_enabled(*host_of(*call), *enabled));
  });
  t.add_deferred("net_import_conf", CommandKind::Blocking, [](std::shared_ptr<Call> call) {
    auto del = call->arg<bool>("deleteFile");
    if (!del) return call->answer(std::unexpected(del.error()));
    answer(*call, import_conf(call->app(), *host_of(*call), *del));
  });
  t.add_deferred("net_remove_conf", CommandKind::Blocking,
                 [](std::shared_ptr<Call> call) { answer(*call, remove_conf(*host_of(*call))); });
}

}  // namespace tovel
