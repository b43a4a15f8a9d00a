/*
 * Installs plugin packages under root/id/version, removes them, and clears what an interrupted
 * install left behind. install_package checks the digest and names, unpacks into a ".staging"
 * folder next to the target, checks the manifest there, moves the folder into place, records the
 * version in "current" and prunes older copies. The folder tree is the shared state, and the
 * ".staging" suffix marks folders that may be deleted at any cleanup. An installed copy stays
 * untouched until the new one has passed its checks.
 */
#include "tovel/plugins/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "tovel/caps/capability.h"
#include "tovel/core/base64.h"
#include "tovel/core/text.h"
#include "tovel/plugins/digest.h"
#include "tovel/plugins/manifest.h"
#include "tovel/stores/store_io.h"

namespace tovel::plugins {

namespace fs = std::filesystem;

namespace {

// The two empty fields are the expected and actual digests, which only a Sha256Mismatch fills.
InstallError io(std::string t) { return {InstallError::Kind::Io, std::move(t), {}, {}}; }
InstallError extract(std::string t) { return {InstallError::Kind::Extract, std::move(t), {}, {}}; }
InstallError invalid(std::string t) { return {InstallError::Kind::Invalid, std::move(t), {}, {}}; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The version becomes one folder name, so anything that would span or leave a path level is
// refused. It need not be a number: "nightly" passes, and prune then leaves such a folder alone.
bool valid_version_folder_name(std::string_view v) {
  if (v.empty() || v == "." || v == ".." || v.find('/') != std::string_view::npos ||
      v.find('\0') != std::string_view::npos) {
    return false;
  }
  // A version named like a staging folder would be swept away at start-up.
  return !(v.size() >= 8 && v.substr(v.size() - 8) == ".staging");
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Cleanup is best effort: its failure is dropped so that it cannot hide the result the caller is
// about to return.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Owns the libarchive handle, so the many early returns in unpack still free it.
struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct DiskArchive {
  archive* a = archive_write_disk_new();
  ~DiskArchive() { archive_write_free(a); }
};

// A folder held back until the files are written. rel comes from entry_rel_path, and mode holds
// permission bits only.
struct DirEntry {
  std::string rel;
  mode_t mode;
  time_t mtime;
};

// The entry path inside the package, or an error that refuses the package.
// Leading "./" parts are dropped; the empty result is skipped by the caller.
std::expected<std::string, std::string> entry_rel_path(const char* raw) {
  if (raw == nullptr) return std::unexpected("failed to iterate over archive (entry without a path)");
  std::string_view p(raw);
  if (!p.empty() && p.front() == '/') return std::unexpected("refusing absolute path `" + std::string(p) + "`");
  std::vector<std::string_view> parts;
  // Splits on '/' and drops empty parts, so "./ui//main.js" becomes "ui/main.js". The test uses <=
  // so that a trailing slash gives one last empty part.
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Compares the whole part, so a name like "..a" passes while "a/../b" is refused.
    if (part == "..") return std::unexpected("refusing path with `..`: `" + std::string(p) + "`");
    if (!part.empty() && !(part == "." && parts.empty())) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto part : parts) {
    if (part == ".") continue;
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

// Writes files as they are read and folders in a second pass. An error can leave dest partly
// filled, so the caller must delete it.
std::expected<void, std::string> unpack(std::string_view package, const fs::path& dest) {
  ReadArchive in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  archive_read_support_format_gnutar(in.a);
  if (archive_read_open_memory(in.a, package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected(std::string(archive_error_string(in.a) ? archive_error_string(in.a) : "not a gzip tar archive"));
  }
  DiskArchive out;
  // Entry paths are checked above and re-rooted under the staging folder,
  // which is an absolute path, so libarchive's absolute-path refusal cannot
  // be used; the other two guards stay as a second line.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::vector<DirEntry> dirs;
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.a, &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still comes with a usable header, so only harder failures end the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected("failed to iterate over archive");
    auto rel = entry_rel_path(archive_entry_pathname(e));
    if (!rel) return std::unexpected(rel.error());
    // A hard link shows up through its link name, not its file type, so both have to be tested.
    // With no links unpacked, no entry can redirect the path of a later one.
    if (archive_entry_hardlink(e) != nullptr || archive_entry_filetype(e) == AE_IFLNK) {
      return std::unexpected("refusing link entry `" + *rel + "`");
    }
    mode_t type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR) return std::unexpected("refusing special file `" + *rel + "`");
    // The package root, usually "./", has nothing to create. The skip sits after the type tests,
    // so a link or device with that path is still refused.
    if (rel->empty()) continue;
    if (type == AE_IFDIR) {
      // The mask drops the setuid, setgid and sticky bits; files get the same treatment below.
      dirs.push_back(DirEntry{*rel, archive_entry_perm(e) & 0777, archive_entry_mtime(e)});
      continue;
    }
    fs::path target = dest / *rel;
    // The entry belongs to the reader and is changed in place. It stays valid until the next
    // header is read, which is long enough for the writer to use it.
    archive_entry_set_pathname(e, target.c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(out.a, e) != ARCHIVE_OK) {
      return std::unexpected("failed to unpack `" + target.string() + "`: " +
                             (archive_error_string(out.a) ? archive_error_string(out.a) : "write failed"));
    }
    const void* buf;
    size_t size;
    la_int64_t offset;
    for (;;) {
      int rr = archive_read_data_block(in.a, &buf, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr != ARCHIVE_OK && rr != ARCHIVE_WARN) return std::unexpected("failed to unpack `" + target.string() + "`: truncated archive");
      // The offset is passed along because blocks of a sparse file need not follow one another.
      if (archive_write_data_block(out.a, buf, size, offset) != ARCHIVE_OK) {
        return std::unexpected("failed to unpack `" + target.string() + "`: " +
                               (archive_error_string(out.a) ? archive_error_string(out.a) : "write failed"));
      }
    }
    // libarchive sets the mode and time of the file here, so this must follow the last data block.
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK) {
      return std::unexpected("failed to unpack `" + target.string() + "`");
    }
  }
  // Folders last, deepest names first, so a read-only folder does not stop
  // its own files from being written.
  std::sort(dirs.begin(), dirs.end(), [](const DirEntry& a, const DirEntry& b) { return a.rel > b.rel; });
  // "a/b" sorts before "a", so the time of a parent is set after its subfolders were made, which
  // would otherwise change it again. The mode gets 0700 added, turning 0555 into 0755, so the
  // owner can still delete the contents later.
  for (const auto& d : dirs) {
    fs::path p = dest / d.rel;
    std::error_code ec;
    fs::create_directories(p, ec);
    // symlink_status does not follow links, so only a real folder passes.
    if (ec || !fs::is_directory(fs::symlink_status(p))) return std::unexpected("failed to create `" + p.string() + "`");
    ::chmod(p.c_str(), d.mode | 0700);
    struct utimbuf t{d.mtime, d.mtime};
    ::utime(p.c_str(), &t);
  }
  return {};
}

std::expected<std::string, std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (!is_valid_utf8(s)) return std::unexpected("stream did not contain valid UTF-8");
  return s;
}

// Compares the manifest with the id and version the caller asked for, because those named the
// folders. All failures here are of kind Invalid, and the caller removes the staging folder.
std::expected<void, InstallError> check_staged(const fs::path& staging, std::string_view id, std::string_view version) {
  auto text = read_text(staging / "manifest.json");
  if (!text) return std::unexpected(invalid("manifest.json unreadable: " + text.error()));
  auto doc = parse_json_strict(*text);
  if (!doc) return std::unexpected(invalid("manifest.json invalid: " + doc.error()));
  auto m = staged_manifest_from_json(*doc);
  if (!m) return std::unexpected(invalid("manifest.json invalid: " + m.error()));
  if (m->schemaVersion != 1) return std::unexpected(invalid("unsupported schemaVersion " + std::to_string(m->schemaVersion)));
  if (m->id != id) return std::unexpected(invalid("manifest id " + m->id + " != " + std::string(id)));
  if (m->version != version) {
    return std::unexpected(invalid("manifest version " + m->version + " != " + std::string(version)));
  }
  if (!is_file_in_package(staging, m->ui)) return std::unexpected(invalid("UI entry " + m->ui + " missing"));
  return {};
}

// Puts the staged folder in place of the target. When a copy of the same
// version is installed, the two are swapped in one step, so a failure leaves
// the installed copy where it was; the old copy then sits in the staging
// path and is removed (or swept at the next start).
std::expected<void, InstallError> move_into_place(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  // Looks at the entry itself rather than at what a link points to, so a link to a folder takes
  // the remove path further down.
  auto st = fs::symlink_status(target, ec);
  bool exists = !ec && st.type() != fs::file_type::not_found;
  if (exists && st.type() == fs::file_type::directory) {
    // An exchange needs both paths to exist on one file system, which holds since they are
    // siblings. Afterwards the staging path holds the old copy.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      remove_quietly(staging);
      return {};
    }
    // These three codes are taken to mean that exchange is not supported here; any other is a real
    // failure and ends the move with both folders in place.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return std::unexpected(io(os_error_text(std::error_code(errno, std::generic_category()))));
    }
    // No exchange on this file system: move the old copy aside first and put
    // it back when the new one cannot take its place.
    fs::path aside = target;
    // The suffix lets prune and sweep_tmp_leftovers collect the folder after a crash: "1.2.0"
    // becomes "1.2.0.replaced.staging".
    aside += ".replaced.staging";
    // A rename onto a folder with contents fails, so an earlier leftover has to go first.
    remove_quietly(aside);
    fs::rename(target, aside, ec);
    if (ec) return std::unexpected(io(os_error_text(ec)));
    fs::rename(staging, target, ec);
    if (ec) {
      // A separate error code keeps ec for the report, since putting the old copy back would
      // overwrite it.
      std::error_code back;
      fs::rename(aside, target, back);
      return std::unexpected(io(os_error_text(ec)));
    }
    remove_quietly(aside);
    return {};
  }
  if (exists) {
    fs::remove(target, ec);  // a file or link of that name is no installed copy
    if (ec) return std::unexpected(io(os_error_text(ec)));
  }
  fs::rename(staging, target, ec);
  if (ec) return std::unexpected(io(os_error_text(ec)));
  return {};
}

