/*
 * Turns folders into vault roots and keeps the root list, the shared library folder, the webview's
 * access and the watchers in step. A path is checked before the store is locked, then the root
 * list is changed and saved under the lock. The allow list, watchers and revision follow after the
 * unlock. That order matters: allow_vault_thumb_dirs and the spawn functions lock the store
 * themselves, so calling them with the mutex held would lock it twice on one thread.
 */
#include "vault_library.h"

#include <sys/stat.h>

#include "plugins/plugins_app.h"
#include "tovel/caps/capability.h"
#include "tovel/core/ids.h"
#include "tovel/core/log.h"
#include "tovel/core/vault_scope.h"
#include "tovel/core/time.h"
#include "tovel/stores/identity.h"
#include "tovel/stores/state_doc.h"
#include "sync_state.h"
#include "vault_watchers.h"
#include "tovel/stores/vault_manifest.h"

namespace tovel::vault {

namespace {

bool is_folder(std::string_view path) {
  // The string copy supplies the ending null that a string_view need not have. stat follows links,
  // so a link to a folder counts as a folder.
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ApiError io_error(std::string message) { return ApiError{ApiErrorCode::Io, std::move(message), std::nullopt}; }

ApiError not_a_folder(std::string_view path) {
  return ApiError{ApiErrorCode::InvalidArgument, "not a folder: " + std::string(path), std::nullopt};
}

// The refusals before a folder may become a root.
std::optional<ApiError> refuse_root(std::string_view path) {
  if (!is_folder(path)) return not_a_folder(path);
  std::error_code ec;
  // Resolves links and dots, so the comparisons below see the real target: a link that leads to
  // the home folder is refused like the home folder itself.
  fs::path canon = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return not_a_folder(path);
  bool home = false;
  if (auto h = home_dir()) {
    std::error_code hec;
    fs::path ch = fs::canonical(*h, hec);
    home = !hec && ch == canon;
  }
  if (canon == canon.root_path() || home) {
    return ApiError{ApiErrorCode::InvalidArgument,
                    "not a vault folder: " + std::string(path) + " is the whole disk or the home folder", std::nullopt};
  }
  return std::nullopt;
}

// Steps under the store's lock; the caller does what follows the unlock.
std::expected<VaultRoot, ApiError> make_library_root(VaultStore& store, std::string_view path, LibraryOpen how) {
  const std::string user = user_name();
  const auto now = static_cast<std::int64_t>(now_ms());
  const fs::path root{std::string(path)};
  // Runs before anything is read or written beneath the root, and again after the folders have
  // been created, since the later writes go into them.
  if (auto real = check_library_folders(root); !real) return std::unexpected(io_error(real.error()));

  std::optional<VaultManifest> manifest = load_vault_manifest(vault_manifest_path(root));
  // Tested before the first write, so a library of a newer format is left untouched. An equal or
  // older version goes on with the manifest as loaded.
  if (manifest && manifest->formatVersion > kLibraryFormatVersion) {
    return std::unexpected(io_error("library format v" + std::to_string(manifest->formatVersion) +
                                    " is newer than this Tovel understands (v" +
                                    std::to_string(kLibraryFormatVersion) + ") — update Tovel; refusing to write"));
  }
  // The library folder may be another user's, shared with us: everything
  // is made and written beneath the root without following a link.
  if (!manifest) {
    // A new library id is made only when no manifest was loaded. Otherwise the existing id is
    // used, so devices sharing the folder record the same libraryId in their root lists.
    VaultManifest fresh{kLibraryFormatVersion, new_uuid(), now, store.identity.deviceId, user};
    if (auto w = write_library_file(root, "vault.json", serialize_vault_manifest(fresh)); !w) {
      return std::unexpected(io_error(to_text(w.error())));
    }
    manifest = std::move(fresh);
  }
  if (auto d = ensure_library_folders(root); !d) return std::unexpected(io_error(os_error_text(d.error())));
  if (auto real = check_library_folders(root); !real) return std::unexpected(io_error(real.error()));

  const fs::path own = state_doc_path(root, store.identity.deviceId);
  // This device's own document holds its edits and exists nowhere else:
  // one that does not parse stays where it is, for the person to mend, and
  // is never replaced by an empty one.
  auto existing = read_state_doc(own);
  if (!existing) {
    std::string why = corrupt_state_doc_text(own, existing.error());
    if (how == LibraryOpen::OnRequest) return std::unexpected(io_error(std::move(why)));
    log_warn("artist_vault", why);
  } else if (!*existing) {
    // Reached when the read succeeded but the inner optional is empty, meaning there is no
    // document yet. The new one starts from the hlc the store already holds for this device.
    StateDoc doc;
    doc.v = 1;
    doc.deviceId = store.identity.deviceId;
    doc.user = user;
    doc.hlc = store.identity.hlc;
    if (auto w = write_library_file(root, own_state_rel(store.identity.deviceId), state_doc_serialize(doc)); !w) {
      return std::unexpected(io_error(to_text(w.error())));
    }
  }

  bool found = false;
  // With A as library and B as content, a request for B gives B the library kind and the
  // manifest's id, and turns A into content. Both keep their root ids and places in the list.
  // Paths are compared as plain text, not resolved.
  for (auto& r : store.roots) {
    if (r.path == path) {
      if (!found) {
        r.kind = std::string(kLibraryRootKind);
        r.libraryId = manifest->libraryId;
        found = true;
      }
    } else if (r.kind == kLibraryRootKind) {
      r.kind = std::string(kContentRootKind);
    }
  }
  if (!found) {
    store.roots.push_back(VaultRoot{new_uuid(), std::string(path), std::string(kLibraryRootKind), now,
                                    manifest->libraryId});
  }
  if (auto w = save_roots(store); !w) return std::unexpected(io_error(to_text(w.error())));
  catch_up_hlc(store);
  const VaultRoot* lib = find_library_root(store.roots);
  if (lib == nullptr) return std::unexpected(io_error("library root not set"));
  // Copied while the caller still holds the lock, because the pointer leads into store.roots and a
  // later change to that vector could leave it dangling.
  return *lib;
}

}  // namespace

std::expected<std::string, ApiError> check_vault_access(App& app, std::string_view plugin_id) {
  if (auto g = caps::check_capability(*plugin_registry(app), plugin_id, "files:library"); !g) {
    return std::unexpected(g.error());
  }
  return check_vault_scope(plugin_id);
}

std::shared_ptr<StoreHandle> scope_store(App& app, std::string_view scope) {
  return app.core().vault_scopes.scope_store(scope);
}

std::vector<std::string> vault_scopes(App& app) { return app.core().vault_scopes.scopes(); }

void bump_vault_revision(App& app) {
  // fetch_add answers the value before the addition, so a counter at 7 sends 8. Reading the
  // counter again instead could pick up another thread's increment.
  std::uint64_t rev = app.core().vault_revision.fetch_add(1) + 1;
  emit_engine_event(app, ev::StoreChanged{ev::StoreName::ArtistVault, rev});
}

void allow_vault_thumb_dirs(App& app) {
  auto allow = app.get<FolderAllowList>();
  if (!allow) return;
  for (const auto& scope : vault_scopes(app)) {
    // The copy lets the mutex go before allow_recursive runs, as its implementation belongs to the
    // host program.
    std::vector<VaultRoot> roots;
    {
      auto h = scope_store(app, scope);
      std::lock_guard lock(h->mu);
      roots = h->store.roots;
    }
    for (const auto& r : roots) allow->allow_recursive(fs::path(r.path));
  }
  allow->allow_recursive(artistvault_dir() / "thumbs-local");
}

std::expected<VaultRoot, ApiError> open_vault_library(App& app, std::string_view scope, std::string_view path,
                                                      LibraryOpen how) {
  if (auto refused = refuse_root(path)) return std::unexpected(*refused);
  std::expected<VaultRoot, ApiError> root;
  {
    auto h = scope_store(app, scope);
    std::lock_guard lock(h->mu);
    root = make_library_root(h->store, path, how);
  }
  // A failure stops here, so the running watchers are not restarted and no change is announced.
  if (!root) return root;
  allow_vault_thumb_dirs(app);
  // Both spawn calls read the roots afresh from the store, so they must come after the new library
  // root is in the list.
  spawn_scan_watcher(app, scope);
  spawn_sync_worker(app, scope);
  bump_vault_revision(app);
  return root;
}

std::expected<VaultRoot, ApiError> add_content_root(App& app, std::string_view scope, std::string_view path) {
  if (auto refused = refuse_root(path)) return std::unexpected(*refused);
  VaultRoot copy;
  {
    auto h = scope_store(app, scope);
    std::lock_guard lock(h->mu);
    auto& roots = h->store.roots;
    auto it = std::find_if(roots.begin(), roots.end(), [path](const VaultRoot& r) { return r.path == path; });
    // A known path answers its entry whatever its kind, so adding the library folder again returns
    // the library root and saves nothing. The watcher restart and the revision below still happen.
    if (it != roots.end()) {
      copy = *it;
    } else {
      roots.push_back(VaultRoot{new_uuid(), std::string(path), std::string(kContentRootKind),
                                static_cast<std::int64_t>(now_ms()), std::nullopt});
      if (auto w = save_roots(h->store); !w) return std::unexpected(io_error(to_text(w.error())));
      copy = roots.back();
    }
  }
  allow_vault_thumb_dirs(app);
  spawn_scan_watcher(app, scope);
  bump_vault_revision(app);
  return copy;
}

}  // namespace tovel::vault
