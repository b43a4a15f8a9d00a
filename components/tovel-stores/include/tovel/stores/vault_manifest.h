#pragma once
// The library folder ".artistvault" inside a scope's library root: what the
// machines that share the folder share. "vault.json" is its manifest.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tovel/stores/store_io.h"

namespace tovel {

// The version this build writes; it reads 0 and 1.
inline constexpr std::uint32_t kLibraryFormatVersion = 1;

struct VaultManifest {
  std::uint32_t formatVersion = kLibraryFormatVersion;
  std::string libraryId;
  std::int64_t createdAtMs = 0;
  std::string createdByDevice;
  std::string createdByUser;
  bool operator==(const VaultManifest&) const = default;
};

fs::path library_folder(const fs::path& library_root);       // {root}/.artistvault
fs::path vault_manifest_path(const fs::path& library_root);  // .../vault.json
fs::path library_state_dir(const fs::path& library_root);    // .../state
fs::path library_thumbs_dir(const fs::path& library_root);   // .../thumbs
// This device's state document in a library: .../state/{deviceId}.json
fs::path state_doc_path(const fs::path& library_root, std::string_view device_id);
// The same below ".artistvault": "state/{deviceId}.json".
std::string own_state_rel(std::string_view device_id);

// The library folder is shared, with other machines and with other users
// of this one: whoever made ".artistvault" and its "state", this user uses
// them when they are real folders. One swapped for a link would have this
// device read and write elsewhere: "library folder {path} is not a real
// folder of this user". To write, this user must also be allowed to:
// "library folder {path} cannot be written by this user ({why})". Folders
// not made yet pass.
enum class LibraryUse { Read, Write };
std::expected<void, std::string> check_library_folders(const fs::path& library_root,
                                                       LibraryUse use = LibraryUse::Write);

// Makes ".artistvault" and its "state" beneath the library root without
// following a link.
std::expected<void, std::error_code> ensure_library_folders(const fs::path& library_root);
// Writes a file of the library folder ("vault.json", "state/{id}.json")
// atomically, every folder on the way beneath the library root opened
// without following a link.
std::expected<void, StoreError> write_library_file(const fs::path& library_root, std::string_view rel_in_folder,
                                                   std::string_view data);

std::string serialize_vault_manifest(const VaultManifest& m);
std::expected<VaultManifest, std::string> parse_vault_manifest(std::string_view text);

// Nothing when the manifest is missing or unreadable (silently) or does not
// parse (reported and moved aside).
std::optional<VaultManifest> load_vault_manifest(const fs::path& path);
std::expected<void, StoreError> save_vault_manifest(const fs::path& path, const VaultManifest& m);

}  // namespace tovel
