#pragma once
// What a decode reached, for callers that cut several prefixes from one run:
// a decode to a smaller bound yields a prefix of this output, and fails with
// the same message exactly when the failure was raised before that bound.
#include <cstdint>
#include <span>
#include <string>

#include <tovel/sbsar/bytes.h>

namespace tovel::sbsar::detail {

struct DecodeOutcome {
  Bytes out;
  std::string error;  // empty on success
  // Output length when the error was raised; a decode to a bound at or below
  // it would have succeeded, unless the error comes before any output.
  std::uint64_t error_at = 0;
  bool error_always = false;

  bool failed() const { return !error.empty(); }
  // Whether a decode bounded by `bound` fails.
  bool fails_within(std::uint64_t bound) const { return failed() && (error_always || error_at < bound); }
};

DecodeOutcome lzma_decode_outcome(std::span<const std::uint8_t> props, std::span<const std::uint8_t> input,
                                  std::uint64_t bound);
DecodeOutcome lzma2_decode_outcome(std::span<const std::uint8_t> input, std::uint64_t bound);

}  // namespace tovel::sbsar::detail
