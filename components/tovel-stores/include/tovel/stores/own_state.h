#pragma once
// This device's own state document and the frame every edit of it follows:
// load (or start) the document, take one stamp from the device clock, change
// the cells, log the edit, save. Callers hold the store's lock throughout.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tovel/core/state_doc.h"
#include "tovel/stores/vault_store.h"

namespace tovel {

inline constexpr std::size_t kActivityLimit = 300;

// {library root}/.artistvault/state/{deviceId}.json; nothing without a library root.
std::optional<fs::path> own_state_path(const VaultStore& store);

// The document, or a new one (not written) when there is none. "no library
// root configured" without a library root. A document that does not parse
// is left where it is and the edit refused: starting afresh would drop every
// earlier edit of this device from every machine's view.
std::expected<StateDoc, std::string> load_own_state(const VaultStore& store);
std::expected<void, std::string> save_own_state(const VaultStore& store, const StateDoc& doc);

// Appends, keeping the newest kActivityLimit entries.
void push_activity(std::vector<ActivityEntry>& log, ActivityEntry entry);
// The asset's record, inserted empty when the document has none.
AssetState& asset_state_entry(StateDoc& doc, const std::string& id);

// One edit: `change` sets the cells with the stamp and answers the activity
// entry (its hlc and ts are filled in here).
std::expected<void, std::string> edit_own_state(VaultStore& store, std::int64_t now,
                                                const std::function<ActivityEntry(StateDoc&, std::int64_t)>& change);

std::expected<void, std::string> set_material(VaultStore& store, const VaultMaterial& material, std::int64_t now);
std::expected<void, std::string> set_slots(VaultStore& store, const std::string& asset_id,
                                           const std::map<std::string, SlotConfig>& slots, std::int64_t now);

}  // namespace tovel
