// The read of a package: signature header, the (possibly packed) header,
// the files list, and the XML members cut from their folders' output.
#include <tovel/sbsar/archive.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "folder_decode.h"
#include "header_cursor.h"
#include "streams_info.h"
#include "utf8.h"

namespace tovel::sbsar {

using namespace detail;

namespace {

// Limits both the header as stored and each unpacked layer of it: 16 << 20 is 16777216 bytes.
constexpr std::uint64_t kHeaderCap = 16ull << 20;
constexpr std::uint64_t kMaxFiles = 1u << 24;
constexpr std::uint64_t kMaxPropertySize = 1u << 24;
// A larger XML file is left out of the entries without an error, though its size still moves the
// offset of the files after it.
constexpr std::uint64_t kMemberCap = 64ull << 20;
// Stops a header that keeps unpacking to another packed header; what is left after the fourth
// layer must begin with 0x01 or the read fails.
constexpr int kMaxHeaderLayers = 4;
constexpr std::uint8_t kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

// Needs eight readable bytes at p. Building the value from p[7] down makes p[0] the lowest byte
// whatever the host's byte order.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One name from UTF-16 units; nothing when a surrogate is unpaired.
std::optional<std::string> utf16_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string s;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(s, c);
  }
  return s;
}

struct FilesInfo {
  std::uint64_t count = 0;
  std::vector<bool> empty_stream;
  std::vector<std::string> names;
};

// Names belong to files by position, so the first one that cannot be converted ends the list;
// skipping it would move later names onto the wrong files. The names before it are kept and the
// call still succeeds.
Result<void> read_names(std::span<const std::uint8_t> body, FilesInfo& files) {
  if (body.empty() || body[0] != 0) return err("7z: external names are unsupported");
  files.names.clear();
  // The leading zero byte is not part of the text, and an odd byte at the end is ignored: a 7-byte
  // body holds 3 units.
  const std::size_t units = (body.size() - 1) / 2;
  std::vector<std::uint16_t> piece;
  auto take = [&]() -> bool {
    if (files.names.size() >= files.count) return false;
    auto name = utf16_to_utf8(piece);
    piece.clear();
    if (!name) return false;
    files.names.push_back(std::move(*name));
    return true;
  };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t u = std::uint16_t(body[1 + 2 * i] | (body[2 + 2 * i] << 8));
    if (u != 0) {
      piece.push_back(u);
      continue;
    }
    if (!take()) return {};
  }
  take();  // the piece after the last terminator
  return {};
}

// Each property's body is cut out whole before its id is looked at, so ids without a branch here
// are stepped over and no property can read into the next. Without a 0x0E property, every file
// counts as having a stream.
Result<FilesInfo> parse_files_info(HeaderCursor& c) {
  FilesInfo files;
  TRY(count, c.read_count(kMaxFiles));
  files.count = count;
  files.empty_stream.assign(std::size_t(count), false);
  for (;;) {
    TRY(id, c.read_byte());
    if (id == 0x00) break;
    TRY(size, c.read_count(kMaxPropertySize));
    TRY(body, c.read_bytes(size));
    if (id == 0x11) {
      TRY_VOID(read_names(body, files));
    } else if (id == 0x0E) {
      HeaderCursor bits_cursor(body);
      // One bit per file, rounded up to whole bytes and read from the high bit down: 10 files take
      // 2 bytes, and file 9 is bit 6 of the second.
      TRY(bits, bits_cursor.read_bytes(count / 8 + (count % 8 ? 1 : 0)));
      for (std::uint64_t i = 0; i < count; ++i)
        files.empty_stream[std::size_t(i)] = (bits[std::size_t(i / 8)] >> (7 - i % 8)) & 1;
    }
  }
  return files;
}

// Leaves the cursor just after the closing zero, where the caller reads the next section id.
Result<void> skip_archive_properties(HeaderCursor& c) {
  for (;;) {
    TRY(type, c.read_byte());
    if (type == 0) return {};
    TRY(size, c.read_count(kMaxPropertySize));
    TRY_VOID(c.skip(size));
  }
}

