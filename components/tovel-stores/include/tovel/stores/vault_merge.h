#pragma once
// The merged view of a store's library, read afresh from its state folder.
// Callers hold the store's lock (they read its roots).
#include <optional>
#include <string_view>
#include <vector>

#include "tovel/core/state_merge.h"
#include "tovel/stores/vault_store.h"

namespace tovel {

// The documents of the library root's state folder ("*.json", in listing
// order), merged. Empty without a library root or a readable folder. A
// document of this device that does not parse is moved aside; another
// device's is skipped.
MergedState load_merged_state(const VaultStore& store);

// The documents themselves, in the same order.
std::vector<StateDoc> load_library_docs(const VaultStore& store);

}  // namespace tovel
