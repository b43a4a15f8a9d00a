#pragma once
// Decoding one folder of a StreamsInfo: single-coder folders with one packed
// stream, by copy, LZMA or LZMA2.
#include <cstdint>

#include "decode_outcome.h"
#include "streams_info.h"

namespace tovel::sbsar::detail {

inline constexpr std::uint64_t kFolderOutputCap = 256ull << 20;

// Checks that do not depend on how far the folder is decoded: exactly one
// coder and one packed stream.
Result<void> check_single_coder(const Folder& f);

// Reads the folder's packed stream and decodes up to min(main unpack size,
// limit) bytes. The outer error is a failure before decoding (pack index,
// read, unknown coder); decoder failures are in the outcome. The caller has
// checked the folder and the limit.
Result<DecodeOutcome> run_folder(int fd, const StreamsInfo& si, std::size_t index, std::uint64_t limit);

// The first bytes of a folder's output, at most limit of them, or a message.
Result<Bytes> decode_folder(int fd, const StreamsInfo& si, std::size_t index, std::uint64_t limit);

}  // namespace tovel::sbsar::detail
