/*
 * Packs one file plus in-memory extras into a gzip-compressed tar, makes member names fit for use
 * as file names, and writes a single member back to disk. Both directions work through a temporary
 * file: packing returns its path once the archive is complete, and extraction renames it over the
 * target only after the byte count matches. Failures close the descriptor and unlink the temporary
 * file before the error is returned.
 */
#include "ingest/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "ingest/server_files.h"
#include "tovel/core/temp_file.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBuf = 8192;

ApiError io_error(std::string message) { return ApiError{ApiErrorCode::Io, std::move(message), false}; }
std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

// Covers the C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The archive writer over an open descriptor; the descriptor stays ours.
struct Writer {
  archive* a = archive_write_new();
  ~Writer() { archive_write_free(a); }
  std::string error() const {
    const char* e = archive_error_string(a);
    return e ? e : "archive write failed";
  }
};

// The archive may accept fewer bytes than offered, so the rest is offered again. A result of 0
// counts as a failure, as the loop would otherwise never end.
std::expected<void, std::string> write_entry_data(archive* a, const char* data, std::size_t len) {
  while (len > 0) {
    la_ssize_t n = archive_write_data(a, data, len);
    if (n <= 0) {
      const char* e = archive_error_string(a);
      return std::unexpected(e ? e : "archive write failed");
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// The member name is passed separately because the path may be "/dev/fd/N", whose last component
// is only a number.
std::expected<void, std::string> append_asset(archive* a, const fs::path& asset, const std::string& name) {
  // "/dev/fd/N" opens that same file afresh, with its own offset.
  int fd = ::open(asset.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Examining the open descriptor, not the path, ties the type and size in the header to the very
  // file that is read below.
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  archive_entry* e = archive_entry_new();
  archive_entry_copy_stat(e, &st);
  archive_entry_set_pathname_utf8(e, name.c_str());
  int r = archive_write_header(a, e);
  archive_entry_free(e);
  if (r != ARCHIVE_OK) {
    const char* m = archive_error_string(a);
    return std::unexpected(m ? m : "archive header failed");
  }
  char buf[kBuf];
  // The header has already promised st_size bytes, so exactly that many are copied. For 10000
  // bytes the reads are at most 8192 and then 1808; anything appended meanwhile is left out.
  std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
  while (left > 0) {
    ssize_t n = ::read(fd, buf, std::min<std::uint64_t>(sizeof buf, left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    // A file that shrank since its header was written would leave a member
    // padded with zeros: refuse the bundle instead.
    if (n == 0) return std::unexpected("the file changed while it was packed");
    if (auto w = write_entry_data(a, buf, static_cast<std::size_t>(n)); !w) return w;
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// A tar header precedes its data and states the length, so the size is set before the header is
// written. Empty data gives a member with a header only.
std::expected<void, std::string> append_extra(archive* a, const ExtraMember& m, std::int64_t mtime) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname_utf8(e, m.name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
  archive_entry_set_mtime(e, mtime, 0);
  int r = archive_write_header(a, e);
  archive_entry_free(e);
  if (r != ARCHIVE_OK) {
    const char* msg = archive_error_string(a);
    return std::unexpected(msg ? msg : "archive header failed");
  }
  return write_entry_data(a, m.data.data(), m.data.size());
}

}  // namespace

// The member is named after the asset path even when asset_fd supplies the content. On success the
// finished file stays on disk and its path goes to the caller.
std::expected<fs::path, ApiError> pack_bundle(const fs::path& asset, const std::vector<ExtraMember>& extras,
                                              int asset_fd) {
  std::string name = asset.filename().string();
  // A path ending in a slash has an empty file name and is refused here, before a temporary file
  // exists.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return std::unexpected(ApiError{ApiErrorCode::InvalidArgument, "asset has no file name", false});
  }
  auto temp = create_server_temp_file("bundle", ".tar.gz");
  if (!temp) return std::unexpected(temp.error());
  // Only for errors while the descriptor is still open, since it closes it.
  auto fail = [&](std::string message) {
    ::close(temp->fd);
    ::unlink(temp->path.c_str());
    return std::unexpected(io_error(std::move(message)));
  };
  {
    Writer w;
    // Format, filter and block sizes have to be set before the archive is opened. A last block
    // size of 1 leaves the output without padding to a full 8192-byte block.
    if (archive_write_set_format_gnutar(w.a) != ARCHIVE_OK || archive_write_add_filter_gzip(w.a) != ARCHIVE_OK ||
        archive_write_set_filter_option(w.a, "gzip", "compression-level", "1") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(w.a, static_cast<int>(kBuf)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(w.a, 1) != ARCHIVE_OK || archive_write_open_fd(w.a, temp->fd) != ARCHIVE_OK) {
      return fail(w.error());
    }
    const fs::path source = asset_fd >= 0 ? fs::path("/dev/fd/" + std::to_string(asset_fd)) : asset;
    if (auto r = append_asset(w.a, source, name); !r) return fail(r.error());
    if (!extras.empty()) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      // A clock set before 1970 gives 0 instead of a negative time. All extras share this one
      // value.
      std::int64_t mtime = secs.count() < 0 ? 0 : secs.count();
      for (const auto& m : extras) {
        if (auto r = append_extra(w.a, m, mtime); !r) return fail(r.error());
      }
    }
    // Closing writes the end of the archive and flushes the compressor, so it must succeed before
    // the descriptor is closed.
    if (archive_write_close(w.a) != ARCHIVE_OK) return fail(w.error());
  }
  // A close can report a write error that was delayed until now. The descriptor must not be closed
  // a second time, so this path does not use fail.
  if (::close(temp->fd) != 0) {
    int err = errno;
    ::unlink(temp->path.c_str());
    return std::unexpected(io_error(errno_text(err)));
  }
  return temp->path;
}

// Windows reserves these device names whatever extension follows, so only the part before the
// first dot is compared. "NUL.tar.gz" becomes "_NUL.tar.gz", while "console" and "com0" stay as
// they are.
std::string escape_reserved_name(std::string_view name) {
  std::string_view stem = name.substr(0, std::min(name.find('.'), name.size()));
  stem = trim_unicode_ws(stem);
  std::string lower(stem);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool reserved = lower == "con" || lower == "prn" || lower == "aux" || lower == "nul";
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' && lower[3] <= '9') {
    reserved = true;
  }
  return reserved ? "_" + std::string(name) : std::string(name);
}

// Keeps only the last path component, under either kind of slash, so a name cannot lead into
// another folder. "C:\tmp\a?b.txt" becomes "a-b.txt".
std::string sanitize_member_name(std::string_view name, std::string_view fallback) {
  std::string_view t = trim_unicode_ws(name);
  if (auto cut = t.find_last_of("/\\"); cut != std::string_view::npos) t = t.substr(cut + 1);
  std::u32string chars = utf8_to_u32(t);
  // Cutting decoded characters, not bytes, never splits a UTF-8 sequence.
  if (chars.size() > 200) chars.resize(200);
  for (auto& c : chars) {
    if (is_control(c) || c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
        c == U'\\' || c == U'|') {
      c = U'-';
    }
  }
  std::size_t b = 0, e = chars.size();
  while (b < e && (chars[b] == U'.' || chars[b] == U' ')) ++b;
  while (e > b && (chars[e - 1] == U'.' || chars[e - 1] == U' ')) --e;
  // A name such as ".." is trimmed to nothing and takes the fallback, which is returned exactly as
  // given.
  if (b == e) return std::string(fallback);
  // The reserved check comes last because trimming can uncover such a name: ".con" becomes "con"
  // and then "_con".
  return escape_reserved_name(u32_to_utf8(std::u32string_view(chars).substr(b, e - b)));
}

// Copies until the reader returns 0 and returns the number of bytes written. Until the final
// rename an existing target keeps its old content, whatever fails before.
std::expected<std::uint64_t, ApiError> extract_bundle_member(const MemberReader& read, const fs::path& target,
                                                             std::uint64_t expected_size) {
  // A new private file under a name nobody could plant anything at.
  auto made = create_temp_file(target.parent_path(), target.filename().string());
  if (!made) return std::unexpected(io_error(errno_text(made.error())));
  const fs::path part = made->path;
  // From here the raw descriptor is owned by this function, so every exit has to close it.
  int fd = made->fd.release();
  // The mode is set before the rename, so the target never appears with the temporary file's
  // permissions.
  if (::fchmod(fd, shared_file_mode(0666)) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(part.c_str());
    return std::unexpected(io_error(errno_text(err)));
  }
  auto fail = [&](ApiError e) {
    ::close(fd);
    ::unlink(part.c_str());
    return std::unexpected(std::move(e));
  };
  char buf[kBuf];
  std::uint64_t copied = 0;
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return fail(io_error(n.error()));
    if (*n == 0) break;
    std::size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(io_error(errno_text(errno)));
      // A write may take only part of the buffer; the next round continues at the first byte not
      // yet written.
      off += static_cast<std::size_t>(w);
    }
    copied += *n;
  }
  // Checked before the rename, so a member of the wrong length never replaces the target.
  if (copied != expected_size) {
    return fail(io_error("truncated bundle: member has " + std::to_string(copied) + " of " +
                         std::to_string(expected_size) + " bytes (re-upload it)"));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return std::unexpected(io_error(errno_text(err)));
  }
  // The temporary file was made in the target's own folder, which keeps the rename within one file
  // system and lets it replace the target in one step.
  if (::rename(part.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return std::unexpected(io_error(errno_text(err)));
  }
  return copied;
}

// Adapts a libarchive reader to the callback form above. The reader must already stand on the
// wanted member, since its data is read from the current entry.
std::expected<std::uint64_t, ApiError> extract_bundle_member(struct archive* reader, const fs::path& target,
                                                             std::uint64_t expected_size) {
  MemberReader read = [reader](char* buf, std::size_t cap) -> std::expected<std::size_t, std::string> {
    for (;;) {
      la_ssize_t n = archive_read_data(reader, buf, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      // The archive reports that the operation may be repeated, so the same read is tried again.
      if (n == ARCHIVE_RETRY) continue;
      const char* e = archive_error_string(reader);
      // An archive cut off inside the member reads as its end, so the count
      // check reports the short member.
      if (e != nullptr && std::string_view(e).starts_with("Truncated")) return std::size_t{0};
      return std::unexpected(e ? e : "archive read failed");
    }
  };
  return extract_bundle_member(read, target, expected_size);
}

}  // namespace tovel::ingest
