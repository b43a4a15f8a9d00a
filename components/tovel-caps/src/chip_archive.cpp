/*
 * Packs a folder into a gzip-compressed tar held in memory, and installs such an archive as a
 * subfolder of a chosen directory. Packing runs from pack_folder through a recursive walk that
 * feeds libarchive; the tar bytes collect in a vector and are compressed once the archive has been
 * closed. Installing unpacks into a hidden staging folder beside the target and renames it into
 * place, moving an existing target aside first so that it can be put back if the swap fails. Entry
 * names are checked before anything is written under the staging folder.
 */
#include "tovel/caps/chip_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "tovel/core/base64.h"
#include "tovel/core/ids.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"

namespace tovel::caps {

namespace fs = std::filesystem;

namespace {

ApiError err(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }
ApiError io(std::string message) { return err(ApiErrorCode::Io, std::move(message)); }
ApiError io_on(const fs::path& p, int e) {
  return io("IO error for operation on " + p.string() + ": " + std::strerror(e));
}

std::string ascii_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Expects a name already lowered by ascii_lower. The walk asks this before it knows the entry's
// type, so a plain file called ".git" is left out just like a folder of that name.
bool skipped_name(const std::string& lname) {
  for (const char* n : {"__pycache__", ".git", "node_modules", ".pytest_cache", ".mypy_cache"}) {
    if (lname == n) return true;
  }
  return false;
}

bool skipped_file(const std::string& lname) {
  for (const char* n : {".ds_store", "thumbs.db", "desktop.ini"}) {
    if (lname == n) return true;
  }
  if (!lname.empty() && lname.back() == '~') return true;
  auto dot = lname.rfind('.');
  // A dot at position 0 starts a hidden name rather than an extension: ".pyc" is kept, while
  // ".notes.swp" has its last dot further on and is skipped.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = lname.substr(dot + 1);
  return ext == "pyc" || ext == "pyo" || ext == "swp";
}

// Component-wise: is p the same as base or below it?
bool within(const fs::path& p, const fs::path& base) {
  // Comparing whole components keeps "/a/bc" from counting as below "/a/b", which a plain string
  // prefix test would allow. Both paths must be in the same form, since neither links nor ".." are
  // resolved here.
  auto [b, e] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return b == base.end();
}

struct TarWriter {
  archive* a = archive_write_new();
  std::vector<std::uint8_t> out;
  // Freeing the writer may still flush through on_write; that works because out is destroyed after
  // this body has run.
  ~TarWriter() { archive_write_free(a); }
  // libarchive calls this with the object's address as self, so the TarWriter must not move once
  // the archive is open. Returning the full length reports that the whole block was taken.
  static la_ssize_t on_write(archive*, void* self, const void* buf, size_t len) {
    auto* me = static_cast<TarWriter*>(self);
    const auto* p = static_cast<const std::uint8_t*>(buf);
    me->out.insert(me->out.end(), p, p + len);
    return static_cast<la_ssize_t>(len);
  }
  std::string error() const { return archive_error_string(a) ? archive_error_string(a) : "archive write failed"; }
};

struct Packer {
  fs::path root;  // canonical
  TarWriter& tar;
  std::uint32_t files = 0;
  // Pushed on entering a folder and popped on leaving it, so it holds ancestors and not everything
  // visited. Two links to the same folder are therefore both packed, and only a link back up the
  // branch counts as a loop.
  std::vector<fs::path> walking;  // canonical folders on the current branch

  std::expected<void, ApiError> add_header(const std::string& name, const struct stat& st) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_stat(e, &st);
    archive_entry_set_pathname(e, name.c_str());
    // A folder's stat size is not file content, and an entry that announced it would promise data
    // that never follows.
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(e, 0);
    int r = archive_write_header(tar.a, e);
    archive_entry_free(e);
    if (r != ARCHIVE_OK) return std::unexpected(io(tar.error()));
    return {};
  }

  // The stat data comes from following links, so a link to a file is stored as a regular file with
  // the target's content. Anything that is not a regular file gets a header without data, is never
  // opened (opening a FIFO could block) and is not counted in files.
  std::expected<void, ApiError> add_file(const fs::path& p, const std::string& name, const struct stat& st) {
    if (auto h = add_header(name, st); !h) return h;
    if (!S_ISREG(st.st_mode)) return {};
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::unexpected(io_on(p, errno));
    std::vector<char> buf(64 * 1024);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually sets eof and fail while still delivering bytes, so gcount decides
      // what to write and bad() after the loop tells a real read error from the normal end.
      auto n = in.gcount();
      if (n > 0 && archive_write_data(tar.a, buf.data(), static_cast<size_t>(n)) < 0) {
        return std::unexpected(io(tar.error()));
      }
    }
    if (in.bad()) return std::unexpected(io_on(p, errno));
    ++files;
    return {};
  }

