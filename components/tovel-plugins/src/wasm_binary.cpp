// The one edit the runtime makes to a module before compiling it: a ceiling
// on its linear memory, written into the module's memory section so that V8
// itself refuses memory.grow beyond it.
#include <cstdint>
#include <string>

#include "tovel/plugins/wasm_runtime.h"

namespace tovel::wasm {

namespace {

// A forward cursor over bytes. A failed read returns 0 and clears ok, which is not set again, so
// callers can do several reads and check once.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;
  bool ok = true;

  std::uint8_t byte() {
    if (pos >= s.size()) {
      ok = false;
      return 0;
    }
    return static_cast<std::uint8_t>(s[pos++]);
  }
  std::uint64_t leb(unsigned max_bits) {
    std::uint64_t v = 0;
    unsigned shift = 0;
    for (;;) {
      std::uint8_t b = byte();
      if (!ok) return 0;
      // Bounds the length: with max_bits 35, five bytes pass (shifts 0 to 28) and a sixth fails.
      if (shift >= max_bits) {
        ok = false;
        return 0;
      }
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) return v;
    }
  }
};

// The inverse of Reader::leb, in the shortest form: 256 becomes 0x80 0x02. The loop tests at the
// end so that 0 still writes one byte.
void put_leb(std::string& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
}

}  // namespace

// Copies the module section by section and rewrites only section 5, the memory section. A module
// without one comes back unchanged.
std::expected<std::string, std::string> limit_module_memory(std::string_view wasm, std::uint64_t max_pages) {
  if (wasm.size() < 8 || wasm.substr(0, 4) != std::string_view("\0asm", 4)) {
    return std::unexpected("not a WebAssembly module (bad magic)");
  }
  std::string out(wasm.substr(0, 8));
  Reader r{wasm, 8};
  while (r.pos < wasm.size()) {
    std::size_t start = r.pos;
    std::uint8_t id = r.byte();
    std::uint64_t size = r.leb(35);
    // Comparing with the bytes that remain avoids adding a huge size to the position, which could
    // wrap around.
    if (!r.ok || size > wasm.size() - r.pos) return std::unexpected("malformed module: section out of bounds");
    std::size_t body = r.pos;
    r.pos += size;
    if (id != 5) {
      out.append(wasm.substr(start, r.pos - start));
      continue;
    }
    Reader m{wasm.substr(body, size)};
    std::uint64_t count = m.leb(35);
    std::string section;
    put_leb(section, count);
    // Testing m.ok stops a false, huge count as soon as the bytes run out.
    for (std::uint64_t i = 0; i < count && m.ok; ++i) {
      std::uint8_t flags = m.byte();
      if (flags & 0x04) return std::unexpected("64-bit memories are not supported");
      std::uint64_t min = m.leb(35);
      std::optional<std::uint64_t> max;
      if (flags & 0x01) max = m.leb(35);
      if (!m.ok) break;
      if (min > max_pages) {
        return std::unexpected("module memory of " + std::to_string(min) + " pages is above the limit of " +
                               std::to_string(max_pages) + " pages");
      }
      // With a limit of 160 pages, a declared maximum of 500 becomes 160, 100 stays 100, and none
      // becomes 160.
      std::uint64_t new_max = max ? std::min(*max, max_pages) : max_pages;
      // Bit 0 says that a maximum follows; it must be set because one is now always written.
      section.push_back(static_cast<char>(flags | 0x01));
      put_leb(section, min);
      put_leb(section, new_max);
    }
    if (!m.ok || m.pos != m.s.size()) return std::unexpected("malformed module: bad memory section");
    out.push_back(static_cast<char>(5));
    // An added maximum makes the section longer, so its size is encoded again, not copied.
    put_leb(out, section.size());
    out += section;
  }
  if (!r.ok) return std::unexpected("malformed module");
  return out;
}

}  // namespace tovel::wasm
