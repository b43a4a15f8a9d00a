#pragma once
#include <memory>

#include "app.h"
#include "tovel/keystore/key_store.h"

namespace tovel {

// The key store registered with the application (tests put their own in its
// place), else the system's.
std::shared_ptr<KeyStore> app_key_store(App& app);

}  // namespace tovel
