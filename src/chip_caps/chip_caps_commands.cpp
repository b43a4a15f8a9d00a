/*
 * Answers web parts' calls about a chip's folder roots and about the message bus between chips.
 * The manifest declares root aliases and a separate store holds their paths; listing joins the two
 * by alias, and binding writes the store and unloads the chip. Bus commands check a capability
 * that names the topic, dataset or other chip, then act on the bus held by the plugin engine;
 * unsubscribing asks only that the chip be installed. A request differs in that it runs the target
 * chip's code and returns its answer.
 */
#include "chip_caps_commands.h"

#include <map>

#include "plugins/plugins_app.h"
#include "tovel/caps/capability.h"
#include "tovel/caps/data_store.h"
#include "tovel/caps/fs_roots.h"
#include "tovel/caps/roots_file.h"
#include "tovel/plugins/manifest.h"
#include "tovel/stores/modules_store.h"

namespace tovel {

namespace {

ApiError not_retryable(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }

std::expected<void, ApiError> gate(App& app, const std::string& plugin, const std::string& cap) {
  return caps::check_capability(*plugin_registry(app), plugin, cap);
}

}  // namespace

Json list_plugin_roots(App& app, std::string_view plugin_id) {
  Json out = Json::array();
  auto entry = plugin_registry(app)->find_installed_plugin(plugin_id);
  if (!entry || entry->manifest() == nullptr) return out;
  std::map<std::string, std::string, std::less<>> bound;
  // Keyed by alias for the join below; if an alias is stored twice, the later path wins.
  for (auto& b : caps::read_root_bindings(plugin_id)) bound[b.alias] = b.path;
  const auto& m = *entry->manifest();
  if (!m.capabilities) return out;
  // The manifest drives the loop, so a stored alias it no longer declares is left out. With "in"
  // and "out" declared and paths stored for "out" and "old", the answer is "in" with null and
  // "out" with its path.
  for (const auto& decl : m.capabilities->fsRoots) {
    Json r = Json::object();
    r["alias"] = decl.alias;
    r["prompt"] = decl.prompt ? Json(*decl.prompt) : Json(nullptr);
    auto it = bound.find(decl.alias);
    r["path"] = it == bound.end() ? Json(nullptr) : Json(it->second);
    out.push_back(std::move(r));
  }
  return out;
}

void register_chip_caps_commands(CommandTable& t) {
  t.add("caps_list_roots", CommandKind::Sync, [](Call& call) -> Reply {
    auto id = call.arg<std::string>("pluginId");
    if (!id) return std::unexpected(id.error());
    return list_plugin_roots(call.app(), *id);
  });

  t.add("caps_bind_root", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "alias", "path"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, alias, path] = *a;
    App& app = call.app();
    auto entry = plugin_registry(app)->find_installed_plugin(plugin);
    if (!entry) {
      return reject(
          not_retryable(ApiErrorCode::PluginFailed, "plugin '" + plugin + "' is not installed / not compatible"));
    }
    const plugins::PluginManifest* m = entry->manifest();
    if (m == nullptr) return reject(not_retryable(ApiErrorCode::PluginFailed, "plugin has no manifest"));
    // Only an alias from the manifest may be bound; a manifest without capabilities declares none,
    // so every alias is refused.
    bool declared = false;
    if (m->capabilities) {
      for (const auto& d : m->capabilities->fsRoots) declared = declared || d.alias == alias;
    }
    if (!declared) {
      return reject(not_retryable(ApiErrorCode::InvalidArgument,
                                  "plugin '" + plugin + "' does not declare fs root '" + alias + "'"));
    }
    // Bound on a throwaway FsRoots just for its verdict, so a refused alias or path is never
    // written to the store.
    caps::FsRoots probe;
    if (auto b = probe.bind(alias, path); !b) {
      return reject(not_retryable(ApiErrorCode::InvalidArgument, caps::to_text(b.error())));
    }
    // Written before the unload: the other way round, a call in between could build an instance
    // with the old folder and keep it. A failed write leaves the running instance alone.
    if (auto w = caps::store_root_binding(plugin, alias, path); !w) {
      return reject(not_retryable(ApiErrorCode::Io, w.error()));
    }
    // The next call builds an instance that sees the new folder.
    plugin_engine(app)->unload(plugin);
    return list_plugin_roots(app, plugin);
  });

  t.add("caps_bus_publish", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "topic"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto payload = call.arg<Json>("payload");
    if (!payload) return std::unexpected(payload.error());
    auto& [plugin, topic] = *a;
    App& app = call.app();
    if (auto g = gate(app, plugin, "bus:pub:" + topic); !g) return reject(g.error());
    Json body = caps::sorted_keys(*payload);
    // publish() only names the recipients; the loop below does the sending. With no recipients the
    // answer is still null, so the publisher is not told whether anyone listened.
    auto recipients = plugin_engine(app)->bus()->publish(plugin, topic, body);
    // Delivered once the bus is released, in recipient order.
    caps::BusMessage msg{topic, plugin, body};
    for (const auto& r : recipients) publish_to_ui(app, r, msg);
    return Json(nullptr);
  });

  t.add("caps_bus_subscribe", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "topic"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, topic] = *a;
    if (auto g = gate(call.app(), plugin, "bus:sub:" + topic); !g) return reject(g.error());
    plugin_engine(call.app())->bus()->subscribe(plugin, topic);
    return Json(nullptr);
  });

  t.add("caps_bus_unsubscribe", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "topic"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, topic] = *a;
    // No "bus:sub:" capability is needed to leave a topic, so a chip that has lost it can still
    // unsubscribe.
    if (!plugin_registry(call.app())->find_installed_plugin(plugin)) {
      return reject(
          not_retryable(ApiErrorCode::InvalidArgument, "plugin '" + plugin + "' is not installed / not compatible"));
    }
    plugin_engine(call.app())->bus()->unsubscribe(plugin, topic);
    return Json(nullptr);
  });

  // Runs the target chip's code, so on the blocking pool, never on a task.
  t.add("caps_bus_request", CommandKind::Blocking, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "target", "method"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto payload = call.arg<Json>("payload");
    if (!payload) return std::unexpected(payload.error());
    auto& [plugin, target, method] = *a;
    App& app = call.app();
    if (auto g = gate(app, plugin, "bus:rpc:" + target); !g) return reject(g.error());
    // Checked after the capability, so even a chip granted "bus:rpc:" on its own id is refused.
    if (target == plugin) return reject(not_retryable(ApiErrorCode::InvalidArgument, "a plugin cannot RPC itself"));
    auto entry = plugin_registry(app)->find_installed_plugin(target);
    if (!entry) {
      return reject(not_retryable(ApiErrorCode::InvalidArgument,
                                  "bus target '" + target + "' is not installed / not compatible"));
    }
    {
      // The lock covers this one check and is released before the target's code runs; held longer,
      // a slow call would block everyone who needs the module list.
      std::lock_guard lock(app.core().modules_mu);
      if (!module_is_active(app.core().modules.value.modules, target)) {
        return reject(not_retryable(ApiErrorCode::ModuleDisabled, "bus target '" + target + "' is not enabled"));
      }
    }
    // The caller's capability covers the target as a whole; which methods can be reached is up to
    // the target's own manifest.
    if (entry->manifest() == nullptr || !plugins::plugin_serves(*entry->manifest(), method)) {
      return reject(not_retryable(ApiErrorCode::PermissionDenied,
                                  "bus target '" + target + "' does not serve '" + method + "'"));
    }
    // The engine takes and returns JSON as text, hence the conversion on both sides of the call.
    auto input = to_compact(*payload);
    if (!input) return reject(not_retryable(ApiErrorCode::Internal, "payload: " + input.error()));
    auto out = plugin_engine(app)->call(*entry, method, *input);
    if (!out) return reject(not_retryable(ApiErrorCode::PluginFailed, plugins::to_text(out.error())));
    // Output that is not strict JSON becomes null, not an error: a target answering {"a":1 without
    // the closing brace looks to the caller like one that answered null.
    auto parsed = parse_json_strict(*out);
    return parsed ? caps::sorted_keys(*parsed) : Json(nullptr);
  });

  t.add("caps_bus_offer", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "datasetId", "blobId"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto meta = call.arg<Json>("meta");
    if (!meta) return std::unexpected(meta.error());
    auto& [plugin, dataset, blob] = *a;
    if (auto g = gate(call.app(), plugin, "bus:serve:" + dataset); !g) return reject(g.error());
    // The offer carries a blob id and its metadata, not the content; caps_bus_pull hands the same
    // two back.
    plugin_engine(call.app())->bus()->offer(plugin, dataset, blob, caps::sorted_keys(*meta));
    return Json(nullptr);
  });

  t.add("caps_bus_pull", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "source", "datasetId"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, source, dataset] = *a;
    // Pulling needs the same "bus:rpc:" capability as a request to that chip; there is none per
    // dataset on this side.
    if (auto g = gate(call.app(), plugin, "bus:rpc:" + source); !g) return reject(g.error());
    auto offer = plugin_engine(call.app())->bus()->pull(source, dataset);
    // Nothing on offer is a normal outcome and answers null.
    if (!offer) return Json(nullptr);
    Json o = Json::object();
    o["blobId"] = offer->blob_id;
    o["meta"] = offer->meta;
    return o;
  });
}

}  // namespace tovel
