/*
 * Checks a rendered preview and makes it an asset's thumbnail. The size, the Base64 and the PNG
 * header are tested before the store is locked. Under one lock the bytes then go into the
 * thumbnail pool, the digest of the pool file and the optional statistics into this device's
 * state, and the thumbnail path into the index. The pool comes first because the state and the
 * index both name the file by its digest. Marking the vault dirty and raising its revision come
 * last, after the lock is released.
 */
#include "bake_preview.h"

#include <algorithm>
#include <mutex>

#include "asset_lookup.h"
#include "sync_state.h"
#include "tovel/assets/pool.h"
#include "tovel/assets/sniff.h"
#include "tovel/core/base64.h"
#include "tovel/core/time.h"
#include "tovel/stores/own_state.h"
#include "tovel/stores/store_io.h"
#include "tovel/stores/vault_index.h"
#include "tovel/stores/vault_manifest.h"
#include "vault_library.h"

namespace tovel::vault {

namespace {

ApiError invalid(std::string message) {
  return ApiError{ApiErrorCode::InvalidArgument, std::move(message), std::nullopt};
}
ApiError io(std::string message) { return ApiError{ApiErrorCode::Io, std::move(message), std::nullopt}; }

std::string too_large() {
  return "preview larger than the " + std::to_string(kMaxPreviewBytes) + "-byte limit";
}

}  // namespace

std::expected<void, ApiError> bake_preview(App& app, std::string_view plugin_id, const std::string& asset_id,
                                           std::string_view png_base64, const std::optional<VaultBakedStats>& stats) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());
  // Measured on the text first, so a huge argument is not decoded at all.
  if (png_base64.size() / 4 * 3 > kMaxPreviewBytes + 3) return std::unexpected(invalid(too_large()));
  auto bytes = base64_decode(png_base64);
  if (!bytes) return std::unexpected(invalid("bad base64: " + bytes.error()));
  // The exact test; the one on the text allows 3 bytes more because padding makes it overestimate.
  // A preview of exactly 8388608 bytes takes 11184812 characters, which count as 8388609.
  if (bytes->size() > kMaxPreviewBytes) return std::unexpected(invalid(too_large()));
  if (auto png = assets::sniff_png_bytes(*bytes); !png) {
    return std::unexpected(invalid("not a PNG preview: " + png.error()));
  } else if (png->width == 0 || png->height == 0) {
    return std::unexpected(invalid("not a PNG preview: an image without pixels"));
  }

  {
    auto h = scope_store(app, *scope);
    std::lock_guard lock(h->mu);
    VaultStore& store = h->store;
    const auto lib_thumbs = library_thumbs_dir(store.roots);
    if (const VaultRoot* lib = find_library_root(store.roots)) {
      // Checked before the pool is written, so a failure here leaves the library without the
      // preview.
      if (auto real = check_library_folders(lib->path); !real) return std::unexpected(io(real.error()));
    }
    const fs::path pool = lib_thumbs ? *lib_thumbs : artistvault_dir() / "thumbs-local";
    auto digest = assets::pool_write_bytes(pool, *bytes, "png");
    if (!digest) return std::unexpected(io(digest.error()));

    auto thumb = edit_own_state(store, static_cast<std::int64_t>(now_ms()), [&](StateDoc& doc, std::int64_t stamp) {
      asset_state_entry(doc, asset_id).thumb = ThumbCell{*digest, stamp, "ui"};
      return ActivityEntry{"bake", asset_id, std::string("ui"), 0, 0};
    });
    if (!thumb) return std::unexpected(io(thumb.error()));
    if (stats) {
      auto st = edit_own_state(store, static_cast<std::int64_t>(now_ms()), [&](StateDoc& doc, std::int64_t stamp) {
        asset_state_entry(doc, asset_id).stats = StatsCell{*stats, stamp};
        return ActivityEntry{"bake.stats", asset_id, std::nullopt, 0, 0};
      });
      if (!st) return std::unexpected(io(st.error()));
    }

    // Listings show the new thumbnail at once, without a rescan.
    const std::string rel = digest->substr(0, 2) + "/" + *digest + ".png";
    const std::vector<VaultRoot> roots = store.roots;
    for (const auto& root : roots) {
      // A copy, since it is edited here and then handed to the save whole.
      std::vector<IndexEntry> list = load_vault_index(store, root.id);
      auto it = std::find_if(list.begin(), list.end(), [&](const IndexEntry& e) { return e.id == asset_id; });
      if (it == list.end()) continue;
      it->thumbRel = rel;
      it->thumbState = ThumbState::ready;
      if (stats) {
        it->triCount = stats->tris;
        // A mesh count already in the entry is kept; the 1 just fills a gap.
        if (!it->meshCount) it->meshCount = 1;
      }
      // A failed write keeps the cached list changed and the file as it
      // was; the next scan's save writes the entry again.
      (void)save_vault_index(store, root.id, std::move(list));
      break;
    }
  }
  mark_vault_dirty(app, *scope);
  bump_vault_revision(app);
  return {};
}

}  // namespace tovel::vault
