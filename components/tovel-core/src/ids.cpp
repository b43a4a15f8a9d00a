/*
 * Fills buffers from the kernel's random source, formats random bytes as UUID text, and trims base
 * URLs.
 */
#include "tovel/core/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>

#include "tovel/core/text.h"

namespace tovel {

void secure_random(void* buf, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no identifier or token can be trusted.
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues with the rest.
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string new_uuid() {
  std::uint8_t b[16];
  secure_random(b, sizeof b);
  // The high nibble of byte 6 is the version (4) and the top two bits of byte 8 are the variant
  // (binary 10), which leaves 122 random bits.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

std::string normalize_base_url(std::string_view url) {
  std::string_view t = trim_unicode_ws(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace tovel
