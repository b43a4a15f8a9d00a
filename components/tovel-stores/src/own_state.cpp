/*
 * Reads and edits the state document of this device, stored beneath the library root under a name
 * made from the device id. An edit loads the document, takes a new stamp from the store, applies
 * the change, logs it and saves the document whole. Loading and saving both need a library root
 * and check its folders first.
 */
#include "tovel/stores/own_state.h"

#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_manifest.h"

namespace tovel {

namespace {
constexpr const char* kNoLibrary = "no library root configured";
}

std::optional<fs::path> own_state_path(const VaultStore& store) {
  const VaultRoot* lib = find_library_root(store.roots);
  if (lib == nullptr) return std::nullopt;
  return state_doc_path(lib->path, store.identity.deviceId);
}

std::expected<StateDoc, std::string> load_own_state(const VaultStore& store) {
  auto path = own_state_path(store);
  if (!path) return std::unexpected(std::string(kNoLibrary));
  // The root cannot be null here, since own_state_path has just found it in the same list.
  if (auto real = check_library_folders(find_library_root(store.roots)->path); !real) return std::unexpected(real.error());
  auto read = read_state_doc(*path);
  if (!read) return std::unexpected(corrupt_state_doc_text(*path, read.error()));
  // The outer value says the read worked, the inner one whether a document exists. Without one, a
  // new document is filled from the identity below and reaches the disk only when saved.
  if (*read) return std::move(**read);
  StateDoc doc;
  doc.v = 1;
  doc.deviceId = store.identity.deviceId;
  doc.user = store.identity.displayName.value_or(store.identity.deviceId);
  doc.hlc = store.identity.hlc;
  return doc;
}

std::expected<void, std::string> save_own_state(const VaultStore& store, const StateDoc& doc) {
  const VaultRoot* lib = find_library_root(store.roots);
  if (lib == nullptr) return std::unexpected(std::string(kNoLibrary));
  if (auto real = check_library_folders(lib->path); !real) return std::unexpected(real.error());
  // Written beneath the library root without following a link: the folder
  // may be another user's, who could swap "state" at any moment.
  if (auto w = write_library_file(lib->path, own_state_rel(store.identity.deviceId), state_doc_serialize(doc)); !w) {
    return std::unexpected(to_text(w.error()));
  }
  return {};
}

void push_activity(std::vector<ActivityEntry>& log, ActivityEntry entry) {
  const std::size_t n = log.size();
  log.push_back(std::move(entry));
  // `n` is the size before the push. With a limit of 100 and 150 old entries, 150 - 99 = 51 of the
  // oldest go and 151 - 51 = 100 remain.
  if (n >= kActivityLimit) log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(n - (kActivityLimit - 1)));
}

AssetState& asset_state_entry(StateDoc& doc, const std::string& id) { return doc.assets[id]; }

std::expected<void, std::string> edit_own_state(VaultStore& store, std::int64_t now,
                                                const std::function<ActivityEntry(StateDoc&, std::int64_t)>& change) {
  auto doc = load_own_state(store);
  if (!doc) return std::unexpected(doc.error());
  // The stamp is taken only after loading has succeeded, so a failed load does not advance the
  // store's clock.
  const std::int64_t stamp = advance_hlc(store, now);
  ActivityEntry entry = change(*doc, stamp);
  // Both times are set here whatever `change` returned, which is why the callers below pass zeros
  // for them.
  entry.hlc = stamp;
  entry.ts = now;
  doc->hlc = store.identity.hlc;
  push_activity(doc->activity, std::move(entry));
  return save_own_state(store, *doc);
}

std::expected<void, std::string> set_material(VaultStore& store, const VaultMaterial& material, std::int64_t now) {
  return edit_own_state(store, now, [&](StateDoc& doc, std::int64_t stamp) {
    doc.materials.insert_or_assign(material.id, MaterialCell{material, stamp});
    return ActivityEntry{"material.set", material.id, std::nullopt, 0, 0};
  });
}

std::expected<void, std::string> set_slots(VaultStore& store, const std::string& asset_id,
                                           const std::map<std::string, SlotConfig>& slots, std::int64_t now) {
  return edit_own_state(store, now, [&](StateDoc& doc, std::int64_t stamp) {
    // The whole slot map is replaced, not merged: a slot missing from `slots` is gone afterwards.
    // It carries the same stamp as its log entry.
    asset_state_entry(doc, asset_id).fields.slots = Lww<std::map<std::string, SlotConfig>>{slots, stamp};
    return ActivityEntry{"slots.set", asset_id, std::to_string(slots.size()) + " slots", 0, 0};
  });
}

}  // namespace tovel
