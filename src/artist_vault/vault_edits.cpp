/*
 * Turns a chip's change request into one write to this device's state document. The public
 * functions supply only a body; the shared frame resolves the scope, runs the body under the
 * store's mutex with one millisecond time, and announces the change after the unlock. Metadata and
 * tag edits go through edit_own_state, whose callback alters the document and returns the activity
 * entry to log. Slots and materials use the store's own setters.
 */
#include "vault_edits.h"

#include <set>

#include "sync_state.h"
#include "tovel/core/time.h"
#include "tovel/stores/own_state.h"
#include "vault_library.h"

namespace tovel::vault {

namespace {

// The frame around one edit of this device's document.
std::expected<void, ApiError> edit(App& app, std::string_view plugin_id,
                                   const std::function<std::expected<void, std::string>(VaultStore&, std::int64_t)>& body) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  std::expected<void, std::string> r;
  {
    // Declared before the lock guard, so the mutex is released before the handle that keeps it
    // alive.
    auto h = scope_store(app, *scope);
    std::lock_guard lock(h->mu);
    r = body(h->store, static_cast<std::int64_t>(now_ms()));
  }
  // A failed body returns here, so neither the dirty mark nor the revision moves for an edit that
  // did not succeed.
  if (!r) return std::unexpected(ApiError{ApiErrorCode::Io, r.error(), std::nullopt});
  mark_vault_dirty(app, *scope);
  bump_vault_revision(app);
  return {};
}

}  // namespace

std::expected<void, ApiError> set_asset_meta(App& app, std::string_view plugin_id, const std::string& id,
                                             const MetaEdit& m) {
  return edit(app, plugin_id, [&](VaultStore& store, std::int64_t now) {
    return edit_own_state(store, now, [&](StateDoc& doc, std::int64_t stamp) {
      AssetFields& f = asset_state_entry(doc, id).fields;
      // An absent option keeps its field's old value and old stamp, so a rating edit does not make
      // the description look newer.
      if (m.favorite) f.favorite = Lww<bool>{*m.favorite, stamp};
      if (m.rating) f.rating = Lww<std::uint8_t>{*m.rating, stamp};
      if (m.description) f.description = Lww<std::string>{*m.description, stamp};
      std::optional<std::string> d;
      // The log entry has room for one detail: a rating of 4 sent with a favourite is logged as
      // "rating=4", and a description alone gives no detail.
      if (m.rating) {
        d = "rating=" + std::to_string(*m.rating);
      } else if (m.favorite) {
        d = std::string("favorite=") + (*m.favorite ? "true" : "false");
      }
      return ActivityEntry{"meta.set", id, d, 0, 0};
    });
  });
}

std::expected<void, ApiError> set_asset_tags(App& app, std::string_view plugin_id,
                                             const std::vector<std::string>& asset_ids,
                                             const std::vector<std::string>& add,
                                             const std::vector<std::string>& remove) {
  // Removal wins over adding: add {a, b} with remove {b} leaves adds {a}. The set also sorts the
  // removals, which decides the tag logged below.
  const std::set<std::string> removes(remove.begin(), remove.end());
  std::vector<std::string> adds;
  for (const auto& t : add) {
    if (!removes.contains(t)) adds.push_back(t);
  }
  return edit(app, plugin_id, [&](VaultStore& store, std::int64_t now) {
    return edit_own_state(store, now, [&](StateDoc& doc, std::int64_t stamp) {
      for (const auto& id : asset_ids) {
        AssetState& a = asset_state_entry(doc, id);
        for (const auto& t : adds) a.tags.insert_or_assign(t, TagCell{true, stamp});
        // A removed tag stays as a stamped false cell instead of being erased, so the document
        // still records when it was removed.
        for (const auto& t : removes) a.tags.insert_or_assign(t, TagCell{false, stamp});
      }
      std::string e = asset_ids.empty() ? std::string() : asset_ids.front();
      // One entry stands for the whole batch, naming the first asset and first tag. If tags were
      // both added and removed, only the add is logged.
      if (!adds.empty()) return ActivityEntry{"tag.add", e, adds.front(), 0, 0};
      std::optional<std::string> d;
      if (!removes.empty()) d = *removes.begin();
      return ActivityEntry{"tag.remove", e, d, 0, 0};
    });
  });
}

std::expected<void, ApiError> set_asset_slots(App& app, std::string_view plugin_id, const std::string& id,
                                              const std::map<std::string, SlotConfig>& slots) {
  return edit(app, plugin_id,
              [&](VaultStore& store, std::int64_t now) { return set_slots(store, id, slots, now); });
}

std::expected<void, ApiError> update_material(App& app, std::string_view plugin_id, const VaultMaterial& material) {
  return edit(app, plugin_id,
              [&](VaultStore& store, std::int64_t now) { return set_material(store, material, now); });
}

}  // namespace tovel::vault
