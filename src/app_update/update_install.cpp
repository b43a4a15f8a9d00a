/*
 * Installs an update held in memory as a gzip-compressed tar, and can first rebuild such an
 * archive without its metadata entries. install_update reads the entry paths to find the
 * installation's root, unpacks into a hidden staging folder there, checks what was unpacked
 * against what is installed, and only then renames path by path. Each rename or new folder is
 * recorded as a Step after it succeeds, so that a failure can be rolled back from that list.
 * clean_update_archive stands apart: it touches no disk and hands back new bytes or none. Both go
 * through the same reader and report errors as text.
 */
#include "update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "tovel/caps/chip_archive.h"
#include "tovel/core/ids.h"
#include "tovel/core/text.h"

namespace tovel {

namespace {

// Empty pieces are dropped, so "/a//b/" gives a, b. A leading slash therefore leaves no trace
// here, and callers that care about absolute paths must look at the first character themselves.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

using Reader = std::unique_ptr<archive, int (*)(archive*)>;

// libarchive reads straight from `data` without copying it, so the vector must outlive the reader.
// On failure the Reader is null, which callers test before use.
Reader open_reader(const std::vector<std::uint8_t>& data) {
  Reader a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) return Reader(nullptr, nullptr);
  return a;
}

// The error text belongs to the archive object, so it is copied into the string while that object
// is still alive.
std::string unreadable(archive* a) {
  const char* e = a ? archive_error_string(a) : nullptr;
  return std::string("update archive unreadable: ") + (e ? e : "not a gzip-compressed tar archive");
}

// "." must be a whole component: "./Tovel" needs cleaning, "a/.hidden" does not.
bool needs_cleaning(const std::string& path) {
  if (has_apple_double_component(path)) return true;
  auto parts = components(path);
  return std::find(parts.begin(), parts.end(), ".") != parts.end();
}

// libarchive's write callback; `user` is the vector given at open. Returning the full length tells
// the library that the whole block was taken.
la_ssize_t append_to(archive*, void* user, const void* buf, size_t len) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), p, p + len);
  return static_cast<la_ssize_t>(len);
}

}  // namespace

// A match at any depth counts, so an ordinary file inside a "._x" folder is caught too.
bool has_apple_double_component(const std::string& path) {
  for (auto& c : components(path)) {
    std::string text = replace_invalid_utf8(c);
    if (text != "." && text != ".." && text.size() >= 2 && text.starts_with("._")) return true;
  }
  return false;
}

// "./bin//tovel/" becomes "bin/tovel" and "/./a" becomes "/a". ".." steps are kept. A path of
// nothing but "." steps gives an empty string, which clean_update_archive takes as a reason to
// drop the entry.
std::string strip_current_dir(const std::string& path) {
  std::string out;
  for (auto& c : components(path)) {
    if (c == ".") continue;
    if (!out.empty()) out += '/';
    out += c;
  }
  if (!path.empty() && path.front() == '/') out.insert(out.begin(), '/');
  return out;
}

