/*
 * Walks the stream description of a 7z header with one cursor and fills a StreamsInfo. Blocks are
 * led by an id byte and end with a 0 id: packed sizes, folders with their coders, then the sizes
 * of the entries inside each folder. The folders have to come before the entry sizes, which are
 * worked out from them. Values that are not kept are still read, since a missed number would shift
 * all that follows. An unexpected id ends the parse with an error.
 */
#include "streams_info.h"

#include <algorithm>
#include <bit>

namespace tovel::sbsar::detail {

namespace {

constexpr std::uint64_t kMaxStreams = 1u << 20;  // packed streams, folders
constexpr std::uint64_t kMaxCoderStreams = 64;   // coders per folder, streams per coder
constexpr std::uint64_t kMaxCoderProps = 65536;
constexpr std::uint64_t kMaxSubstreams = 1u << 24;


Result<Folder> parse_folder(HeaderCursor& c) {
  Folder f;
  TRY(num_coders, c.read_count(kMaxCoderStreams));
  std::uint64_t total_in = 0, total_out = 0;
  for (std::uint64_t i = 0; i < num_coders; ++i) {
    TRY(flags, c.read_byte());
    // The low four bits are the id length, 0x10 says stream counts follow, 0x20 properties. 0x23
    // means a 3-byte id with properties and one stream each way.
    if (flags & 0x80) return err("7z: alternative coder methods are unsupported");
    Coder coder;
    TRY(id, c.read_bytes(flags & 0x0F));
    coder.id.assign(id.begin(), id.end());
    if (flags & 0x10) {
      TRY(ins, c.read_count(kMaxCoderStreams));
      TRY(outs, c.read_count(kMaxCoderStreams));
      coder.in_streams = ins;
      coder.out_streams = outs;
    }
    if (flags & 0x20) {
      TRY(size, c.read_count(kMaxCoderProps));
      TRY(props, c.read_bytes(size));
      coder.properties.assign(props.begin(), props.end());
    }
    total_in += coder.in_streams;
    total_out += coder.out_streams;
    // Only single-coder folders are ever decoded, so a second coder is kept
    // (to refuse the folder) and later ones are only counted: a hostile
    // header of one-byte coders cannot make the list 64 times its size.
    if (f.coders.size() < 2) f.coders.push_back(std::move(coder));
  }
  f.coder_outputs = total_out;
  // One pair fewer than outputs leaves at least one output free as the folder's result. Inputs
  // without a pair are fed by packed streams: two coders of one input and one output give one pair
  // and one packed stream.
  const std::uint64_t pairs = total_out == 0 ? 0 : total_out - 1;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    TRY(in_index, c.read_number());
    TRY(out_index, c.read_number());
    f.bind_pairs.emplace_back(in_index, out_index);
  }
  f.packed_streams = total_in > pairs ? total_in - pairs : 0;
  // The index list is present only for two or more packed streams; its values are dropped, but
  // must be read to reach what follows.
  if (f.packed_streams >= 2) {
    for (std::uint64_t i = 0; i < f.packed_streams; ++i) TRY_VOID(c.read_number());
  }
  return f;
}

Result<void> parse_pack_info(HeaderCursor& c, StreamsInfo& si) {
  TRY(pack_pos, c.read_number());
  si.pack_pos = pack_pos;
  TRY(count, c.read_count(kMaxStreams));
  for (;;) {
    TRY(id, c.read_byte());
    if (id == 0x00) return {};
    if (id == 0x09) {
      si.pack_sizes.clear();
      for (std::uint64_t i = 0; i < count; ++i) {
        TRY(size, c.read_number());
        si.pack_sizes.push_back(size);
      }
    } else if (id == 0x0A) {
      TRY_VOID(skip_digests(c, count, nullptr));
    } else {
      return err("7z: unexpected PackInfo property");
    }
  }
}

Result<void> parse_unpack_info(HeaderCursor& c, StreamsInfo& si) {
  TRY(folder_id, c.read_byte());
  if (folder_id != 0x0B) return err("7z: expected Folder");
  TRY(count, c.read_count(kMaxStreams));
  TRY(external, c.read_byte());
  if (external != 0) return err("7z: external folders are unsupported");
  si.folders.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    TRY(f, parse_folder(c));
    si.folders.push_back(std::move(f));
  }
  TRY(sizes_id, c.read_byte());
  if (sizes_id != 0x0C) return err("7z: expected CodersUnpackSize");
  for (auto& f : si.folders) {
    // Every output of every coder has its size here, those of the coders a
    // folder does not keep as well, or the sizes after them would be misread.
    std::vector<bool> bound(std::size_t(f.coder_outputs), false);
    for (const auto& p : f.bind_pairs) {
      if (p.second < f.coder_outputs) bound[std::size_t(p.second)] = true;
    }
    bool main_seen = false;
    for (std::uint64_t i = 0; i < f.coder_outputs; ++i) {
      TRY(size, c.read_number());
      // Storing stops after the first free output, so that one is the last entry. With outputs 0
      // and 1, a pair that uses 0 leaves both stored; a pair that uses 1 leaves only 0.
      if (main_seen) continue;
      f.unpack_sizes.push_back(size);
      main_seen = !bound[std::size_t(i)];
    }
    f.has_main_output = main_seen;
  }
  TRY(id, c.read_byte());
  if (id == 0x0A) {
    std::vector<bool> defined;
    TRY_VOID(skip_digests(c, si.folders.size(), &defined));
    for (std::size_t i = 0; i < si.folders.size(); ++i) si.folders[i].crc_defined = defined[i];
    TRY(next, c.read_byte());
    id = next;
  }
  if (id != 0x00) return err("7z: unexpected UnpackInfo property");
  return {};
}

