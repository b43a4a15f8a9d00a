/*
 * Copies picked files into a fresh folder of the scope's inbox and asks for a scan. The inbox is
 * created and registered as a root first, so the files land where the scan looks. One call gets
 * one folder; in it the files lie side by side, or each in a subfolder of its own when `separate`
 * is set. A file that is unsupported or fails to copy is listed as skipped and the others go on,
 * while a folder that cannot be created ends the call. If nothing was copied, the folder is
 * removed and no scan is queued.
 */
#include "import_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "asset_lookup.h"
#include "scanner.h"
#include "tovel/assets/file_rules.h"
#include "tovel/core/ids.h"
#include "tovel/core/text.h"
#include "tovel/core/unique_fd.h"
#include "tovel/stores/store_io.h"
#include "vault_library.h"
#include "vault_watchers.h"

namespace tovel::vault {

namespace fs = std::filesystem;

namespace {

ApiError io(std::string message) { return ApiError{ApiErrorCode::Io, std::move(message), std::nullopt}; }

std::string errno_text(int e) { return std::strerror(e); }


// Copies what is left of `in` to `out` with plain reads and writes, for file
// systems whose kernel refuses copy_file_range.
std::expected<void, int> copy_by_reads(int in, int out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    // A write may take fewer bytes than offered: of 65536 read, 40000 written leaves 25536 for the
    // next turn.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      off += w;
    }
  }
}

std::expected<void, int> copy_fds(int in, int out) {
  for (;;) {
    // Null offsets make the kernel use and advance the descriptors' own positions, so
    // copy_by_reads can take over at the byte where this stopped. Each call asks for at most 1
    // GiB; a 2.5 GiB file needs at least three, and a further one returning 0 ends the loop.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) return copy_by_reads(in, out);
    return std::unexpected(errno);
  }
}

