/*
 * Connects the opener functions to command names, once for the interface and once for plugins.
 * Both sets end in open_with_os or reveal_path and answer null on success; the plugin set first
 * reads a plugin id and checks its capability.
 */
#include "opener_commands.h"

#include "opener.h"
#include "plugins/plugins_app.h"
#include "tovel/caps/capability.h"
#include "tovel/stores/store_io.h"

namespace tovel {

void register_opener_commands(CommandTable& t) {
  t.add("open_path", CommandKind::Blocking, [](Call& call) -> Reply {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    if (auto r = open_with_os(call.app(), *path); !r) return reject(r.error());
    return Json(nullptr);
  });
  t.add("reveal_in_dir", CommandKind::Blocking, [](Call& call) -> Reply {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    if (auto r = reveal_path(call.app(), *path); !r) return reject(r.error());
    return Json(nullptr);
  });
  t.add("data_folder", CommandKind::Async, [](Call&) -> Reply { return Json(data_dir().string()); });

  // The chips' forms: the "opener" capability first, then the same operations.
  auto chip = [](bool reveal) {
    // Captures the flag by value, because the returned handler outlives this call of chip.
    return [reveal](Call& call) -> Reply {
      auto plugin = call.arg<std::string>("pluginId");
      if (!plugin) return std::unexpected(plugin.error());
      auto path = call.arg<std::string>("path");
      if (!path) return std::unexpected(path.error());
      // Comes after both arguments are read and before the path is used, so a refused plugin
      // triggers no lookup on disk.
      if (auto g = caps::check_capability(*plugin_registry(call.app()), *plugin, "opener"); !g) return reject(g.error());
      auto r = reveal ? reveal_path(call.app(), *path) : open_with_os(call.app(), *path);
      if (!r) return reject(r.error());
      return Json(nullptr);
    };
  };
  // One body serves both commands; only the flag chooses between opening and revealing.
  t.add("caps_opener_open", CommandKind::Blocking, chip(false));
  t.add("caps_opener_reveal", CommandKind::Blocking, chip(true));
}

}  // namespace tovel
