/*
 * Exposes the chips' HTTP and OAuth services as commands. A handler reads its arguments, builds a
 * keychain view for the application, and passes both with the plug-in registry to a caps function
 * that does the work. Argument errors are returned as they come, while errors of the service go
 * through reject. The command kind follows how long a call may wait: network and browser work is
 * blocking, disconnecting is ordered, and the status query runs synchronously.
 */
#include "http_commands.h"

#include "app_config.h"
#include "key_store_access.h"
#include "local_data/wipe.h"
#include "plugins/plugins_app.h"
#include "opener/opener.h"
#include "tovel/caps/fetch_to_blob.h"
#include "tovel/caps/http_fetch.h"
#include "tovel/stores/store_io.h"
#include "tovel/caps/oauth_connect.h"
#include "tovel/caps/oauth_tokens.h"

namespace tovel {

void register_http_commands(CommandTable& t) {
  // The request blocks for up to a minute, so the body runs on the blocking pool.
  t.add("caps_http_fetch", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto req = call.arg<Json>("req");
    if (!req) return std::unexpected(req.error());
    // Declared before the keychain view built from it, so it is destroyed after that view and
    // stays held for the whole request.
    auto keys = app_key_store(call.app());
    // The prefix comes from the application's identifier. The handlers here and those of the
    // secrets commands must build it alike, or an entry stored by one would not be found by
    // another.
    caps::PluginKeychain kc{*keys, keychain_service_prefix(app_identifier())};
    auto r = caps::http_fetch(*plugin_registry(call.app()), kc, *plugin, *req);
    if (!r) return reject(r.error());
    return std::move(*r);
  });
  t.add("caps_http_fetch_to_blob", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto url = call.arg<std::string>("url");
    if (!url) return std::unexpected(url.error());
    // A missing "auth" is no error and is passed on as JSON null; only a failure to read the
    // argument ends the command here.
    auto auth = call.opt<Json>("auth");
    if (!auth) return std::unexpected(auth.error());
    auto keys = app_key_store(call.app());
    caps::PluginKeychain kc{*keys, keychain_service_prefix(app_identifier())};
    auto r = caps::http_fetch_to_blob(*plugin_registry(call.app()), kc, plugins_data_dir(), *plugin, *url,
                                      auth->value_or(Json(nullptr)));
    if (!r) return reject(r.error());
    return Json(*r);
  });
  // Waits up to three minutes for the browser, on the blocking pool.
  t.add("caps_oauth_connect", CommandKind::Blocking, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto provider = call.arg<std::string>("provider");
    if (!provider) return std::unexpected(provider.error());
    auto config = call.arg<Json>("config");
    if (!config) return std::unexpected(config.error());
    App& app = call.app();
    auto keys = app_key_store(app);
    caps::PluginKeychain kc{*keys, keychain_service_prefix(app_identifier())};
    caps::ConnectOptions options;
    // Called by the connect flow when it needs the browser. It reduces the opener's error to its
    // message, because the callback's type carries only text. The application is captured by
    // reference, so the callback must not be kept beyond this handler.
    options.open_url = [&app](const std::string& url) -> std::expected<void, std::string> {
      if (auto r = open_with_os(app, url); !r) return std::unexpected(r.error().message);
      return {};
    };
    auto r = caps::oauth_connect(*plugin_registry(app), kc, *plugin, *provider, *config, options);
    if (!r) return reject(r.error());
    return std::move(*r);
  });
  t.add("caps_oauth_status", CommandKind::Sync, [](Call& call) -> Reply {
    // The order of names matters: text_args results are unpacked by position below. Swapping the
    // two names would still compile, but would look up the provider as a plug-in.
    static const char* const keys_[] = {"pluginId", "provider"};
    auto a = text_args(call, keys_);
    if (!a) return std::unexpected(a.error());
    // Binds by reference into the result, so "a" has to stay in scope while the two names are
    // used.
    auto& [plugin, provider] = *a;
    auto keys = app_key_store(call.app());
    caps::PluginKeychain kc{*keys, keychain_service_prefix(app_identifier())};
    auto r = caps::oauth_status(*plugin_registry(call.app()), kc, plugin, provider);
    if (!r) return reject(r.error());
    return std::move(*r);
  });
  // Waits for a token refresh of the same provider that holds the bundle's
  // lock across its request to the provider: off the window's thread.
  t.add("caps_oauth_disconnect", CommandKind::Ordered, [](Call& call) -> Reply {
    static const char* const keys_[] = {"pluginId", "provider"};
    auto a = text_args(call, keys_);
    if (!a) return std::unexpected(a.error());
    auto& [plugin, provider] = *a;
    auto keys = app_key_store(call.app());
    caps::PluginKeychain kc{*keys, keychain_service_prefix(app_identifier())};
    auto r = caps::oauth_disconnect(*plugin_registry(call.app()), kc, plugin, provider);
    if (!r) return reject(r.error());
    // Success carries no data, so the page receives null.
    return Json(nullptr);
  });
}

}  // namespace tovel