  // Writes the folder's own header, then its entries in name order, calling itself for subfolders.
  // dir is the path used for reading, canon its link-free form used for the loop check, and name
  // the path inside the archive. An error ends the whole pack, so walking need not be restored on
  // those returns.
  std::expected<void, ApiError> walk(const fs::path& dir, const fs::path& canon, const std::string& name,
                                     const struct stat& st) {
    if (auto h = add_header(name + "/", st); !h) return h;
    walking.push_back(canon);
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // A failed increment also stops the loop above, so ec is what tells a complete listing from a
    // broken one.
    if (ec) return std::unexpected(io("IO error for operation on " + dir.string() + ": " + ec.message()));
    // Directory listings come in no fixed order; sorting makes the order of entries in the archive
    // repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& p : entries) {
      std::string base = p.filename().string();
      // The repaired, lowered name serves only for matching the skip lists; the archive entry
      // keeps the file's own bytes through base.
      std::string lname = ascii_lower(replace_invalid_utf8(base));
      if (skipped_name(lname)) continue;
      struct stat lst {};
      // lstat tells whether the entry is a link, while stat below describes what it leads to. A
      // dangling link passes the first, fails the second and ends the pack with an error.
      if (::lstat(p.c_str(), &lst) != 0) return std::unexpected(io_on(p, errno));
      struct stat tst {};
      if (::stat(p.c_str(), &tst) != 0) return std::unexpected(io_on(p, errno));
      fs::path target = p;
      if (S_ISLNK(lst.st_mode)) {
        target = fs::canonical(p, ec);
        if (ec) return std::unexpected(io("IO error for operation on " + p.string() + ": " + ec.message()));
        // The user chose this folder, not whatever its links point at.
        if (!within(target, root)) {
          log_info("caps.localfs", "pack skips a link out of the folder", {{"path", p.string()}});
          continue;
        }
      }
      std::string child = name + "/" + base;
      if (S_ISDIR(tst.st_mode)) {
        // canon is free of links and base is not a link in this branch, so joining them gives a
        // canonical path without another lookup. A link uses its resolved target, so one pointing
        // at the root itself passes the check above but is caught in walking as a loop.
        fs::path child_canon = S_ISLNK(lst.st_mode) ? target : canon / base;
        if (std::find(walking.begin(), walking.end(), child_canon) != walking.end()) {
          return std::unexpected(io("File system loop found: " + p.string() + " points to an ancestor " +
                                    child_canon.string()));
        }
        if (auto r = walk(p, child_canon, child, tst); !r) return r;
        continue;
      }
      if (skipped_file(lname)) continue;
      if (auto r = add_file(p, child, tst); !r) return r;
    }
    walking.pop_back();
    return {};
  }
};

// Splits an entry name into its plain components; nullopt when it names a
// root or a parent step.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 0;
  // Running while i equals the size lets the final piece, possibly empty, pass through the same
  // checks. "a//./b/" gives a and b, "a/../b" gives nullopt, and "./" gives an empty list, which
  // the caller treats as nothing to create.
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view c = name.substr(i, j - i);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

std::string mode_text(mode_t mode) {
  char buf[8];
  // Masking to 07777 drops the file type bits and leaves at most four octal digits, which fit the
  // buffer: a folder with mode 040775 prints as "0775".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
  std::string error() const { return archive_error_string(a) ? archive_error_string(a) : "archive read failed"; }
};

