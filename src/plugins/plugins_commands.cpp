#include <string_view>

#include "plugins_app.h"
#include "tovel/plugins/package.h"
#include "tovel/stores/modules_store.h"
#include "tovel/stores/store_io.h"

namespace tovel {

namespace {

ApiError not_retryable(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }

// A name that becomes one file-name segment: 1 to 200 bytes, not "." or
// "..", no slash or backslash, no control character.
std::expected<void, ApiError> validate_identifier(std::string_view value, std::string_view kind) {
  auto refuse = [&] {
    return std::unexpected(
        not_retryable(ApiErrorCode::InvalidArgument, "invalid " + std::string(kind) + " '" + std::string(value) + "'"));
  };
  if (value.empty() || value.size() > 200) return refuse();
  if (value == "." || value == "..") return refuse();
  if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos) return refuse();
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) return refuse();
    // U+0080 to U+009F are C2 80 .. C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < value.size()) {
      auto n = static_cast<unsigned char>(value[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return refuse();
    }
  }
  return {};
}

Reply remove_from(Call& call, const std::filesystem::path& root) {
  auto id = call.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  if (auto v = validate_identifier(*id, "plugin id"); !v) return reject(v.error());
  if (auto r = plugins::remove_plugin_dir(root, *id); !r) {
    return reject(not_retryable(ApiErrorCode::Io, plugins::to_text(r.error())));
  }
  App& app = call.app();
  plugin_engine(app)->unload(*id);
  auto registry = plugin_registry(app);
  registry->reload();
  emit_engine_event(app, ev::PluginsChanged{});
  return registry->list_plugin_status();
}

// Calls the chip's export with the payload's JSON text; the chip's answer is
// passed on as the text it wrote when that is one JSON document, and is null
// otherwise. The check is what makes passing it on sound: the page's bridge
// places an answer's text in its script as it is.
std::expected<std::string, Rejection> call_plugin(Call& call) {
  auto id = call.arg<std::string>("pluginId");
  if (!id) return std::unexpected(id.error());
  auto func = call.arg<std::string>("func");
  if (!func) return std::unexpected(func.error());
  auto payload = call.arg_value("payload");
  if (!payload) return std::unexpected(payload.error());
  App& app = call.app();
  auto entry = plugin_registry(app)->find_installed_plugin(*id);
  if (!entry) {
    return reject(not_retryable(ApiErrorCode::PluginFailed, "plugin '" + *id + "' is not installed / not compatible"));
  }
  {
    std::lock_guard lock(app.core().modules_mu);
    if (!module_is_active(app.core().modules.value.modules, *id)) {
      return reject(not_retryable(ApiErrorCode::ModuleDisabled, "plugin '" + *id + "' is not enabled"));
    }
  }
  auto input = to_compact(**payload);
  if (!input) return reject(not_retryable(ApiErrorCode::Internal, "payload: " + input.error()));
  auto out = plugin_engine(app)->call(*entry, *func, *input);
  if (!out) return reject(not_retryable(ApiErrorCode::PluginFailed, plugins::to_text(out.error())));
  if (!check_json_strict(*out)) return std::string("null");
  return std::move(*out);
}

}  // namespace

void register_plugins_commands(CommandTable& t) {
  t.add("plugins_list_installed", CommandKind::Sync,
        [](Call& call) -> Reply { return plugin_registry(call.app())->list_plugin_status(); });
  t.add("get_plugins_state", CommandKind::Sync,
        [](Call& call) -> Reply { return plugin_registry(call.app())->list_plugin_status(); });
  t.add("plugins_reload", CommandKind::Sync, [](Call& call) -> Reply {
    auto registry = plugin_registry(call.app());
    registry->reload();
    return registry->list_plugin_status();
  });
  t.add("remove_plugin", CommandKind::Sync, [](Call& call) -> Reply { return remove_from(call, plugins_dir()); });
  t.add("remove_sideloaded_plugin", CommandKind::Sync,
        [](Call& call) -> Reply { return remove_from(call, plugins_sideload_dir()); });

  // Chip code never runs on an asynchronous task: the body runs on the
  // blocking pool, whose threads have the stack V8 needs.
  t.add_deferred("plugin_call", CommandKind::Blocking, [](std::shared_ptr<Call> call) {
    auto text = call_plugin(*call);
    if (text) {
      call->answer_json_text(std::move(*text));
    } else {
      call->answer(std::unexpected(std::move(text.error())));
    }
  });
}

}  // namespace tovel