// A name usable as one path component: present, valid UTF-8, not "." or "..".
std::optional<std::string> component_text(const fs::path& p) {
  const std::string s = p.native();
  if (s.empty() || s == "." || s == ".." || !is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The name of this call's folder inside the inbox: after the first model
// picked, else the first file, else a fresh id.
std::string import_base_name(const std::vector<std::string>& paths) {
  std::optional<std::string> stem;
  for (const auto& p : paths) {
    auto ext = fs::path(p).extension().native();
    // Drops the leading dot, so `.OBJ` is compared as `obj`.
    if (!ext.empty()) ext.erase(0, 1);
    for (auto& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (std::find(assets::MODEL_EXTENSIONS.begin(), assets::MODEL_EXTENSIONS.end(), ext) !=
        assets::MODEL_EXTENSIONS.end()) {
      stem = component_text(fs::path(p).stem());
      // The first model ends the search even when its stem is unusable; the first file is tried
      // next then. With wood.png picked before a model Chair, the folder is named Chair.
      break;
    }
  }
  if (!stem && !paths.empty()) stem = component_text(fs::path(paths.front()).stem());
  return stem ? *stem : "import-" + new_uuid();
}

// Registers the inbox as a root of the scope unless one has its path.
std::expected<void, ApiError> register_inbox(App& app, std::string_view scope, const fs::path& inbox) {
  const std::string text = path_text(inbox);
  bool known = false, has_library = false;
  {
    auto h = scope_store(app, scope);
    std::lock_guard lock(h->mu);
    for (const auto& r : h->store.roots) {
      known = known || path_text(fs::path(r.path)) == text;
    }
    has_library = find_library_root(h->store.roots) != nullptr;
  }
  if (known) return {};
  // Without a library in the scope the inbox itself is opened as one; otherwise it joins as a
  // further root and the sync worker has to be started here.
  if (!has_library) {
    // Opening the library starts the scope's sync worker itself.
    auto r = open_vault_library(app, scope, inbox.native(), LibraryOpen::OnRequest);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  auto r = add_content_root(app, scope, inbox.native());
  if (!r) return std::unexpected(r.error());
  spawn_sync_worker(app, scope);
  return {};
}

}  // namespace

fs::path scope_inbox_dir(std::string_view scope) { return plugins_data_dir() / std::string(scope) / "inbox"; }

std::expected<void, std::string> copy_regular_file(const fs::path& from, const fs::path& to) {
  // Looked at before opening: opening a device can already do something.
  struct stat st {};
  // Follows links, so a link to a regular file is copied as that file.
  if (::stat(from.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Without O_NONBLOCK, opening a FIFO that took the file's place would wait for a writer.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return std::unexpected(errno_text(errno));
  // The file opened may not be the one looked at (replaced in between).
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // O_EXCL fails on an existing target, so nothing is overwritten, and the unlink below is reached
  // only after this call created the file.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) return std::unexpected(errno_text(errno));
  auto copied = copy_fds(in.get(), out.get());
  if (!copied) {
    ::unlink(to.c_str());
    return std::unexpected(errno_text(copied.error()));
  }
  return {};
}

std::expected<Json, ApiError> import_files(App& app, std::string_view plugin_id, const std::vector<std::string>& paths,
                                           bool separate) {
  auto scope = check_vault_access(app, plugin_id);
  if (!scope) return std::unexpected(scope.error());

  const fs::path inbox = scope_inbox_dir(*scope);
  std::error_code ec;
  fs::create_directories(inbox, ec);
  if (ec) return std::unexpected(io("creating inbox: " + ec.message()));
  if (auto r = register_inbox(app, *scope, inbox); !r) return std::unexpected(r.error());

  // The first free name; an existing entry of any kind counts as taken.
  const std::string base = import_base_name(paths);
  fs::path folder;
  for (int n = 1;; ++n) {
    folder = inbox / (n == 1 ? base : base + "-" + std::to_string(n));
    // Creating the folder is itself the test for a free name, so two imports at once cannot settle
    // on the same one. If `Chair` is taken, `Chair-2` is tried next.
    if (fs::create_directory(folder, ec)) break;
    if (ec && ec != std::errc::file_exists) return std::unexpected(io("creating import folder: " + ec.message()));
    ec.clear();
  }

  Json copied = Json::array(), skipped = Json::array();
  std::set<std::string> names_used, folders_used;
  for (const auto& p : paths) {
    const fs::path source(p);
    auto name = component_text(source.filename());
    // A name that is not usable as text appears in neither list.
    if (!name) continue;
    const std::optional<std::string_view> ext = assets::file_extension(*name);
    if (!assets::is_supported_asset_ext(ext.value_or(""))) {
      skipped.push_back(*name);
      continue;
    }
    const std::string stem = component_text(source.stem()).value_or("file");
    fs::path target_dir = folder;
    std::string target = *name;
    std::optional<fs::path> own_folder;
    if (!separate) {
      // Two files called a.png from different folders become a.png and a-1.png. Only copied files
      // claim a name, so one that failed leaves it free.
      for (int n = 1; names_used.contains(target); ++n) {
        target = stem + "-" + std::to_string(n) + "." + std::string(ext.value_or(""));
      }
    } else {
      std::string sub = stem;
      // Numbering starts at 2 here: `Chair`, then `Chair-2`.
      for (int n = 2; folders_used.contains(sub); ++n) sub = stem + "-" + std::to_string(n);
      target_dir = folder / sub;
      fs::create_directory(target_dir, ec);
      if (ec) return std::unexpected(io("creating import folder: " + ec.message()));
      folders_used.insert(sub);
      own_folder = target_dir;
    }
    if (auto c = copy_regular_file(source, target_dir / target); !c) {
      skipped.push_back(*name + " (" + c.error() + ")");
      // Nothing is left behind for a file that was not copied.
      if (own_folder) fs::remove(*own_folder, ec);
      continue;
    }
    names_used.insert(target);
    copied.push_back(target);
  }

  if (copied.empty()) {
    fs::remove(folder, ec);  // only when empty; a failure is of no consequence
  } else if (auto q = queue_rescan(app, *scope, std::nullopt, false); !q) {
    return std::unexpected(q.error());
  }
  bump_vault_revision(app);

  Json out = Json::object();
  out["copied"] = std::move(copied);
  out["skipped"] = std::move(skipped);
  out["folder"] = path_text(folder.filename());
  out["separate"] = separate;
  return out;
}

}  // namespace tovel::vault
