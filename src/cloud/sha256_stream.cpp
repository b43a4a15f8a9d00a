/*
 * Hashes bytes incrementally with SHA-256 in an OpenSSL context owned by the object. Copying
 * clones the state so far, and reading the digest also works on a clone, so feeding may continue
 * after either.
 */
#include "cloud/sha256_stream.h"

#include <openssl/evp.h>

#include <new>

namespace tovel {

void Sha256Stream::Free::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256Stream::Sha256Stream(const Sha256Stream& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) throw std::bad_alloc();
}

Sha256Stream& Sha256Stream::operator=(const Sha256Stream& other) {
  // The temporary selects the move assignment, so this does not call itself; a copy that throws
  // leaves the target as it was.
  if (this != &other) *this = Sha256Stream(other);
  return *this;
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t len) {
  if (len > 0) EVP_DigestUpdate(ctx_.get(), data, len);
}

void Sha256Stream::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Sha256Stream::hex_digest() const {
  std::unique_ptr<evp_md_ctx_st, Free> copy(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), md, &len) != 1) {
    throw std::bad_alloc();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xAF gives index 10, "a", then 15, "f", so 32 bytes become 64 digits.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace tovel
