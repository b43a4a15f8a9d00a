/*
 * Answers a plug-in's requests to add, remove and choose vault folders, and builds the status
 * record. The files_ functions pass check_vault_access first and work on the scope it returns,
 * while vault_status takes a scope already settled. Decisions about the roots are read under a
 * short lock that is released before open_vault_library or add_content_root, since those lock the
 * same store.
 */
#include "vault_roots.h"

#include "scan_state.h"
#include "sync_state.h"
#include "tovel/core/log.h"
#include "tovel/stores/vault_index.h"
#include "vault_library.h"
#include "vault_watchers.h"

namespace tovel::vault {

Json vault_status(App& app, std::string_view scope) {
  Json out = Json::object();
  auto h = scope_store(app, scope);
  // Held until the return, so roots and totals describe one state of the store. active_mu is taken
  // inside it; code that holds active_mu must not then wait for this mutex, or the two could
  // deadlock.
  std::lock_guard lock(h->mu);
  std::vector<VaultRoot> roots = h->store.roots;
  std::uint64_t total = 0;
  // Sums the index of each root, so nested roots count shared files twice: 10 files in an outer
  // root, 4 of them also in an inner one, give 14.
  for (const auto& r : roots) total += load_vault_index(h->store, r.id).size();
  auto scan = scan_state(app, scope);
  std::optional<std::string> active;
  {
    std::lock_guard a(scan->active_mu);
    if (scan->active) active = scan->active->taskId;
  }
  const std::int64_t last_scan = scan->lastScanMs.load();
  const std::int64_t last_sync = sync_state(app, scope)->lastSyncedMs.load();
  out["configured"] = find_library_root(roots) != nullptr;
  Json list = Json::array();
  for (const auto& r : roots) list.push_back(vault_root_json(r));
  out["roots"] = std::move(list);
  out["totalAssets"] = total;
  // Zero means no time is recorded, and the key is then left out instead of being sent as 0.
  if (last_scan > 0) out["lastScanMs"] = last_scan;
  if (active) out["activeScanTaskId"] = *active;
  if (last_sync > 0) out["lastSyncedMs"] = last_sync;
  return out;
}

std::expected<Json, ApiError> files_status(App& app, std::string_view plugin_id) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  std::optional<std::string> promote;
  {
    auto h = scope_store(app, *scope);
    std::lock_guard lock(h->mu);
    // The path is copied out so that the promotion can run after the unlock. A scope with no roots
    // leaves it unset and reports configured as false.
    if (find_library_root(h->store.roots) == nullptr && !h->store.roots.empty()) promote = h->store.roots.front().path;
  }
  if (promote) {
    if (auto r = open_vault_library(app, *scope, *promote, LibraryOpen::InBackground); !r) {
      // A failed promotion does not fail the status. If the folder no longer exists, the root list
      // is unchanged and the next call tries again.
      log_warn("artist_vault", "ensure_scope_library_root(" + *scope + "): " + to_diagnostic(r.error()));
    }
  }
  return vault_status(app, *scope);
}

std::expected<VaultRoot, ApiError> files_add_root(App& app, std::string_view plugin_id, std::string_view path) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  bool has_library;
  {
    auto h = scope_store(app, *scope);
    std::lock_guard lock(h->mu);
    has_library = find_library_root(h->store.roots) != nullptr;
  }
  auto root = has_library ? add_content_root(app, *scope, path) : open_vault_library(app, *scope, path, LibraryOpen::OnRequest);
  // Needed for the content branch, since add_content_root starts no sync worker itself.
  if (root) spawn_sync_worker(app, *scope);
  return root;
}

std::expected<void, ApiError> files_remove_root(App& app, std::string_view plugin_id, std::string_view id) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  std::expected<void, std::string> r;
  bool known;
  {
    auto h = scope_store(app, *scope);
    std::lock_guard lock(h->mu);
    // Looked up before the removal, because afterwards a failed save could not be told from an id
    // that was never there.
    known = std::any_of(h->store.roots.begin(), h->store.roots.end(), [id](const VaultRoot& x) { return x.id == id; });
    r = remove_root(h->store, id);
  }
  if (!r) {
    // A root that is gone is notFound; a "roots.json" that could not be
    // written is a failure of the disk, not of the request.
    return std::unexpected(ApiError{known ? ApiErrorCode::Io : ApiErrorCode::NotFound, r.error(), std::nullopt});
  }
  bump_vault_revision(app);
  return {};
}

std::expected<Json, ApiError> files_set_library_root(App& app, std::string_view plugin_id, std::string_view path) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  if (auto r = open_vault_library(app, *scope, path, LibraryOpen::OnRequest); !r) return std::unexpected(r.error());
  return vault_status(app, *scope);
}

}  // namespace tovel::vault
