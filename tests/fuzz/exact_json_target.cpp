// The strict JSON reader of the shared library's files and its stored form:
// whatever parses is written, read back and written again, and both writes
// must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_fuzz_support.h"
#include "tovel/core/exact_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = xjson::parse(text);
  if (!v) return 0;
  xjson::PrettyWriter w;
  w.value(*v);
  const std::string once = w.take();
  auto again = xjson::parse(once);
  if (!again) fuzz::round_trip_broken("exact JSON", again.error());
  xjson::PrettyWriter w2;
  w2.value(*again);
  if (w2.take() != once) fuzz::round_trip_broken("exact JSON", "second write differs");
  (void)xjson::describe(*v);
  return 0;
}