// Unpacks every entry into dir (an empty folder of our own).
std::expected<std::uint32_t, ApiError> unpack_into(const fs::path& dir, std::span<const std::uint8_t> data) {
  ArchiveReader in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  archive_read_support_format_gnutar(in.a);
  // libarchive reads from this memory in place, so data must stay valid until the reader is freed.
  if (archive_read_open_memory(in.a, data.data(), data.size()) != ARCHIVE_OK) return std::unexpected(io(in.error()));
  std::uint32_t files = 0;
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.a, &e);
    if (r == ARCHIVE_EOF) break;
    // A header warning still yields a usable entry, so reading goes on; other results end the
    // unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(io(in.error()));
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) return std::unexpected(err(ApiErrorCode::InvalidArgument, "archive contains an unsafe path"));
    auto parts = safe_components(raw);
    if (!parts) return std::unexpected(err(ApiErrorCode::InvalidArgument, "archive contains an unsafe path"));
    if (parts->empty()) continue;
    fs::path dest = dir;
    for (const auto& p : *parts) dest /= p;
    if (!within(dest.lexically_normal(), dir.lexically_normal())) {
      return std::unexpected(err(ApiErrorCode::InvalidArgument, "archive entry escapes the install folder"));
    }
    std::error_code ec;
    mode_t type = archive_entry_filetype(e);
    // A hard link entry can carry the regular file type, so it has to be recognised before the
    // type checks below or it would be created as a file.
    if (archive_entry_hardlink(e) != nullptr) continue;
    if (type == AE_IFDIR) {
      fs::create_directories(dest, ec);
      if (ec) return std::unexpected(io(ec.message()));
      continue;
    }
    if (type != AE_IFREG) continue;  // links, devices and FIFOs are never written
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected(io(ec.message()));
    // The stored mode is not applied: new files get 0666 less the umask, so execute bits are lost.
    // O_TRUNC lets a later entry of the same name replace the earlier one, and O_NOFOLLOW refuses
    // a link as the last component.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(io(std::strerror(errno)));
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::expected<void, ApiError> wrote;
    for (;;) {
      int rr = archive_read_data_block(in.a, &buf, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      if (rr != ARCHIVE_OK) {
        wrote = std::unexpected(io(in.error()));
        break;
      }
      const char* p = static_cast<const char*>(buf);
      while (size > 0) {
        // Blocks carry their own offset and sparse entries may skip ranges, so each piece is
        // written at its position; skipped ranges before written data read as zeros. A short write
        // advances pointer, size and offset together.
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0) {
          wrote = std::unexpected(io(std::strerror(errno)));
          break;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
      if (!wrote) break;
    }
    // The descriptor is closed on both paths, but a close error is recorded only if no earlier
    // error would be overwritten by it.
    if (::close(fd) != 0 && wrote) wrote = std::unexpected(io(std::strerror(errno)));
    if (!wrote) return std::unexpected(wrote.error());
    ++files;
  }
  return files;
}

}  // namespace

// Turns a name into a folder stem of at most 60 characters made of ASCII letters, digits, "-", "."
// and "_". "Café ☕" becomes "Caf---" and, once the ends are trimmed, "Caf"; a name with nothing
// left, such as "...", becomes "Plugin".
std::string slugify_name(std::string_view name) {
  std::string_view t = trim_unicode_ws(name);
  std::string out;
  // One "-" per character, not per byte.
  for (std::size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len == 1 && (std::isalnum(c) || c == '-' || c == '.' || c == '_')) {
      out += static_cast<char>(c);
    } else {
      out += '-';
    }
    // The length comes from the lead byte alone, so it is clamped to the remaining bytes in case a
    // sequence is cut off at the end.
    i += std::min(len, t.size() - i);
  }
  std::size_t b = out.find_first_not_of("-.");
  if (b == std::string::npos) return "Plugin";
  std::size_t e = out.find_last_not_of("-.");
  out = out.substr(b, e - b + 1);
  if (out.size() > 60) out.resize(60);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> gzip_bytes(std::span<const std::uint8_t> data) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own format.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::unexpected("deflate init");
  gz_header h{};
  // A fixed OS byte and a zero time keep the gzip header the same from run to run. zlib keeps a
  // pointer to h, so it must live until the header has been written.
  h.os = 255;
  h.time = 0;
  deflateSetHeader(&z, &h);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(32 * 1024);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int r = Z_OK;
  do {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    r = deflate(&z, Z_FINISH);
    if (r == Z_STREAM_ERROR) {
      deflateEnd(&z);
      return std::unexpected("deflate failed");
    }
    // What deflate left unused in the chunk is subtracted, so the final, partly filled round adds
    // just the bytes produced.
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
  } while (r != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

Json to_json(const PackedFolder& p) {
  Json j = Json::object();
  j["name"] = p.name;
  j["format"] = "targz";
  j["dataB64"] = base64_encode(p.archive.data(), p.archive.size());
  j["fileCount"] = p.file_count;
  return j;
}

// Packs under a single top folder named by the slug of the path as given, not of its resolved
// form, so a linked folder keeps the link's name. The returned name matches that top folder.
std::expected<PackedFolder, ApiError> pack_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(err(ApiErrorCode::InvalidArgument, "chosen path is not a folder"));
  }
  std::error_code ec;
  fs::path canon = fs::canonical(folder, ec);
  if (ec) return std::unexpected(io("IO error for operation on " + folder.string() + ": " + ec.message()));
  std::string base = folder.filename().string();
  // A trailing slash makes filename() empty: for "/x/foo/" the parent path is "/x/foo", which
  // supplies "foo".
  if (base.empty()) base = folder.parent_path().filename().string();
  std::string stem = slugify_name(base.empty() || !is_valid_utf8(base) ? std::string("Plugin") : base);

  TarWriter tar;
  archive_write_set_format_gnutar(tar.a);
  archive_write_add_filter_none(tar.a);
  // Keeps libarchive from padding the last block up to its full block size.
  archive_write_set_bytes_in_last_block(tar.a, 1);
  if (archive_write_open2(tar.a, &tar, nullptr, &TarWriter::on_write, nullptr, nullptr) != ARCHIVE_OK) {
    return std::unexpected(io(tar.error()));
  }
  Packer packer{canon, tar, 0, {}};
  if (auto r = packer.walk(folder, canon, stem, st); !r) return std::unexpected(r.error());
  // Closing writes the end-of-archive marker and flushes the remaining bytes, so tar.out is
  // complete only after this.
  if (archive_write_close(tar.a) != ARCHIVE_OK) return std::unexpected(io(tar.error()));
  auto gz = gzip_bytes(tar.out);
  if (!gz) return std::unexpected(io(gz.error()));
  return PackedFolder{stem, std::move(*gz), packer.files};
}

