// The core's quick JSON check and compact writer against the library's own
// reader and writer: the check accepts exactly what the strict reader
// accepts, with its words for what it refuses, and the compact form of
// whatever parses is the library's dump() byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_fuzz_support.h"
#include "tovel/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json_strict(text);
  auto checked = check_json_strict(text);
  if (checked.has_value() != parsed.has_value()) fuzz::round_trip_broken("JSON check", "disagrees with the strict reader");
  if (!parsed) {
    if (checked.error() != parsed.error()) fuzz::round_trip_broken("JSON check", "its error differs");
    return 0;
  }
  auto compact = to_compact(*parsed);
  if (!compact) fuzz::round_trip_broken("compact JSON", compact.error());
  if (*compact != parsed->dump()) fuzz::round_trip_broken("compact JSON", "differs from the library's dump");
  if (!check_json_strict(*compact)) fuzz::round_trip_broken("compact JSON", "its own text is refused");
  return 0;
}
