#include "scan_state.h"

#include "app.h"

namespace tovel::vault {

std::shared_ptr<ScanState> ScanRegistry::state(std::string_view scope) {
  std::lock_guard lock(mu_);
  if (auto it = states_.find(scope); it != states_.end()) return it->second;
  return states_.emplace(std::string(scope), std::make_shared<ScanState>()).first->second;
}

std::shared_ptr<ScanRegistry> scan_registry(App& app) { return app.get<ScanRegistry>(); }

std::shared_ptr<ScanState> scan_state(App& app, std::string_view scope) { return scan_registry(app)->state(scope); }

}  // namespace tovel::vault
