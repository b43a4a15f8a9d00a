#pragma once
// The part of start-up that needs no window: stores in their order and the
// background capture of the device profile. Shared by the application and
// the headless driver.
#include <memory>

#include "app.h"

namespace tovel {

// Creates the data directory (a failure is ignored; each store reports its
// own), then opens "settings.json", "device-profile.json", the knowledge base,
// the vault stores of every scope and "modules.json".
std::shared_ptr<AppCore> open_app_core();
// Starts the thread that re-captures the device profile and stores it.
void start_device_profile_capture(std::shared_ptr<AppCore> core);
// The capture's steps, also used by refresh_device_profile.
std::expected<DeviceProfile, StoreError> capture_and_store_device_profile(AppCore& core);

}  // namespace tovel

namespace tovel {

// Registers the state objects and services of every area with the
// application (engines, registries, sessions). Each area adds its line in
// services.cpp; the desktop program and the headless driver both call it.
void install_app_services(App& app);

}  // namespace tovel
