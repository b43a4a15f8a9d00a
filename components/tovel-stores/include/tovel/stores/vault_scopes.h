#pragma once
// The process's open vault stores, one per scope: "main" opened at start-up,
// the others opened on first use (or at start-up when their folder exists)
// and kept until the process ends.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/stores/vault_store.h"

namespace tovel {

// artistvault_dir() / "scopes" / scope, or artistvault_dir() for "main".
fs::path vault_store_dir(std::string_view scope);

class VaultScopes {
 public:
  // Start-up: opens "main", runs the scope-folder migration, then opens every
  // folder under "scopes" whose name is valid UTF-8, is its own scope name
  // and is not "main"; anything else there is passed over silently.
  void open_at_startup();

  // The scope's handle, opening its store on first use (with this machine's
  // id and the user's name). The name must have passed validate_scope.
  std::shared_ptr<StoreHandle> scope_store(std::string_view scope);

  // "main", then every other open scope in byte order.
  std::vector<std::string> scopes() const;

 private:
  std::shared_ptr<StoreHandle> open_handle(std::string_view scope);

  mutable std::mutex mu_;
  std::shared_ptr<StoreHandle> main_;
  std::map<std::string, std::shared_ptr<StoreHandle>, std::less<>> others_;
};

}  // namespace tovel
