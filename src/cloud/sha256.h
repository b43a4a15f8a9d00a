#pragma once
// A running SHA-256 (OpenSSL EVP) whose state can be copied, so a registry
// entry can hand out a snapshot of the hash so far.
#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace tovel {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256();

  void update(const void* data, std::size_t len);
  // The digest of everything fed so far, 64 lower-case hexadecimal digits;
  // the running state is left as it was.
  std::string hex() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace tovel