void prune(const fs::path& chip, std::string_view installed) {
  std::error_code ec;
  fs::directory_iterator it(chip, ec);
  if (ec) return;
  struct Candidate {
    Version v;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    std::string name = it->path().filename().string();
    if (ends_with(name, ".staging")) {
      remove_quietly(it->path());
      continue;
    }
    // Skipped by name, so the installed version survives even when it is older than the others.
    if (name == installed) continue;
    // Folders whose names do not parse as a version are never candidates and stay.
    if (auto v = parse_version(name)) candidates.push_back({*v, it->path()});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.v > b.v; });
  // Starts at 1 because index 0 is the newest candidate, the one to keep.
  for (std::size_t i = 1; i < candidates.size(); ++i) remove_quietly(candidates[i].path);
}

}  // namespace

std::string to_text(const InstallError& e) {
  switch (e.kind) {
    case InstallError::Kind::Sha256Mismatch:
      return "sha256 mismatch: expected " + e.expected + ", got " + e.got;
    case InstallError::Kind::Extract:
      return "extract failed: " + e.text;
    case InstallError::Kind::Invalid:
      return "package invalid: " + e.text;
    case InstallError::Kind::Io:
      return "io error: " + e.text;
  }
  return e.text;
}

std::expected<fs::path, InstallError> install_package(const fs::path& root, std::string_view id,
                                                      std::string_view version, std::string_view expected_sha256,
                                                      std::string_view package) {
  std::string got = sha256_hex(package);
  // Only the expected digest is lowered, so this relies on sha256_hex returning lower-case digits.
  // Nothing on disk has been touched yet.
  if (lower_ascii(expected_sha256) != got) {
    return std::unexpected(InstallError{InstallError::Kind::Sha256Mismatch, {}, std::string(expected_sha256), got});
  }
  // Both names become path parts below, so they must be checked before the paths are built and
  // remove_quietly runs on one of them.
  if (!caps::is_valid_segment(id)) return std::unexpected(invalid("invalid plugin id " + caps::quoted(id)));
  if (!valid_version_folder_name(version)) return std::unexpected(invalid("invalid version " + caps::quoted(version)));

  fs::path chip = root / std::string(id);
  fs::path staging = chip / (std::string(version) + ".staging");
  fs::path target = chip / std::string(version);
  // Files left from an interrupted run would otherwise mix with the new ones.
  remove_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(io(os_error_text(ec)));

  if (auto r = unpack(package, staging); !r) {
    remove_quietly(staging);
    return std::unexpected(extract(r.error()));
  }
  if (auto r = check_staged(staging, id, version); !r) {
    remove_quietly(staging);
    return std::unexpected(r.error());
  }
  if (auto r = move_into_place(staging, target); !r) {
    remove_quietly(staging);
    return std::unexpected(r.error());
  }
  Json current = Json::object();
  current["version"] = std::string(version);
  // Written only after the move, so "current" does not name a version that is not in place. A
  // failed write is ignored and the install still counts as done.
  if (auto text = to_compact(current)) (void)write_atomic(chip / "current", *text);
  // Has to come after the move, since prune would delete the staging folder.
  prune(chip, version);
  return target;
}

