#pragma once
// The stream layout of a 7z header: packed streams, folders with their
// coders, and the sizes of the entries stored one after another in each
// folder's output.
#include <cstdint>
#include <vector>

#include "header_cursor.h"

namespace tovel::sbsar::detail {

struct Coder {
  std::vector<std::uint8_t> id;  // 0 to 15 bytes
  std::vector<std::uint8_t> properties;
  std::uint64_t in_streams = 1;
  std::uint64_t out_streams = 1;
};

struct Folder {
  std::vector<Coder> coders;  // the first two at most; more only count
  std::uint64_t coder_outputs = 0;  // of all its coders, the uncounted ones too
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bind_pairs;  // (in_index, out_index)
  // One per coder output in coder order, up to the first output no bind pair
  // consumes (the later ones are read past: nothing uses them).
  std::vector<std::uint64_t> unpack_sizes;
  bool has_main_output = false;  // the last of unpack_sizes is that output's
  std::uint64_t packed_streams = 0;
  bool crc_defined = false;

  // The size of the output no bind pair consumes (0 when none is left).
  std::uint64_t main_unpack_size() const;
};

struct StreamsInfo {
  std::uint64_t pack_pos = 0;  // counted from byte 32 of the file
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<std::vector<std::uint64_t>> substream_sizes;  // per folder
};

// Reads properties up to and including End.
Result<StreamsInfo> parse_streams_info(HeaderCursor& c);

// Skips a digest list for `count` items; returns the defined flags when
// `flags` is given (then count must be small enough to hold them).
Result<void> skip_digests(HeaderCursor& c, std::uint64_t count, std::vector<bool>* flags);

}  // namespace tovel::sbsar::detail
