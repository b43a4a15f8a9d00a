#pragma once
// How other parts of the application turn a chip's asset id into a file:
// the id is looked up in the chip's own vault scope and the file's path is
// formed under the root whose index holds it. Callers that read the file
// take it opened (open_asset_file) and hold no vault lock while they work on it.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"
#include "tovel/core/state_merge.h"
#include "tovel/core/unique_fd.h"
#include "tovel/stores/vault_manifest.h"
#include "tovel/stores/vault_store.h"

namespace tovel::vault {

// The library folder's thumbnail folder of one library root, and below the
// one of a scope.
using tovel::library_thumbs_dir;

// The record through which chips see one indexed file. The entry stays in
// the store's index cache: a record lives only while the store's lock is held.
struct VaultAsset {
  const IndexEntry* entry = nullptr;
  std::string rootId;
  std::optional<std::string> thumbPath;  // absolute, as text
  std::vector<std::string> tags;         // from the merged state; empty where not filled
};

// The scope's library thumbnail folder: ".artistvault/thumbs" of the first
// root whose kind is "library"; none without one.
std::optional<std::filesystem::path> library_thumbs_dir(const std::vector<VaultRoot>& roots);

// A path as the text chips see: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The record of an entry: thumbPath when there is a thumbnail folder and the
// entry has a thumbRel, tags empty.
VaultAsset vault_asset_from_entry(const IndexEntry& entry, std::string root_id,
                                  const std::optional<std::filesystem::path>& thumbs);
// The record in its key order, optional fields left out, tags always written.
Json vault_asset_json(const VaultAsset& asset);

// The asset's merged state, the id taken through the alias table first;
// nullptr when the merged state has none.
const MergedAssetState* merged_state_of(const MergedState& merged, std::string_view id);
// Its tags in the merged state's order; empty without merged state.
std::vector<std::string> merged_tags(const MergedState& merged, std::string_view id);

// The largest file caps_files_read_file answers. The whole file is held in
// memory and answered as one Base64 text a third longer; the chip reads a
// larger file through its path instead.
inline constexpr std::uint64_t kMaxReadFileBytes = 256ull * 1024 * 1024;

// The body of caps_files_read_file: the file's bytes as standard Base64. The
// lookup runs under the store's lock, the read after it is released.
std::expected<std::string, ApiError> read_asset_file(App& app, std::string_view plugin_id, std::string_view asset_id);

// Where an asset lies and whether its bytes are here. `path` is empty when
// the entry's relPath cannot name a file under its root.
struct AssetPathInfo {
  std::string path;
  Hydration hydration = Hydration::hydrated;
  std::string root_path;  // the root holding the entry
  std::string rel_path;   // the entry's relPath; empty with an empty path
};

// How an asset may be reached beneath its root. None: no link on the way
// (the scanner never indexes one). WithinRoot: links are followed when
// they lead to a place beneath the root, which is then opened with no link
// on the way (the media commands, which take linked files by design).
enum class AssetLinks { None, WithinRoot };

// Opens rel_path (an entry's stored relPath) beneath root_path by the rule
// above; -1 with errno set. The name on disk is found whatever its normal
// form, or when it is not UTF-8 (tovel/stores/stored_names.h).
int open_asset_beneath(const std::string& root_path, std::string_view rel_path, int flags, AssetLinks links);

// The file an entry names as the system spells it: asset_file_path with
// each stored segment turned back into the name on disk; the stored form
// where no such entry exists (the file went away). None as asset_file_path.
std::optional<std::filesystem::path> asset_disk_path(std::string_view root_path, std::string_view rel_path);

// The root and the index entry that hold an id.
struct LocatedAsset {
  VaultRoot root;
  IndexEntry entry;
};

// The root's path with each "/"-separated piece of relPath appended as one
// component. None when a piece is empty, "." or "..", so that no entry ever
// names a file outside its root.
std::optional<std::filesystem::path> asset_file_path(std::string_view root_path, std::string_view rel_path);

// The first entry bearing the id (byte for byte), roots and entries in
// their stored order; loads a root's index on first use. The caller holds
// the store's lock.
std::optional<LocatedAsset> locate_asset(VaultStore& store, std::string_view asset_id);

// Looks the id up in the scope's store under its lock. notFound
// "no asset {id}" when no entry bears it.
std::expected<AssetPathInfo, ApiError> find_asset(App& app, std::string_view scope, std::string_view asset_id);

// An asset's file as it was checked: the descriptor is what every use
// reads, so a file swapped for a link after the check is never reached.
struct OpenedAsset {
  std::string path;  // the index's path: names, extensions and cache keys come from it
  std::filesystem::path disk_path;  // the file as the system names it, for a program started by path
  UniqueFd fd;       // the regular file, read-only, close-on-exec
  // The same open file named as a path: "/dev/fd/N". This process can open
  // it; a child tool can when it keeps the descriptor (SpawnOptions::keep_fds).
  std::string fd_path() const { return "/dev/fd/" + std::to_string(fd.get()); }
};

// The asset's file, for a chip's asset id: the chip's id is its scope
// (refused when reserved), then find_asset; a cloud-only placeholder, an
// entry with no usable path and a path that does not reach a regular file
// beneath the root by the link rule ("asset {id} is not on disk") are
// refused. Tests no capability: callers gate first.
std::expected<OpenedAsset, ApiError> open_asset_file(App& app, std::string_view plugin_id, std::string_view asset_id,
                                                     AssetLinks links = AssetLinks::None);

// Tests only: called with the index's path each time open_asset_file has
// opened and checked a file, before its caller uses it, so that a test can
// swap the file at that moment. Empty to remove.
void set_asset_opened_hook(std::function<void(const std::string& path)> hook);

}  // namespace tovel::vault
