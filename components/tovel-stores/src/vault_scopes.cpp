/*
 * Maps scope names to store folders and keeps the open store handles, the main one in main_ and
 * the rest in others_, both guarded by mu_. open_at_startup opens the main store and the scope
 * folders already on disk, and scope_store opens a missing one on first use.
 */
#include "tovel/stores/vault_scopes.h"

#include "tovel/core/text.h"
#include "tovel/core/vault_scope.h"
#include "tovel/stores/identity.h"

namespace tovel {

fs::path vault_store_dir(std::string_view scope) {
  if (scope == kMainScope) return artistvault_dir();
  return artistvault_dir() / "scopes" / std::string(scope);
}

std::shared_ptr<StoreHandle> VaultScopes::open_handle(std::string_view scope) {
  auto h = std::make_shared<StoreHandle>();
  h->store = open_vault_store(vault_store_dir(scope), machine_id(), user_name());
  return h;
}

void VaultScopes::open_at_startup() {
  std::lock_guard lock(mu_);
  // Replaces any handle already in main_, so this belongs before the first scope_store call.
  // Otherwise earlier callers would hold a separate main store.
  main_ = open_handle(kMainScope);
  // Comes before the scan, so that a renamed folder is found and opened under its new name.
  migrate_vault_scopes(artistvault_dir());
  std::error_code ec;
  fs::directory_iterator it(artistvault_dir() / "scopes", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    auto scope = validate_scope(name);
    // The main store lives in the parent folder, so a folder of that name under "scopes" is passed
    // over, as is a name that validation would alter.
    if (!scope || *scope != name || name == kMainScope) continue;
    if (!others_.contains(name)) others_.emplace(name, open_handle(name));
  }
}

std::shared_ptr<StoreHandle> VaultScopes::scope_store(std::string_view scope) {
  // Held while opening, so that two first uses of one scope open it once.
  std::lock_guard lock(mu_);
  if (scope == kMainScope) {
    if (!main_) main_ = open_handle(kMainScope);
    return main_;
  }
  if (auto it = others_.find(scope); it != others_.end()) return it->second;
  return others_.emplace(std::string(scope), open_handle(scope)).first->second;
}

std::vector<std::string> VaultScopes::scopes() const {
  // The main scope is listed even before its store is opened.
  std::vector<std::string> out{std::string(kMainScope)};
  std::lock_guard lock(mu_);
  for (const auto& [name, h] : others_) out.push_back(name);
  return out;
}

}  // namespace tovel