std::expected<std::optional<CleanedArchive>, std::string> clean_update_archive(const std::vector<std::uint8_t>& data) {
  {
    // The first pass looks at headers only and stops at the first path that needs cleaning, so an
    // archive in good order is never rebuilt.
    Reader scan = open_reader(data);
    if (!scan) return std::unexpected(unreadable(nullptr));
    bool dirty = false;
    archive_entry* e = nullptr;
    for (;;) {
      int r = archive_read_next_header(scan.get(), &e);
      if (r == ARCHIVE_EOF) break;
      // A warning still leaves a usable entry; anything worse ends the scan with the reader's own
      // message.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(unreadable(scan.get()));
      const char* name = archive_entry_pathname(e);
      if (name && needs_cleaning(name)) {
        dirty = true;
        break;
      }
    }
    if (!dirty) return std::optional<CleanedArchive>{};
  }
  CleanedArchive out;
  // Declared before the writer so that it is destroyed after it: freeing a writer that is still
  // open may yet push bytes through append_to into this vector.
  std::vector<std::uint8_t> tar;
  // A reader only moves forward, so the second pass needs a new one to start again at the first
  // entry.
  Reader in = open_reader(data);
  if (!in) return std::unexpected(unreadable(nullptr));
  std::unique_ptr<archive, int (*)(archive*)> w(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(w.get());
  archive_write_add_filter_none(w.get());
  // A value of 1 keeps the last output block at its real length instead of padding it to the full
  // block size.
  archive_write_set_bytes_in_last_block(w.get(), 1);
  if (archive_write_open2(w.get(), &tar, nullptr, append_to, nullptr, nullptr) != ARCHIVE_OK)
    return std::unexpected(unreadable(w.get()));
  archive_entry* e = nullptr;
  std::vector<char> buf(65536);
  for (;;) {
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(unreadable(in.get()));
    const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    const std::string stripped = strip_current_dir(name);
    // The "./" entry for the root itself strips to nothing and is dropped here with the metadata.
    // The next header call passes over whatever data a skipped entry has.
    if (has_apple_double_component(name) || stripped.empty()) {
      ++out.skipped;
      continue;
    }
    const bool link = archive_entry_filetype(e) == AE_IFLNK || archive_entry_hardlink(e) != nullptr;
    if (link) {
      const char* target = archive_entry_hardlink(e) ? archive_entry_hardlink(e) : archive_entry_symlink(e);
      if (!target || !*target) return std::unexpected("update archive: link without a target at " + name);
      // A hard link names another entry by its path in the archive, so it must be rewritten just
      // as that entry's path is: "./bin/a" becomes "bin/a". A symbolic link's target is relative
      // to the link's own folder and stays as it is.
      if (archive_entry_hardlink(e)) archive_entry_copy_hardlink(e, strip_current_dir(target).c_str());
    }
    // The entry just read is reused for writing, so its mode, size and times carry over and only
    // the path changes.
    archive_entry_copy_pathname(e, stripped.c_str());
    if (archive_write_header(w.get(), e) != ARCHIVE_OK) return std::unexpected(unreadable(w.get()));
    if (!link) {
      for (;;) {
        la_ssize_t n = archive_read_data(in.get(), buf.data(), buf.size());
        if (n < 0) return std::unexpected(unreadable(in.get()));
        if (n == 0) break;
        if (archive_write_data(w.get(), buf.data(), static_cast<size_t>(n)) < 0)
          return std::unexpected(unreadable(w.get()));
      }
    }
    ++out.kept;
  }
  // Kept also counts folders and links. An archive of nothing but metadata is an error, not an
  // empty update.
  if (out.kept == 0) return std::unexpected(std::string("update archive holds no app files"));
  // Closing must come before compression: it flushes what the writer still buffers and the tar end
  // marker into `tar`.
  if (archive_write_close(w.get()) != ARCHIVE_OK) return std::unexpected(unreadable(w.get()));
  auto gz = caps::gzip_bytes(tar);
  if (!gz) return std::unexpected("update archive unreadable: " + gz.error());
  out.bytes = std::move(*gz);
  return std::optional<CleanedArchive>(std::move(out));
}

namespace {

namespace fs = std::filesystem;

// Writes the archive's folders, plain files and links into `dir` (a new,
// empty folder of our own). Absolute paths, ".." steps, paths through a link
// and links whose target leaves `dir` are refused.
std::expected<void, std::string> unpack_tree(const fs::path& dir, const std::vector<std::uint8_t>& data) {
  Reader in = open_reader(data);
  if (!in) return std::unexpected(std::string("the archive is not a gzip-compressed tar archive"));
  const fs::path base = dir.lexically_normal();
  // Compares path text only, without following links on disk. A path that normalises to `dir`
  // itself counts as inside; one whose relative form begins with ".." does not.
  auto inside = [&](const fs::path& p) {
    auto rel = p.lexically_normal().lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
  };
  // Maps an entry path to its place under `dir`, or none when it must be refused. For "a/b/c" the
  // link test covers a and a/b, not c, which the code creating the entry deals with. A name made
  // only of "." steps gives `dir` itself, and the loop below skips that.
  auto safe_dest = [&](const std::string& name) -> std::optional<fs::path> {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path dest = dir;
    auto parts = components(name);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == "..") return std::nullopt;
      if (parts[i] == ".") continue;
      dest /= parts[i];
      // No step of the way may be a link: writing through one could leave the folder.
      std::error_code ec;
      if (i + 1 < parts.size() && fs::is_symlink(fs::symlink_status(dest, ec))) return std::nullopt;
    }
    return dest;
  };
  archive_entry* e = nullptr;
  std::vector<char> buf(65536);
  for (;;) {
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(unreadable(in.get()));
    const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    auto dest = safe_dest(name);
    if (!dest) return std::unexpected("the archive holds an unsafe path: " + name);
    if (*dest == dir) continue;
    std::error_code ec;
    // An archive may list a file before its folder or leave the folder out, so parents are made on
    // demand.
    fs::create_directories(dest->parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    const mode_t type = archive_entry_filetype(e);
    // The mask drops the set-user-ID, set-group-ID and sticky bits.
    const auto perms = static_cast<fs::perms>(archive_entry_perm(e) & 0777);
    // Tested before the type, since a hard-link entry may also be marked as a regular file. Its
    // target is a path from the archive's root, hence safe_dest, and must have been unpacked
    // already or the link cannot be made.
    if (const char* hard = archive_entry_hardlink(e)) {
      auto target = safe_dest(hard);
      if (!target) return std::unexpected("the archive holds a link leaving its folder: " + name);
      fs::create_hard_link(*target, *dest, ec);
      if (ec) return std::unexpected(ec.message());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      // The target is resolved from the link's own folder: for "bin/l", "../lib/x" lands on lib/x
      // and passes, while "../../x" is refused. Chains through other links are followed later by
      // link_stays_inside.
      if (!target || !*target || target[0] == '/' || !inside(dest->parent_path() / target))
        return std::unexpected("the archive holds a link leaving its folder: " + name);
      fs::create_symlink(target, *dest, ec);
      if (ec) return std::unexpected(ec.message());
    } else if (type == AE_IFDIR) {
      fs::create_directories(*dest, ec);
      if (ec) return std::unexpected(ec.message());
      // The owner keeps full access even if the archive marks the folder read-only; otherwise
      // later entries could not be written into it.
      fs::permissions(*dest, perms | fs::perms::owner_all, ec);
    } else if (type == AE_IFREG) {
      // O_EXCL makes a second entry with the same path fail instead of overwriting the first, and
      // O_NOFOLLOW refuses a link as the last step. The file stays private to its owner until its
      // real permissions are set after closing.
      int fd = ::open(dest->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return std::unexpected(name + ": " + std::strerror(errno));
      for (;;) {
        la_ssize_t n = archive_read_data(in.get(), buf.data(), buf.size());
        if (n < 0) {
          ::close(fd);
          return std::unexpected(unreadable(in.get()));
        }
        if (n == 0) break;
        // A write may take fewer bytes than asked, so `off` advances until the whole block is out;
        // an interrupted call is simply repeated.
        for (la_ssize_t off = 0; off < n;) {
          ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            std::string why = std::strerror(errno);
            ::close(fd);
            return std::unexpected(name + ": " + why);
          }
          off += w;
        }
      }
      // Some file systems report a failed write only at close, so its result counts as well.
      if (::close(fd) != 0) return std::unexpected(name + ": " + std::strerror(errno));
      fs::permissions(*dest, perms | fs::perms::owner_read | fs::perms::owner_write, ec);
    }
    // Devices, FIFOs and other kinds are never written.
  }
  return {};
}

// Whether the link at `link` (under the update's own tree) ends, link after
// link, inside the installation. Each step is looked up in the update's tree
// first and else in what the installation already holds there, as it will
// stand once swapped in; an absolute target, a step above the root or more
// than 40 links end outside.
bool link_stays_inside(const fs::path& staging, const fs::path& root, const fs::path& link) {
  // For a link bin/l to "../lib/x" this starts as [bin]; ".." empties it, then lib and x are added
  // and the walk ends inside. With "../../x" the second ".." finds it empty, which means above the
  // root.
  std::vector<std::string> at;  // where the walk stands, from the root down
  for (const auto& c : link.parent_path()) at.push_back(c.string());
  std::error_code ec;
  fs::path target = fs::read_symlink(staging / link, ec);
  if (ec) return false;
  std::vector<std::string> todo;  // the steps still to take, last first
  auto push_steps = [&todo](const fs::path& t) {
    std::vector<std::string> steps;
    for (const auto& c : t) steps.push_back(c.string());
    // Reversed, so that back() is the next step: "../lib/x" is stored as x, lib, "..". A link met
    // on the way puts its steps on top, ahead of those still waiting.
    todo.insert(todo.end(), steps.rbegin(), steps.rend());
  };
  if (target.is_absolute()) return false;
  push_steps(target);
  for (int links = 0; !todo.empty();) {
    const std::string step = std::move(todo.back());
    todo.pop_back();
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(step);
    fs::path rel;
    for (const auto& c : at) rel /= c;
    fs::path here = staging / rel;
    auto st = fs::symlink_status(here, ec);
    if (st.type() == fs::file_type::not_found) {
      here = root / rel;
      st = fs::symlink_status(here, ec);
    }
    // Anything but a link is taken as a plain step, even when it exists in neither tree, so a
    // dangling target inside the root passes.
    if (st.type() != fs::file_type::symlink) continue;
    // The count also ends loops such as a to b to a, which would otherwise never empty the list.
    if (++links > 40) return false;
    fs::path next = fs::read_symlink(here, ec);
    if (ec || next.is_absolute()) return false;
    // A target is relative to the folder holding the link, so the link's own name goes first: at
    // lib/cur with target "v2", cur is popped and the walk goes on to lib/v2.
    at.pop_back();
    push_steps(next);
  }
  return true;
}

}  // namespace

