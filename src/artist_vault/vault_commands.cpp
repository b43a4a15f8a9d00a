#include "vault_commands.h"

#include "scan_state.h"
#include "scanner.h"

namespace tovel {

void install_vault_services(App& app) { app.manage<vault::ScanRegistry>(std::make_shared<vault::ScanRegistry>()); }

void register_vault_commands(CommandTable& t) {
  t.add("caps_files_scan", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto root = call.opt<std::string>("rootId");
    if (!root) return std::unexpected(root.error());
    auto mode = call.opt<std::string>("mode");
    if (!mode) return std::unexpected(mode.error());
    auto action = call.opt<std::string>("action");
    if (!action) return std::unexpected(action.error());
    auto r = vault::scan_control(call.app(), *plugin, *root, *mode, *action);
    if (!r) return reject(r.error());
    return to_json(*r);
  });
}

}  // namespace tovel
