/*
 * Opens the stores that have to exist before any window does, and captures the device profile,
 * either on the caller's thread or on a detached one.
 */
#include "startup.h"

#include <thread>

#include "tovel/core/time.h"

namespace tovel {

std::shared_ptr<AppCore> open_app_core() {
  (void)ensure_data_dir();
  auto core = std::make_shared<AppCore>();
  core->settings = load_settings(settings_file_path());
  core->device_profile = load_device_profile(device_profile_path());
  core->knowledge = open_knowledge_store(knowledge_dir());
  core->vault_scopes.open_at_startup();
  core->modules = load_modules_file(modules_file_path());
  return core;
}

std::expected<DeviceProfile, StoreError> capture_and_store_device_profile(AppCore& core) {
  // Captured before the lock is taken, so readers of the stored profile wait only for the save.
  DeviceProfile p = capture_device_profile(now_ms());
  std::lock_guard lock(core.device_profile_mu);
  DeviceProfile copy = p;
  auto r = save_device_profile(core.device_profile, std::move(copy));
  if (!r) return std::unexpected(r.error());
  return p;
}

void start_device_profile_capture(std::shared_ptr<AppCore> core) {
  // The lambda's shared pointer keeps the core alive for the detached thread. A failure here is
  // dropped, as no caller is waiting for it.
  std::thread([core] { (void)capture_and_store_device_profile(*core); }).detach();
}

}  // namespace tovel