Result<void> parse_substreams_info(HeaderCursor& c, StreamsInfo& si) {
  const std::size_t nf = si.folders.size();
  // A folder holds one entry unless the 0x0D property says otherwise, and that property must come
  // before the lists below for them to use its counts.
  std::vector<std::uint64_t> counts(nf, 1);
  bool sizes_given = false;
  si.substream_sizes.assign(nf, {});
  for (;;) {
    TRY(id, c.read_byte());
    if (id == 0x00) break;
    if (id == 0x0D) {
      for (auto& n : counts) {
        TRY(v, c.read_count(kMaxSubstreams));
        n = v;
      }
    } else if (id == 0x09) {
      sizes_given = true;
      for (std::size_t i = 0; i < nf; ++i) {
        auto& list = si.substream_sizes[i];
        list.clear();
        if (counts[i] == 0) continue;
        std::uint64_t sum = 0;
        for (std::uint64_t k = 1; k < counts[i]; ++k) {
          TRY(size, c.read_number());
          list.push_back(size);
          sum = size > UINT64_MAX - sum ? UINT64_MAX : sum + size;
        }
        // The last size is not in the header: it is what the others leave. A folder of 100 bytes
        // with sizes 30 and 50 gets 20. The sum sticks at the maximum instead of wrapping, so
        // sizes that are too large leave 0.
        const std::uint64_t main = si.folders[i].main_unpack_size();
        list.push_back(main > sum ? main - sum : 0);
      }
    } else if (id == 0x0A) {
      std::uint64_t digests = 0;
      for (std::size_t i = 0; i < nf; ++i) {
        // A folder of one entry whose checksum is already defined has no digest here.
        if (counts[i] == 1 && si.folders[i].crc_defined) continue;
        digests += counts[i];
      }
      TRY_VOID(skip_digests(c, digests, nullptr));
    } else {
      return err("7z: unexpected SubStreamsInfo property");
    }
  }
  if (!sizes_given) {
    for (std::size_t i = 0; i < nf; ++i) {
      si.substream_sizes[i].clear();
      // Without a size list a single entry takes the whole folder; other counts leave the list
      // empty.
      if (counts[i] == 1) si.substream_sizes[i].push_back(si.folders[i].main_unpack_size());
    }
  }
  return {};
}

}  // namespace

std::uint64_t Folder::main_unpack_size() const { return has_main_output ? unpack_sizes.back() : 0; }

Result<void> skip_digests(HeaderCursor& c, std::uint64_t count, std::vector<bool>* flags) {
  TRY(all_defined, c.read_byte());
  std::uint64_t defined = count;
  if (flags) flags->assign(std::size_t(count), all_defined != 0);
  if (all_defined == 0) {
    // One bit per item, high bit first, rounded up to whole bytes: 10 items take 2 bytes, and the
    // second is shifted right by 6 to keep its top two bits.
    TRY(bits, c.read_bytes(count / 8 + (count % 8 ? 1 : 0)));
    defined = 0;
    if (!flags) {
      for (std::size_t i = 0; i < bits.size(); ++i) {
        // Bits past the count in the last byte do not count.
        const unsigned keep = (i + 1 == bits.size() && count % 8) ? unsigned(count % 8) : 8u;
        defined += unsigned(std::popcount(unsigned(bits[i] >> (8 - keep))));
      }
    } else {
      for (std::uint64_t i = 0; i < count; ++i) {
        const bool set = (bits[std::size_t(i / 8)] >> (7 - i % 8)) & 1;
        if (set) ++defined;
        (*flags)[std::size_t(i)] = set;
      }
    }
  }
  // Digests take 4 bytes each; the check keeps the product from wrapping.
  if (defined > UINT64_MAX / 4) return err("7z: overflow");
  return c.skip(defined * 4);
}

Result<StreamsInfo> parse_streams_info(HeaderCursor& c) {
  StreamsInfo si;
  bool substreams_seen = false;
  for (;;) {
    TRY(id, c.read_byte());
    if (id == 0x00) break;
    switch (id) {
      case 0x06: TRY_VOID(parse_pack_info(c, si)); break;
      case 0x07: TRY_VOID(parse_unpack_info(c, si)); break;
      case 0x08:
        TRY_VOID(parse_substreams_info(c, si));
        substreams_seen = true;
        break;
      default: return err("7z: unexpected StreamsInfo property");
    }
  }
  // No entry block means one entry per folder, as large as its main output.
  if (!substreams_seen) {
    si.substream_sizes.clear();
    for (const auto& f : si.folders) si.substream_sizes.push_back({f.main_unpack_size()});
  }
  return si;
}

}  // namespace tovel::sbsar::detail