// Refusals and an existing target come back as a Json status, while bad paths and failed
// operations come back as an ApiError. Nothing is written before the folder checks and the
// overwrite decision are done.
std::expected<Json, ApiError> install_archive(const std::string& picked_dir, const std::string& subdir_slug,
                                              std::span<const std::uint8_t> data, bool overwrite) {
  fs::path picked(picked_dir);
  fs::path target = picked / subdir_slug;
  Json out = Json::object();
  auto answer = [&](const char* status, std::uint32_t files) {
    out["status"] = status;
    out["installedPath"] = replace_invalid_utf8(target.string());
    out["pickedDir"] = replace_invalid_utf8(picked_dir);
    out["fileCount"] = files;
    return out;
  };
  struct stat st {};
  if (::stat(picked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(err(ApiErrorCode::InvalidArgument, "chosen path is not a folder"));
  }
  std::error_code ec;
  fs::path canon = fs::canonical(picked, ec);
  if (ec) return std::unexpected(io(ec.message()));
  struct stat cst {};
  if (::stat(canon.c_str(), &cst) != 0) return std::unexpected(io(std::strerror(errno)));
  // Tests the group and other write bits: 0775 & 022 leaves 020 and is refused, 0755 & 022 leaves
  // 0 and goes on. The mode is read from the resolved folder.
  if ((cst.st_mode & 022) != 0) {
    answer("refused_insecure_dir", 0);
    out["reason"] = "mode " + mode_text(cst.st_mode) + " lets group/other write";
    return out;
  }
  bool exists = fs::exists(target, ec);
  if (exists && !overwrite) return answer("exists", 0);

  // Unpacked beside the target, then swapped in whole.
  std::string tag = new_uuid().substr(0, 8);
  // Staging sits in the same folder as the target so that the later rename is a single step rather
  // than a copy. The shared random tag keeps both hidden names apart from those of other installs.
  fs::path staging = picked / ("." + subdir_slug + ".installing-" + tag);
  fs::path previous = picked / ("." + subdir_slug + ".previous-" + tag);
  if (!fs::create_directory(staging, ec) || ec) return std::unexpected(io(ec ? ec.message() : "staging folder exists"));
  auto files = unpack_into(staging, data);
  if (!files) {
    fs::remove_all(staging, ec);
    return std::unexpected(files.error());
  }
  // fs::exists follows links and reports a dangling one as absent; symlink_status looks at the
  // link itself, so it is moved aside too.
  bool is_link_or_exists = exists || fs::is_symlink(fs::symlink_status(target, ec));
  if (is_link_or_exists) {
    fs::rename(target, previous, ec);
    if (ec) {
      auto why = ec.message();
      fs::remove_all(staging, ec);
      return std::unexpected(io(why));
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    // The reason is copied first because the rollback and cleanup calls overwrite ec.
    auto why = ec.message();
    if (is_link_or_exists) fs::rename(previous, target, ec);
    fs::remove_all(staging, ec);
    return std::unexpected(io(why));
  }
  if (is_link_or_exists) fs::remove_all(previous, ec);  // a link is removed itself, never its target
  return answer("installed", *files);
}

}  // namespace tovel::caps
