/*
 * Opens a device's local store and maintains its identity, its list of roots and its logical
 * clock. open_vault_store settles the identity first, then loads the roots, and only then calls
 * catch_up_hlc, which needs both to find and read the library's documents. After that, advance_hlc
 * issues stamps and remove_root drops a root from memory and disk. These functions change the
 * VaultStore they are given without locking it, so the caller has to keep calls on one store
 * apart.
 */
#include "tovel/stores/vault_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "tovel/core/exact_json.h"
#include "tovel/core/ids.h"
#include "tovel/core/temp_file.h"
#include "tovel/core/time.h"
#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_index.h"
#include "tovel/stores/vault_manifest.h"
#include "tovel/stores/vault_merge.h"

namespace tovel {

namespace {

using xjson::Field;
using xjson::into;
using xjson::into_opt;

// displayName alone may be absent. The serializer omits its key when unset, so an unset name and
// an empty one stay distinct across a save and load.
std::expected<DeviceIdentity, std::string> read_identity(const xjson::Value& v) {
  DeviceIdentity d;
  auto r = xjson::read_record(v, "DeviceIdentity",
                              {Field{"deviceId", true, into(d.deviceId, xjson::read_string)},
                               Field{"fingerprint", true, into(d.fingerprint, xjson::read_string)},
                               Field{"hlc", true, into(d.hlc, xjson::read_i64)},
                               Field{"displayName", false, into_opt(d.displayName, xjson::read_string)}});
  if (!r) return std::unexpected(r.error());
  return d;
}

std::expected<VaultRoot, std::string> read_root(const xjson::Value& v) {
  VaultRoot root;
  auto r = xjson::read_record(v, "VaultRoot",
                              {Field{"id", true, into(root.id, xjson::read_string)},
                               Field{"path", true, into(root.path, xjson::read_string)},
                               Field{"kind", true, into(root.kind, xjson::read_string)},
                               Field{"addedAtMs", true, into(root.addedAtMs, xjson::read_i64)},
                               Field{"libraryId", false, into_opt(root.libraryId, xjson::read_string)}});
  if (!r) return std::unexpected(r.error());
  return root;
}

void write_root(xjson::PrettyWriter& w, const VaultRoot& root) {
  w.begin_object();
  w.key("id");
  w.string(root.id);
  w.key("path");
  w.string(root.path);
  w.key("kind");
  w.string(root.kind);
  w.key("addedAtMs");
  w.i64(root.addedAtMs);
  // Omitted when unset, not written as null, which matches the optional field in read_root.
  if (root.libraryId) {
    w.key("libraryId");
    w.string(*root.libraryId);
  }
  w.end_object();
}

}  // namespace

fs::path device_identity_path(const fs::path& store_dir) { return store_dir / "device.json"; }
fs::path roots_path(const fs::path& store_dir) { return store_dir / "roots.json"; }

std::string serialize_device_identity(const DeviceIdentity& id) {
  xjson::PrettyWriter w;
  w.begin_object();
  w.key("deviceId");
  w.string(id.deviceId);
  w.key("fingerprint");
  w.string(id.fingerprint);
  w.key("hlc");
  w.i64(id.hlc);
  if (id.displayName) {
    w.key("displayName");
    w.string(*id.displayName);
  }
  w.end_object();
  return w.take();
}

std::expected<DeviceIdentity, std::string> parse_device_identity(std::string_view text) {
  auto v = xjson::parse(text);
  if (!v) return std::unexpected(v.error());
  return read_identity(*v);
}

std::string serialize_roots(const std::vector<VaultRoot>& roots) {
  xjson::PrettyWriter w;
  w.begin_array();
  for (const auto& r : roots) write_root(w, r);
  w.end_array();
  return w.take();
}

std::expected<std::vector<VaultRoot>, std::string> parse_roots(std::string_view text) {
  auto v = xjson::parse(text);
  if (!v) return std::unexpected(v.error());
  return xjson::read_array<VaultRoot>(*v, read_root);
}

// Carries the same keys as write_root, but as a Json value for callers that need one. A new root
// field has to be added here, in write_root and in read_root.
Json vault_root_json(const VaultRoot& root) {
  Json j = Json::object();
  j["id"] = root.id;
  j["path"] = root.path;
  j["kind"] = root.kind;
  j["addedAtMs"] = root.addedAtMs;
  if (root.libraryId) j["libraryId"] = *root.libraryId;
  return j;
}

VaultStore open_vault_store(const fs::path& dir, std::string_view fingerprint, std::string_view display_name) {
  (void)ensure_dir(dir / "index");
  sweep_temp_files(dir);
  sweep_temp_files(dir / "index");
  VaultStore store;
  store.dir = dir;

  const fs::path id_path = device_identity_path(dir);
  // Stays empty when the file is missing, cannot be parsed or carries another fingerprint. All
  // three cases lead to a new deviceId below.
  std::optional<DeviceIdentity> identity;
  if (auto text = read_file_bytes(id_path)) {
    auto parsed = parse_device_identity(*text);
    if (!parsed) {
      report_corrupt(id_path, parsed.error());
    } else if (parsed->fingerprint == fingerprint) {
      // The stored identity is kept whole, including its displayName. The display_name argument is
      // used only for a new identity.
      identity = std::move(*parsed);
    }
  }
  // A new identity starts with hlc 0 and relies on catch_up_hlc at the end to reach the stamps
  // already in the library.
  if (!identity) {
    // A store copied from another machine (or a machine whose id changed)
    // writes shared state under a new name.
    identity = DeviceIdentity{new_uuid(), std::string(fingerprint), 0, std::string(display_name)};
    (void)save_device_identity(*identity, id_path);
  }
  store.identity = std::move(*identity);

  const fs::path r_path = roots_path(dir);
  if (auto text = read_file_bytes(r_path)) {
    auto parsed = parse_roots(*text);
    if (parsed) {
      store.roots = std::move(*parsed);
    } else {
      // The store still opens, with an empty root list.
      report_corrupt(r_path, parsed.error());
    }
  }
  catch_up_hlc(store);
  return store;
}

void migrate_vault_scopes(const fs::path& artistvault) {
  const fs::path scopes = artistvault / "scopes";
  const fs::path from = scopes / "vault2";
  const fs::path to = scopes / "vault";
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return;
  struct stat st {};
  // Only ENOENT shows that the target name is free. lstat also notices a dangling link, and the
  // test matters because a rename can replace an existing empty directory.
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return;
  // If this fails, the old folder normally stays in place, so a later call can try again.
  fs::rename(from, to, ec);
  if (ec) {
    std::string line = "[artistvault] scope rename vault2 -> vault failed: " + os_error_text(ec) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

// The first root of the library kind wins and later ones are ignored. The pointer leads into the
// vector, so adding or erasing roots can invalidate it.
const VaultRoot* find_library_root(const std::vector<VaultRoot>& roots) {
  for (const auto& r : roots) {
    if (r.kind == kLibraryRootKind) return &r;
  }
  return nullptr;
}

VaultRoot* find_library_root(std::vector<VaultRoot>& roots) {
  for (auto& r : roots) {
    if (r.kind == kLibraryRootKind) return &r;
  }
  return nullptr;
}

std::expected<void, StoreError> save_roots(const VaultStore& store) {
  return write_atomic(roots_path(store.dir), serialize_roots(store.roots));
}

std::expected<void, StoreError> save_device_identity(const DeviceIdentity& identity, const fs::path& path) {
  return write_atomic(path, serialize_device_identity(identity));
}

// The root leaves memory and its index files are removed before the list is saved. When the save
// fails, the error is returned and nothing is rolled back.
std::expected<void, std::string> remove_root(VaultStore& store, std::string_view id) {
  auto same = [id](const VaultRoot& r) { return r.id == id; };
  if (std::none_of(store.roots.begin(), store.roots.end(), same)) {
    return std::unexpected("no root with id " + std::string(id));
  }
  // Erases every root with this id, duplicates included. The id must not view text inside
  // store.roots, because it is read again below after the matching elements are gone.
  std::erase_if(store.roots, same);
  if (auto it = store.index_cache.find(id); it != store.index_cache.end()) store.index_cache.erase(it);
  std::error_code ec;
  // A missing index or journal file is no error, since a root may never have been indexed. Other
  // failures stay in ec and do not stop the removal.
  fs::remove(vault_index_path(store.dir, id), ec);
  fs::remove(vault_index_journal_path(store.dir, id), ec);
  store.index_journals.erase(std::string(id));
  if (auto w = save_roots(store); !w) return std::unexpected(to_text(w.error()));
  return {};
}

// Gives a stamp above the last one even when the wall clock stands still or goes back: with hlc
// 1000, a now of 990 yields 1001 and a now of 1500 yields 1500. At INT64_MAX the value stays put,
// as adding one would overflow. The new value is stored in the identity, and a failed save does
// not stop the stamp from being issued.
std::int64_t advance_hlc(VaultStore& store, std::int64_t now) {
  std::int64_t last = store.identity.hlc;
  std::int64_t next = last == INT64_MAX ? last : std::max(now, last + 1);
  store.identity.hlc = next;
  (void)save_device_identity(store.identity, device_identity_path(store.dir));
  return next;
}

void catch_up_hlc(VaultStore& store) { catch_up_hlc(store, static_cast<std::int64_t>(now_ms())); }

void catch_up_hlc(VaultStore& store, std::int64_t now) {
  // No honest clock runs this far ahead: every stamp is at most the wall
  // clock plus the events issued since. A document beyond the margin (a
  // broken clock or a planted file) is not followed, or it would pin every
  // device's clock there and end each later merge in a tie.
  const std::int64_t ceiling = now > INT64_MAX - kClockLeadLimitMs ? INT64_MAX : now + kClockLeadLimitMs;
  // Stays empty when the library has no readable documents, and the clock is then left alone.
  std::optional<std::int64_t> highest;
  // This device's own document is included, so a device.json that lags behind what the device
  // already published is caught up too.
  for (const auto& doc : load_library_docs(store)) {
    std::int64_t m = max_stamp(doc);
    if (m > ceiling) {
      // Shared by all stores in the process, hence the mutex. Each pair of device and stamp is
      // reported once, so repeated calls stay quiet until that document carries a different
      // excessive stamp.
      static std::mutex mu;
      static std::set<std::pair<std::string, std::int64_t>> told;
      bool first;
      {
        std::lock_guard lock(mu);
        first = told.emplace(doc.deviceId, m).second;
      }
      if (first) {
        std::string line = "[tovel-stores] the state document of device " + doc.deviceId + " carries stamp " +
                           std::to_string(m) + ", more than a day past this device's clock (" + std::to_string(now) +
                           "); the clock follows it only to " + std::to_string(ceiling) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
      }
      // The document still counts, but only up to the ceiling. With a ceiling of 5000 and
      // documents at 4000 and 9000, the highest becomes 5000, and an hlc of 3000 rises to 5000.
      m = ceiling;
    }
    if (!highest || m > *highest) highest = m;
  }
  // The clock moves only upwards. When it is already level or ahead, the identity file is not
  // rewritten.
  if (highest && *highest > store.identity.hlc) {
    store.identity.hlc = *highest;
    (void)save_device_identity(store.identity, device_identity_path(store.dir));
  }
}

}  // namespace tovel
