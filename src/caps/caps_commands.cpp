/*
 * Registers the synchronous commands that report a capability namespace's version and let a
 * plug-in keep JSON documents. The data commands share one path: read the arguments, check the
 * plug-in's grant against the registry, then call DataStore on the plug-ins' data folder. Argument
 * errors are returned as they come, while refused grants and storage errors go through reject.
 * caps_version consults no registry.
 */
#include "caps_commands.h"

#include "plugins/plugins_app.h"
#include "tovel/caps/capability.h"
#include "tovel/caps/data_store.h"
#include "tovel/stores/store_io.h"

namespace tovel {

void register_caps_commands(CommandTable& t) {
  t.add("caps_version", CommandKind::Sync, [](Call& call) -> Reply {
    auto ns = call.arg<std::string>("ns");
    if (!ns) return std::unexpected(ns.error());
    return Json(caps::namespace_version(*ns));
  });

  t.add("caps_data_get", CommandKind::Sync, [](Call& call) -> Reply {
    // The names bound from the result below match these keys by position, so both must be changed
    // together.
    static const char* const keys[] = {"pluginId", "collection", "id"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, collection, id] = *a;
    if (auto g = caps::require_data_doc(*plugin_registry(call.app()), plugin); !g) return reject(g.error());
    auto r = caps::DataStore::get(plugins_data_dir(), plugin, collection, id);
    if (!r) return reject(caps::fs_error_text(r.error()));
    // The result wraps an optional: a missing document is no error and answers null, while a found
    // one answers its body.
    return *r ? caps::sorted_keys(**r) : Json(nullptr);
  });

  t.add("caps_data_put", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "collection", "id"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    // Read apart from the text arguments because it may be any JSON value. This comes before the
    // grant check, so a missing body is reported first.
    auto body = call.arg<Json>("body");
    if (!body) return std::unexpected(body.error());
    auto& [plugin, collection, id] = *a;
    if (auto g = caps::require_data_doc(*plugin_registry(call.app()), plugin); !g) return reject(g.error());
    auto r = caps::DataStore::put(plugins_data_dir(), plugin, collection, id, *body);
    if (!r) return reject(caps::fs_error_text(r.error()));
    return Json(nullptr);
  });

  t.add("caps_data_query", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "collection"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, collection] = *a;
    if (auto g = caps::require_data_doc(*plugin_registry(call.app()), plugin); !g) return reject(g.error());
    auto r = caps::DataStore::query(plugins_data_dir(), plugin, collection);
    if (!r) return reject(caps::fs_error_text(r.error()));
    // Starting from an array makes an empty collection answer [] and not null. A document "a" with
    // body {"n":1} becomes {"id":"a","body":{"n":1}}.
    Json arr = Json::array();
    for (auto& d : *r) {
      Json o = Json::object();
      o["id"] = d.id;
      o["body"] = caps::sorted_keys(d.body);
      arr.push_back(std::move(o));
    }
    return arr;
  });

  t.add("caps_data_del", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys[] = {"pluginId", "collection", "id"};
    auto a = text_args(call, keys);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, collection, id] = *a;
    if (auto g = caps::require_data_doc(*plugin_registry(call.app()), plugin); !g) return reject(g.error());
    auto r = caps::DataStore::del(plugins_data_dir(), plugin, collection, id);
    if (!r) return reject(caps::fs_error_text(r.error()));
    // Passes on the store's own answer, unlike caps_data_put, which answers null on success.
    return Json(*r);
  });
}

}  // namespace tovel
