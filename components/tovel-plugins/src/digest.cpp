/*
 * Hashes the bytes with OpenSSL's one-shot SHA-256 and spells the digest as 64 lowercase hex
 * digits, the high half of each byte first.
 */
#include "tovel/plugins/digest.h"

#include <openssl/evp.h>

namespace tovel {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

}  // namespace tovel