namespace {

// The paths of the archive's entries that are not folders, as they will lie
// under the root ("." steps dropped); absolute or ".." paths are left to the
// unpacking, which refuses them.
std::expected<std::vector<std::vector<std::string>>, std::string> file_entries(const std::vector<std::uint8_t>& data) {
  Reader in = open_reader(data);
  if (!in) return std::unexpected(std::string("the archive is not a gzip-compressed tar archive"));
  std::vector<std::vector<std::string>> out;
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(unreadable(in.get()));
    if (archive_entry_filetype(e) == AE_IFDIR) continue;
    const char* name = archive_entry_pathname(e);
    if (!name || *name == '/') continue;
    auto parts = components(name);
    std::erase(parts, std::string("."));
    if (!parts.empty()) out.push_back(std::move(parts));
  }
  return out;
}

// The folder the archive's copy of `program` hangs from: the longest entry
// path that the program's own path ends with.
std::optional<fs::path> install_root(const fs::path& program, const std::vector<std::vector<std::string>>& files) {
  std::vector<std::string> own;
  for (const auto& c : program.lexically_normal()) own.push_back(c.string());
  std::size_t best = 0;
  for (const auto& f : files) {
    // Only a longer match can replace the best one, and an entry must be shorter than the
    // program's path so that a root is left over.
    if (f.size() <= best || f.size() >= own.size()) continue;
    // Compared from the last component backwards. For /opt/app/bin/tovel, the entry "tovel"
    // matches 1 component and "bin/tovel" 2, so the best is 2 and going up twice gives /opt/app.
    if (std::equal(f.rbegin(), f.rend(), own.rbegin())) best = f.size();
  }
  if (best == 0) return std::nullopt;
  fs::path root = program.lexically_normal();
  for (std::size_t i = 0; i < best; ++i) root = root.parent_path();
  return root;
}

