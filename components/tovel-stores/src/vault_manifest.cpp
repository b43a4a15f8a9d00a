/*
 * Fixes where a library keeps its shared data, a ".artistvault" folder under the library root, and
 * reads and writes the manifest stored there. The path helpers only join names and touch no disk.
 * check_library_folders tests the folder and its state subfolder, ensure_library_folders makes
 * sure they exist, and write_library_file writes to a name relative to the folder. The manifest
 * goes through a serialize and parse pair wrapped by the save and load functions, so both sides
 * must keep the same keys and number types.
 */
#include "tovel/stores/vault_manifest.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tovel/core/exact_json.h"

namespace tovel {

fs::path library_folder(const fs::path& library_root) { return library_root / ".artistvault"; }
fs::path vault_manifest_path(const fs::path& library_root) { return library_folder(library_root) / "vault.json"; }
fs::path library_state_dir(const fs::path& library_root) { return library_folder(library_root) / "state"; }
fs::path library_thumbs_dir(const fs::path& library_root) { return library_folder(library_root) / "thumbs"; }
fs::path state_doc_path(const fs::path& library_root, std::string_view device_id) {
  return library_state_dir(library_root) / (std::string(device_id) + ".json");
}
// Relative to the library folder, the form write_library_file takes. For device "d1" it gives
// "state/d1.json", the same file state_doc_path names in full.
std::string own_state_rel(std::string_view device_id) { return "state/" + std::string(device_id) + ".json"; }

namespace {
// Must stay equal to the literal in library_folder, or the writes made beneath the root would land
// in a different folder from the one the path helpers name.
constexpr std::string_view kLibraryFolderName = ".artistvault";
}

// Read use needs only real directories. Write use also needs write and search permission, tested
// for the effective user, because creating an entry in a directory takes both.
std::expected<void, std::string> check_library_folders(const fs::path& library_root, LibraryUse use) {
  for (const fs::path& dir : {library_folder(library_root), library_state_dir(library_root)}) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the directory test below even when it
    // points at a directory.
    if (::lstat(dir.c_str(), &st) != 0) {
      // A folder not created yet passes, so success does not prove that the folders exist. The
      // parent is tested first, and when it is missing there is no state subfolder to look at.
      if (errno == ENOENT) return {};
      return std::unexpected("library folder " + dir.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected("library folder " + dir.string() + " is not a real folder of this user");
    }
    // Whoever made it: what counts is whether this user may write in it.
    if (use == LibraryUse::Write && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return std::unexpected("library folder " + dir.string() + " cannot be written by this user (" +
                             std::strerror(errno) + ")");
    }
  }
  return {};
}

std::expected<void, std::error_code> ensure_library_folders(const fs::path& library_root) {
  return ensure_dirs_beneath(library_root, std::string(kLibraryFolderName) + "/state");
}

std::expected<void, StoreError> write_library_file(const fs::path& library_root, std::string_view rel_in_folder,
                                                   std::string_view data) {
  return write_atomic_beneath(library_root, std::string(kLibraryFolderName) + "/" + std::string(rel_in_folder), data);
}

std::string serialize_vault_manifest(const VaultManifest& m) {
  xjson::PrettyWriter w;
  w.begin_object();
  w.key("formatVersion");
  w.u64(m.formatVersion);
  w.key("libraryId");
  w.string(m.libraryId);
  w.key("createdAtMs");
  w.i64(m.createdAtMs);
  w.key("createdByDevice");
  w.string(m.createdByDevice);
  w.key("createdByUser");
  w.string(m.createdByUser);
  w.end_object();
  return w.take();
}

std::expected<VaultManifest, std::string> parse_vault_manifest(std::string_view text) {
  auto v = xjson::parse(text);
  if (!v) return std::unexpected(v.error());
  using xjson::Field;
  using xjson::into;
  VaultManifest m;
  auto r = xjson::read_record(*v, "VaultManifest",
                              {Field{"formatVersion", true, into(m.formatVersion, xjson::read_u32)},
                               Field{"libraryId", true, into(m.libraryId, xjson::read_string)},
                               Field{"createdAtMs", true, into(m.createdAtMs, xjson::read_i64)},
                               Field{"createdByDevice", true, into(m.createdByDevice, xjson::read_string)},
                               Field{"createdByUser", true, into(m.createdByUser, xjson::read_string)}});
  if (!r) return std::unexpected(r.error());
  return m;
}

// An unreadable file and an unparsable one both give nullopt, and only the second is reported. A
// caller cannot tell the two apart from the result.
std::optional<VaultManifest> load_vault_manifest(const fs::path& path) {
  auto text = read_file_bytes(path);
  if (!text) return std::nullopt;
  auto m = parse_vault_manifest(*text);
  if (!m) {
    report_corrupt(path, m.error());
    return std::nullopt;
  }
  return *m;
}

std::expected<void, StoreError> save_vault_manifest(const fs::path& path, const VaultManifest& m) {
  return write_atomic(path, serialize_vault_manifest(m));
}

}  // namespace tovel