// Folds ASCII letters only, so the match does not depend on the locale; the stored name keeps its
// case.
bool is_xml_name(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& ch : tail)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return tail == ".xml";
}

// A file's place in its folder's output.
struct Entry {
  // Points into FilesInfo::names, so that vector must outlive the entry and stay unchanged.
  const std::string* name;
  std::size_t folder;
  std::uint64_t offset;
  std::uint64_t size;
};

// Files paired with sub-streams: empty-stream files take none; the walk ends
// when names or folders run out.
std::vector<Entry> xml_entries(const FilesInfo& files, const StreamsInfo& si) {
  std::vector<Entry> out;
  const std::size_t folders = std::min(si.folders.size(), si.substream_sizes.size());
  std::size_t folder = 0, sub = 0;
  std::uint64_t offset = 0;
  const std::size_t n = std::min<std::size_t>(std::size_t(files.count), files.names.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (files.empty_stream[i]) continue;
    // A loop, because a folder may have no sub-streams at all. Offsets restart with each folder:
    // sizes {10, 20} and {5} place three files at offsets 0, 10 and 0.
    while (folder < folders && sub >= si.substream_sizes[folder].size()) {
      ++folder;
      sub = 0;
      offset = 0;
    }
    if (folder >= folders) break;
    const std::uint64_t size = si.substream_sizes[folder][sub++];
    if (size <= kMemberCap && is_xml_name(files.names[i])) out.push_back({&files.names[i], folder, offset, size});
    // Stops at the maximum instead of wrapping, since a wrapped offset would look like a valid
    // small one. read_xml_members refuses any entry placed there.
    offset = size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
  }
  return out;
}

// One folder's output, decoded once as far as its furthest member needs.
struct FolderCache {
  // SIZE_MAX means that no folder is held.
  std::size_t folder = SIZE_MAX;
  Result<DecodeOutcome> outcome = DecodeOutcome{};
};

}  // namespace

// Returns exactly size bytes or an error. pread takes its own offset, so the descriptor's file
// position neither matters nor changes.
std::expected<std::vector<std::uint8_t>, std::string> read_span(int fd, std::uint64_t offset, std::uint64_t size,
                                                                std::uint64_t cap) {
  if (size > cap)
    return std::unexpected("7z: stream of " + std::to_string(size) + " bytes exceeds the " + std::to_string(cap) +
                           "-byte cap");
  // Keeps offset + size at or below LLONG_MAX, so the sum in the next check cannot wrap.
  if (offset > std::uint64_t(LLONG_MAX) || size > std::uint64_t(LLONG_MAX) - offset)
    return std::unexpected("7z: seek: " + std::string(std::strerror(EINVAL)));
  // A regular file shorter than the span fails before the buffer exists.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && offset + size > std::uint64_t(st.st_size))
    return std::unexpected(std::string("7z: read: unexpected end of file"));
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < buf.size()) {
    // pread may deliver less than asked, so the loop continues from what has arrived; a zero
    // return means the end of the file and must stop it.
    const ssize_t got = ::pread(fd, buf.data() + done, buf.size() - done, off_t(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("7z: read: " + std::string(std::strerror(errno)));
    }
    if (got == 0) return std::unexpected(std::string("7z: read: unexpected end of file"));
    done += std::size_t(got);
  }
  return buf;
}

