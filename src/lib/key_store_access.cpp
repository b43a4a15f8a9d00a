/*
 * Prefers the application's registered key store; otherwise opens the system's once, on first
 * need, and keeps it for the process.
 */
#include "key_store_access.h"

#include "app_config.h"

namespace tovel {

std::shared_ptr<KeyStore> app_key_store(App& app) {
  if (auto k = app.get<KeyStore>()) return k;
  static auto system = open_system_key_store(app_identifier());
  return system;
}

}  // namespace tovel
