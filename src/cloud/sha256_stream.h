#pragma once
// A running SHA-256 that can be fed piece by piece and copied mid-way (a
// transfer keeps one per file and reads the digest only at the end).
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tovel {

class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream& other);
  Sha256Stream& operator=(const Sha256Stream& other);
  Sha256Stream(Sha256Stream&&) noexcept = default;
  Sha256Stream& operator=(Sha256Stream&&) noexcept = default;
  ~Sha256Stream();

  void update(std::string_view bytes);
  void update(const void* data, std::size_t len);
  // The digest of everything fed so far, as 64 lower-case hexadecimal
  // digits; the running state is left as it was.
  std::string hex_digest() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace tovel