std::expected<std::vector<ArchiveMember>, std::string> read_xml_members(int fd) {
  TRY(start, read_span(fd, 0, 32, 32));
  if (!std::equal(std::begin(kSignature), std::end(kSignature), start.begin())) return err("not a 7z archive");
  const std::uint64_t next_offset = le64(start.data() + 12);
  const std::uint64_t next_size = le64(start.data() + 20);
  // The stored offset counts from the end of the 32-byte signature header; this keeps the addition
  // below from wrapping.
  if (next_offset >= UINT64_MAX - 31) return err("7z: offset");
  auto header_r = read_span(fd, 32 + next_offset, next_size, kHeaderCap);
  if (!header_r) return std::unexpected(std::move(header_r.error()));
  std::vector<std::uint8_t> header = std::move(*header_r);

  // A first byte of 0x17 marks a packed header: its body describes streams, and the output of
  // folder 0 becomes the new header. The cursor views the header's storage, so each pass builds a
  // new one after the replacement.
  for (int layer = 0; layer < kMaxHeaderLayers && !header.empty() && header[0] == 0x17; ++layer) {
    HeaderCursor c(std::span<const std::uint8_t>(header).subspan(1));
    TRY(si, parse_streams_info(c));
    if (si.folders.empty()) return err("7z: encoded header has no folder");
    const std::uint64_t limit = si.folders[0].main_unpack_size();
    if (limit > kHeaderCap) return err("7z: header too large");
    TRY(unpacked, decode_folder(fd, si, 0, limit));
    header.assign(unpacked.begin(), unpacked.end());
  }

  if (header.empty() || header[0] != 0x01) return err("7z: expected Header");
  HeaderCursor c(std::span<const std::uint8_t>(header).subspan(1));
  // From here id holds the section id already read but not yet handled; each optional section that
  // is consumed reads the next one.
  TRY(id, c.read_byte());
  if (id == 0x02) {
    TRY_VOID(skip_archive_properties(c));
    TRY(next, c.read_byte());
    id = next;
  }
  if (id == 0x03) return err("7z: additional streams are unsupported");
  // Stays empty when there is no 0x04 section; xml_entries then finds no folder and the result is
  // an empty list.
  StreamsInfo main;
  if (id == 0x04) {
    TRY(si, parse_streams_info(c));
    main = std::move(si);
    TRY(next, c.read_byte());
    id = next;
  }
  std::vector<ArchiveMember> members;
  if (id != 0x05) return members;
  TRY(files, parse_files_info(c));

  const std::vector<Entry> entries = xml_entries(files, main);
  // How far each folder must be decoded: the furthest end among its members
  // that can be read at all (others fail on their own checks first).
  std::vector<std::uint64_t> furthest(main.folders.size(), 0);
  // First pass: members ending at 100 and 900 in one folder give 900, so a single decode serves
  // both.
  for (const Entry& e : entries) {
    if (e.size > UINT64_MAX - e.offset) continue;
    const std::uint64_t end = e.offset + e.size;
    if (end <= kFolderOutputCap) furthest[e.folder] = std::max(furthest[e.folder], end);
  }

  FolderCache cache;
  // Entries come in ascending folder order, so one cached folder is enough and none is decoded
  // twice.
  for (const Entry& e : entries) {
    if (e.size > UINT64_MAX - e.offset) return err("7z: member truncated");
    const std::uint64_t end = e.offset + e.size;
    const Folder& folder = main.folders[e.folder];
    TRY_VOID(check_single_coder(folder));
    if (end > kFolderOutputCap) return err("7z: member too large");
    if (cache.folder != e.folder) {
      cache.folder = SIZE_MAX;
      cache.outcome = DecodeOutcome{};  // release the previous folder first
      cache.outcome = run_folder(fd, main, e.folder, furthest[e.folder]);
      cache.folder = e.folder;
    }
    if (!cache.outcome) return std::unexpected(cache.outcome.error());
    const DecodeOutcome& out = *cache.outcome;
    // Judges each member as if the folder had been decoded just to that member's end: an error
    // raised at 500 does not fail a member ending at 400. A member reaching past the folder's
    // declared size is reported as truncated.
    const std::uint64_t bound = std::min(folder.main_unpack_size(), end);
    if (out.fails_within(bound)) return std::unexpected(out.error);
    if (std::min<std::uint64_t>(out.out.size(), bound) < end) return err("7z: member truncated");
    members.push_back(
        {*e.name, std::vector<std::uint8_t>(out.out.begin() + std::ptrdiff_t(e.offset), out.out.begin() + std::ptrdiff_t(end))});
  }
  return members;
}

}  // namespace tovel::sbsar