// One swap of the install, undone in reverse order on failure.
struct Step {
  enum Kind { MadeFolder, MovedAside, PlacedNew } kind;
  fs::path path;    // under the root
  fs::path backup;  // MovedAside: where the old entry went
};

// The order matters where a folder took the place of a file: the new files inside go first, then
// the folder, which remove() deletes only when empty, and then the old file can return to its
// name. Errors are passed over so that the remaining steps are still undone.
void undo(const std::vector<Step>& steps, const fs::path& staging) {
  std::error_code ec;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    switch (it->kind) {
      case Step::PlacedNew:
        fs::remove_all(it->path, ec);
        break;
      case Step::MadeFolder:
        fs::remove(it->path, ec);  // empty again once its new content left
        break;
      case Step::MovedAside:
        fs::rename(it->backup, it->path, ec);
        break;
    }
  }
  fs::remove_all(staging, ec);
}

}  // namespace

std::expected<void, std::string> install_update(const fs::path& program, const std::vector<std::uint8_t>& archive) {
  auto files = file_entries(archive);
  if (!files) return std::unexpected(files.error());
  auto root = install_root(program, *files);
  if (!root) return std::unexpected("the update does not hold " + program.filename().string());
  // One tag names both hidden folders. They lie inside the root because rename cannot move files
  // between file systems.
  const std::string tag = new_uuid().substr(0, 8);
  const fs::path staging = *root / (".tovel-update-" + tag);
  const fs::path previous = *root / (".tovel-previous-" + tag);
  std::error_code ec;
  // create_directory returns false without an error when the folder exists. That is refused as
  // well, since unpack_tree needs an empty folder.
  if (!fs::create_directory(staging, ec) || ec) return std::unexpected(ec ? ec.message() : "staging folder exists");
  if (auto r = unpack_tree(staging, archive); !r) {
    fs::remove_all(staging, ec);
    return r;
  }
  // Everything unpacked, parents before their content.
  std::vector<fs::path> staged;
  // The iterator does not descend through links to folders, so such a link is listed as one entry.
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    staged.push_back(it->path().lexically_relative(staging));
  if (ec) {
    std::string why = ec.message();
    fs::remove_all(staging, ec);
    return std::unexpected(why);
  }
  // Paths compare component by component, so "lib" sorts before "lib/a" and a folder is handled
  // before its content.
  std::sort(staged.begin(), staged.end());
  // Refused before anything is swapped: a link that would lead out of the
  // installation, and a file that would take the place of a folder (and so
  // drop everything in it).
  for (const auto& rel : staged) {
    const auto kind = fs::symlink_status(staging / rel, ec).type();
    const auto there = fs::symlink_status(*root / rel, ec).type();
    // Finding nothing at the destination is normal for a new file but may set the error code, so
    // it is cleared.
    ec.clear();
    std::string refusal;
    if (kind == fs::file_type::symlink && !link_stays_inside(staging, *root, rel))
      refusal = "the archive holds a link leaving its folder: " + rel.string();
    else if (kind != fs::file_type::directory && there == fs::file_type::directory)
      refusal = "the update would replace the folder " + rel.string() + " with a file";
    if (!refusal.empty()) {
      fs::remove_all(staging, ec);
      return std::unexpected(refusal);
    }
  }
  std::vector<Step> steps;
  // From here on every failure must leave through this helper. The backup folder goes only after
  // undo has renamed the old entries out of it.
  auto fail = [&](const fs::path& rel, const std::error_code& why) -> std::expected<void, std::string> {
    std::string text = rel.string() + ": " + why.message();
    undo(steps, staging);
    std::error_code ignored;
    fs::remove_all(previous, ignored);
    return std::unexpected(text);
  };
  // Moves what stands at `dest` into the backup folder, under the same path.
  auto move_aside = [&](const fs::path& rel, const fs::path& dest) -> std::error_code {
    std::error_code e;
    const fs::path backup = previous / rel;
    fs::create_directories(backup.parent_path(), e);
    if (!e) fs::rename(dest, backup, e);
    // Recorded only once the rename has worked, because undo treats each step as done.
    if (!e) steps.push_back({Step::MovedAside, dest, backup});
    return e;
  };
  for (const auto& rel : staged) {
    const fs::path from = staging / rel, dest = *root / rel;
    const auto kind = fs::symlink_status(from, ec).type();
    // The staged entry has to exist, so an error here is fatal, unlike the lookup at the
    // destination below.
    if (ec) return fail(rel, ec);
    const auto there = fs::symlink_status(dest, ec).type();
    ec.clear();
    if (kind == fs::file_type::directory) {
      // A folder that is there already takes the new content beside its own.
      if (there == fs::file_type::directory) continue;
      // Links are not followed here, so a link to a folder is moved aside too and a real folder
      // takes its place.
      if (there != fs::file_type::not_found)
        if (auto e = move_aside(rel, dest)) return fail(rel, e);
      // The folder is made anew rather than renamed from staging, because a rename would take its
      // children along and the next rounds look for them under staging.
      fs::create_directory(dest, ec);
      if (ec) return fail(rel, ec);
      steps.push_back({Step::MadeFolder, dest, {}});
      fs::permissions(dest, fs::status(from).permissions(), ec);
      ec.clear();
      continue;
    }
    if (there != fs::file_type::not_found)
      if (auto e = move_aside(rel, dest)) return fail(rel, e);
    fs::rename(from, dest, ec);
    if (ec) return fail(rel, ec);
    steps.push_back({Step::PlacedNew, dest, {}});
  }
  // Past this point there is no way back: the old files go with this folder. What is left in
  // staging is the folders whose content has moved out.
  fs::remove_all(previous, ec);
  fs::remove_all(staging, ec);
  return {};
}

}  // namespace tovel
