/*
 * Computes a SHA-256 piece by piece in an OpenSSL context that each object owns alone; copying
 * duplicates the context, so both sides can go on separately.
 */
#include "cloud/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace tovel {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) throw std::bad_alloc();
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) {
    // The copy is made first, so if it throws, this object keeps its old state.
    Sha256 copy(other);
    ctx_ = std::move(copy.ctx_);
  }
  return *this;
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t len) {
  if (len > 0) EVP_DigestUpdate(ctx_.get(), data, len);
}

std::string Sha256::hex() const {
  // Finalising ends a context, so it is done on a copy and update may still follow.
  Sha256 snapshot(*this);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(snapshot.ctx_.get(), md, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

}  // namespace tovel
