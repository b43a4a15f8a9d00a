#include "artist_vault/vault_watchers.h"
#include "artist_vault/vault_library.h"
#include "tovel/core/log.h"
#include "tovel/core/time.h"
#include "tovel/stores/record_reader.h"
#include "shell_services.h"
#include "knowledge/knowledge_watch.h"

namespace tovel {

std::expected<ActiveModuleSet, std::string> active_module_set_from_json(const Json& v) {
  TOVEL_TRY(r, RecordReader::open(v, "ActiveModuleSet"));
  const Json* mods = r.find("modules");
  if (mods == nullptr) return std::unexpected(missing_field("modules"));
  TOVEL_TRY(list, active_modules_from_json(*mods));
  TOVEL_TRY(source, r.req_string("source"));
  TOVEL_TRY(rev, r.opt_u64("catalogRevision"));
  return ActiveModuleSet{std::move(list), std::move(source), rev};
}

void apply_active_modules(App& app) {
  std::set<std::string> active;
  {
    std::lock_guard lock(app.core().modules_mu);
    for (const auto& m : app.core().modules.value.modules) active.insert(m.id);
  }
  auto host = app.get<ModuleHost>();
  std::unique_lock<std::mutex> hold;
  if (host) hold = std::unique_lock(host->mu);

  // A key is recorded when its start is decided, before it is attempted, and
  // stays recorded whatever the start gives: a later set never retries.
  auto record = [&](const char* key) { return host && host->recorded.insert(key).second; };

  if (active.contains("graph") && record(kKnowledgeWatchKey)) {
    start_knowledge_watch(app);
  }
  if (record(kVaultScopesKey)) {
    // Every open vault scope follows its library from now on.
    for (const auto& scope : vault::vault_scopes(app)) {
      vault::spawn_scan_watcher(app, scope);
      vault::spawn_sync_worker(app, scope);
    }
    log_debug("modules", "vault scopes recorded");
  }
  // Switching a module off stops nothing else: a running knowledge watcher
  // and the vault workers keep running. Only plug-in instances go.
  if (auto cache = app.get<PluginInstanceCache>()) cache->unload_inactive(active);
}

std::expected<ModulesState, ApiError> replace_active_modules(App& app, ActiveModuleSet set) {
  AppCore& core = app.core();
  {
    std::lock_guard lock(core.modules_mu);
    ModulesFile next = core.modules.value;
    next.modules = std::move(set.modules);
    next.source = std::move(set.source);
    next.catalogRevision = set.catalogRevision;
    next.updatedAt = now_ms();
    // Stored first and held only once stored, so that memory never reports
    // a set that is neither stored nor applied.
    if (auto w = save_modules_file(next, core.modules.path); !w) {
      ApiError e = command_error(ApiErrorCode::Io, "failed to persist module set: " + to_text(w.error()));
      e.retryable = true;
      return std::unexpected(std::move(e));
    }
    core.modules.value = std::move(next);
  }
  apply_active_modules(app);
  ModulesState state;
  {
    std::lock_guard lock(core.modules_mu);
    state = modules_state_view(core.modules.value);
  }
  emit_engine_event(app, ev::ModulesChanged{state});
  return state;
}

}  // namespace tovel