// Removes all versions of a plugin at once. A plugin that is not there counts as success, so a
// repeated call does no harm.
std::expected<void, InstallError> remove_plugin_dir(const fs::path& root, std::string_view id) {
  if (!caps::is_valid_segment(id)) return std::unexpected(invalid("invalid plugin id " + caps::quoted(id)));
  fs::path chip = root / std::string(id);
  std::error_code ec;
  if (!fs::exists(chip, ec)) {
    // exists follows links and says no for a dangling one, so this second look makes sure that
    // such a link is still removed.
    auto st = fs::symlink_status(chip, ec);
    if (st.type() != fs::file_type::symlink) return {};
  }
  fs::remove_all(chip, ec);
  if (ec) return std::unexpected(io(os_error_text(ec)));
  return {};
}

// Searches two levels, root and then each plugin folder, for ".staging" entries. It must not
// overlap with an install, whose live staging folder looks just like a leftover.
void sweep_tmp_leftovers(const fs::path& root) {
  remove_quietly(root / ".tmp");
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    fs::directory_iterator inner(it->path(), sec);
    // One unreadable plugin folder is passed over so that the rest still get swept.
    if (sec) continue;
    for (; inner != fs::directory_iterator(); inner.increment(sec)) {
      if (sec) break;
      std::string name = inner->path().filename().string();
      if (!ends_with(name, ".staging")) continue;
      std::error_code tec;
      // A link with this suffix is removed as well, but a plain file is left.
      bool link = inner->is_symlink(tec);
      if (link || inner->is_directory(tec)) remove_quietly(inner->path());
    }
  }
}

// Trims, decodes and then requires UTF-8. The length test makes padding mandatory: "aGk=" gives
// "hi", while "aGk", with three characters, is refused before it reaches the decoder.
std::expected<std::string, std::string> decode_base64_text(std::string_view text) {
  std::string_view t = trim_unicode_ws(text);
  if (t.size() % 4 != 0) return std::unexpected("Invalid padding");
  auto bytes = base64_decode(t);
  if (!bytes) return std::unexpected(bytes.error());
  std::string s(bytes->begin(), bytes->end());
  if (!is_valid_utf8(s)) return std::unexpected("invalid utf-8 sequence");
  return s;
}

}  // namespace tovel::plugins
