/*
 * Locates a folder's packed stream in the file, reads it whole and decodes it by copy, LZMA or
 * LZMA2 according to the coder id. run_folder uses the first coder without checking that it
 * exists, so check_single_coder has to pass first. decode_folder does that itself and turns
 * decoder failures into plain errors, for callers with no use for partial output.
 */
#include "folder_decode.h"

#include <algorithm>
#include <cstdio>

#include <tovel/sbsar/archive.h>

namespace tovel::sbsar::detail {

namespace {

std::string coder_id_text(const std::vector<std::uint8_t>& id) {
  std::string s = "[";
  char hex[4];
  for (std::size_t i = 0; i < id.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%02x", id[i]);
    if (i) s += ", ";
    s += hex;
  }
  return s + "]";
}

}  // namespace

Result<void> check_single_coder(const Folder& f) {
  if (f.coders.size() != 1 || f.packed_streams != 1)
    return err("7z: multi-coder folders (filters / encryption) are unsupported");
  return {};
}

Result<DecodeOutcome> run_folder(int fd, const StreamsInfo& si, std::size_t index, std::uint64_t limit) {
  // Earlier folders may use several packed streams, so the counts are summed: folders with 1 and 2
  // streams before this one give k = 3.
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < index; ++i) k += si.folders[i].packed_streams;
  if (k >= si.pack_sizes.size()) return err("7z: pack index");
  // Packed data starts after the 32-byte signature header: with pack_pos 0 and sizes {100, 50},
  // stream 1 begins at 132.
  std::uint64_t pos = 32;
  if (si.pack_pos > UINT64_MAX - pos) return err("7z: overflow");
  pos += si.pack_pos;
  for (std::uint64_t i = 0; i < k; ++i) {
    if (si.pack_sizes[i] > UINT64_MAX - pos) return err("7z: overflow");
    pos += si.pack_sizes[i];
  }
  auto packed = read_span(fd, pos, si.pack_sizes[k], kFolderOutputCap);
  if (!packed) return std::unexpected(std::move(packed.error()));

  const Folder& f = si.folders[index];
  const std::uint64_t bound = std::min(f.main_unpack_size(), limit);
  const auto& id = f.coders[0].id;
  if (id.empty() || (id.size() == 1 && id[0] == 0x00)) {
    DecodeOutcome r;
    // A stream shorter than bound is not an error here; the output is just shorter, and
    // read_xml_members compares lengths.
    const std::size_t n = std::size_t(std::min<std::uint64_t>(packed->size(), bound));
    r.out.assign(packed->begin(), packed->begin() + std::ptrdiff_t(n));
    return r;
  }
  if (id.size() == 1 && id[0] == 0x21) return lzma2_decode_outcome(*packed, bound);
  if (id.size() == 3 && id[0] == 0x03 && id[1] == 0x01 && id[2] == 0x01)
    return lzma_decode_outcome(f.coders[0].properties, *packed, bound);
  return std::unexpected("7z: unsupported coder " + coder_id_text(id));
}

Result<Bytes> decode_folder(int fd, const StreamsInfo& si, std::size_t index, std::uint64_t limit) {
  if (auto ok = check_single_coder(si.folders[index]); !ok) return std::unexpected(std::move(ok.error()));
  if (limit > kFolderOutputCap) return err("7z: member too large");
  auto r = run_folder(fd, si, index, limit);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->failed()) return std::unexpected(std::move(r->error));
  return std::move(r->out);
}

}  // namespace tovel::sbsar::detail
