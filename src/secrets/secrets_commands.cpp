/*
 * Exposes a chip's named secrets as commands to set, test, list and delete them. Handlers that
 * change a secret work with both the key store and the plug-in data directory, while those that
 * only ask about names use the directory alone. No command here returns a secret's value to the
 * page. Capability errors and other service failures go through reject.
 */
#include "secrets_commands.h"

#include "app_config.h"
#include "key_store_access.h"
#include "local_data/wipe.h"
#include "plugins/plugins_app.h"
#include "tovel/caps/secrets.h"
#include "tovel/stores/store_io.h"

namespace tovel {

void register_secrets_commands(CommandTable& t) {
  t.add("caps_secrets_set", CommandKind::Sync, [](Call& call) -> Reply {
    // The names are unpacked by position into plugin, name and value, so this order and the
    // binding below must change together.
    static const char* const keys_[] = {"pluginId", "name", "value"};
    auto a = text_args(call, keys_);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, name, value] = *a;
    auto keys = app_key_store(call.app());
    caps::PluginKeychain kc{*keys, keychain_service_prefix(app_identifier())};
    auto r = caps::secrets_set(*plugin_registry(call.app()), kc, plugins_data_dir(), plugin, name, value);
    if (!r) return reject(r.error());
    return Json(nullptr);
  });
  t.add("caps_secrets_has", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys_[] = {"pluginId", "name"};
    auto a = text_args(call, keys_);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, name] = *a;
    // No keychain view is passed, so the answer comes from the data directory without opening the
    // key store.
    auto r = caps::secrets_has(*plugin_registry(call.app()), plugins_data_dir(), plugin, name);
    if (!r) return reject(r.error());
    return Json(*r);
  });
  t.add("caps_secrets_list", CommandKind::Sync, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    // Works from the data directory like the check for a single name.
    auto r = caps::secrets_list(*plugin_registry(call.app()), plugins_data_dir(), *plugin);
    if (!r) return reject(r.error());
    return Json(*r);
  });
  t.add("caps_secrets_delete", CommandKind::Sync, [](Call& call) -> Reply {
    static const char* const keys_[] = {"pluginId", "name"};
    auto a = text_args(call, keys_);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, name] = *a;
    auto keys = app_key_store(call.app());
    caps::PluginKeychain kc{*keys, keychain_service_prefix(app_identifier())};
    // Takes the same keychain view and directory as caps_secrets_set, since both places are
    // involved when a secret is stored.
    auto r = caps::secrets_delete(*plugin_registry(call.app()), kc, plugins_data_dir(), plugin, name);
    if (!r) return reject(r.error());
    return Json(nullptr);
  });
}

}  // namespace tovel
