#pragma once
// The vault store of one scope, private to this machine: the scope's folders
// ("roots.json"), this machine's writer identity and clock ("device.json"),
// and one index file per root (see vault_index.h).
//
// Layout: the store of "main" is the data directory's "artistvault" folder;
// every other scope's store is "artistvault/scopes/{scope}". Every operation
// below runs under the lock of the store's StoreHandle, except
// open_vault_store, which works on a store nothing shares yet.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/json.h"
#include "tovel/stores/index_entry.h"
#include "tovel/stores/store_io.h"

namespace tovel {

inline constexpr std::string_view kLibraryRootKind = "library";
inline constexpr std::string_view kContentRootKind = "content";

// "device.json".
struct DeviceIdentity {
  std::string deviceId;     // random UUID, issued on the first open on a machine
  std::string fingerprint;  // the machine id at the time of issue
  std::int64_t hlc = 0;     // the last stamp issued, milliseconds; 0 when new
  std::optional<std::string> displayName;
  bool operator==(const DeviceIdentity&) const = default;
};

// One entry of "roots.json".
struct VaultRoot {
  std::string id;    // random UUID
  std::string path;  // exactly as the caller gave it
  std::string kind;  // "library" or "content"; only "library" is ever tested
  std::int64_t addedAtMs = 0;
  std::optional<std::string> libraryId;  // set on the library root
  bool operator==(const VaultRoot&) const = default;
};

// The library's state documents as last parsed, and their merge (vault_merge.h).
struct MergeCache;

struct VaultStore {
  fs::path dir;
  DeviceIdentity identity;
  std::vector<VaultRoot> roots;
  // Index lists read or written in this process, by root id (vault_index.h).
  std::map<std::string, std::vector<IndexEntry>, std::less<>> index_cache;
  // The index file each root's open journal extends, by root id (vault_index.h).
  std::map<std::string, std::string, std::less<>> index_journals;
  // Filled by load_merged_state; shared by copies of the store.
  mutable std::shared_ptr<MergeCache> merge_cache;
};

// A scope's store behind its one lock; all holders share the one store.
struct StoreHandle {
  std::mutex mu;
  VaultStore store;
};

fs::path device_identity_path(const fs::path& store_dir);  // {dir}/device.json
fs::path roots_path(const fs::path& store_dir);            // {dir}/roots.json

std::string serialize_device_identity(const DeviceIdentity& id);
std::expected<DeviceIdentity, std::string> parse_device_identity(std::string_view text);
std::string serialize_roots(const std::vector<VaultRoot>& roots);
std::expected<std::vector<VaultRoot>, std::string> parse_roots(std::string_view text);
// The compact reply form: id, path, kind, addedAtMs, then libraryId when set.
Json vault_root_json(const VaultRoot& root);

// Opens (creating as needed) the store in dir. Never fails: an identity whose
// fingerprint is not this machine's is replaced by a new one, corrupt files
// are reported and moved aside, and the clock is caught up with the library.
VaultStore open_vault_store(const fs::path& dir, std::string_view fingerprint, std::string_view display_name);

// The one-time rename of "scopes/vault2" to "scopes/vault" when only the old
// folder exists; a failure is printed and ignored.
void migrate_vault_scopes(const fs::path& artistvault);

// The first root whose kind is "library".
const VaultRoot* find_library_root(const std::vector<VaultRoot>& roots);
VaultRoot* find_library_root(std::vector<VaultRoot>& roots);

std::expected<void, StoreError> save_roots(const VaultStore& store);
std::expected<void, StoreError> save_device_identity(const DeviceIdentity& identity, const fs::path& path);
// Removes the root, its cached index and its index file, then saves
// "roots.json". "no root with id {}" when none has the id; the StoreError's
// text when saving fails (the removal stays in memory).
std::expected<void, std::string> remove_root(VaultStore& store, std::string_view id);

// The device clock's next stamp: the larger of now and the last stamp plus
// one, saved before it is returned (a failed save is ignored).
std::int64_t advance_hlc(VaultStore& store, std::int64_t now);
// How far past this device's wall clock a library document may lead its
// clock: a day.
inline constexpr std::int64_t kClockLeadLimitMs = 24ll * 60 * 60 * 1000;
// Raises the clock to the highest stamp in the library's state documents,
// but never past the wall clock plus kClockLeadLimitMs (a document stamped
// beyond is reported once and followed only that far; its stamps stay as
// they are); never lowers it.
void catch_up_hlc(VaultStore& store);
void catch_up_hlc(VaultStore& store, std::int64_t now);

}  // namespace tovel
