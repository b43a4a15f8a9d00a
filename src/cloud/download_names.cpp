/*
 * Turns a requested name into one fit for a file and reserves a free path for it. The path is
 * picked against both the disk and the shared set of claims, and the returned NameClaim takes it
 * out of the set again when it is released or destroyed. The set is touched only under its mutex.
 */
#include "cloud/download_names.h"

#include "cloud/errors.h"
#include "tovel/core/text.h"

namespace tovel {

namespace fs = std::filesystem;

namespace {

bool replaced_in_names(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string sanitize_download_name(std::string_view name) {
  std::u32string s = utf8_to_u32(name);
  for (char32_t& c : s) {
    if (replaced_in_names(c)) c = U'_';
  }
  // White space goes first so that dots behind it are reached: "  ..report.pdf. " becomes
  // "..report.pdf.", then "report.pdf".
  std::size_t b = 0, e = s.size();
  while (b < e && is_unicode_white_space(s[b])) ++b;
  while (e > b && is_unicode_white_space(s[e - 1])) --e;
  while (b < e && s[b] == U'.') ++b;
  while (e > b && (s[e - 1] == U'.' || s[e - 1] == U' ')) --e;
  // The cut counts code points before the conversion to UTF-8, so it can't split a multi-byte
  // character.
  std::u32string kept = s.substr(b, std::min<std::size_t>(e - b, 120));
  // Trimming can still leave only white space: a no-break space between two dots survives it, and
  // the name becomes "download".
  bool blank = true;
  for (char32_t c : kept) blank = blank && is_unicode_white_space(c);
  return blank ? std::string("download") : u32_to_utf8(kept);
}

// "report.tar.gz" with 2 gives "report.tar (2).gz"; ".env" with 1 gives ".env (1)", since a dot in
// first place starts no extension.
std::string numbered_download_name(std::string_view name, int n) {
  auto dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

NameClaim::NameClaim(std::shared_ptr<DownloadNameClaims> claims, fs::path path)
    : claims_(std::move(claims)), path_(std::move(path)) {}

NameClaim::NameClaim(NameClaim&& other) noexcept
    : claims_(std::move(other.claims_)), path_(std::move(other.path_)) {
  // A null claims_ marks a guard that owns nothing; otherwise both guards would erase the path,
  // the first while the other still relies on it.
  other.claims_.reset();
}

NameClaim& NameClaim::operator=(NameClaim&& other) noexcept {
  if (this != &other) {
    // The path held so far is given up first, or it would stay claimed with no guard left to free
    // it.
    release();
    claims_ = std::move(other.claims_);
    path_ = std::move(other.path_);
    other.claims_.reset();
  }
  return *this;
}

NameClaim::~NameClaim() { release(); }

void NameClaim::release() {
  if (!claims_) return;
  std::lock_guard l(claims_->mu);
  claims_->claimed.erase(path_);
  claims_.reset();
}

std::expected<NameClaim, ApiError> claim_free_download_path(const std::shared_ptr<DownloadNameClaims>& claims,
                                                            const fs::path& folder, std::string_view name) {
  // The lock spans the search and the insert, so two downloads can't both find the same name free.
  std::lock_guard l(claims->mu);
  auto is_free = [&](const fs::path& p) {
    std::error_code ec;
    return !fs::exists(fs::symlink_status(p, ec)) && !claims->claimed.contains(p);
  };
  fs::path chosen = folder / std::string(name);
  for (int n = 1; !is_free(chosen); ++n) {
    // n passes the limit only after the copy numbered 999 was tried and found taken.
    if (n > kMaxNumberedDownloadNames) {
      return std::unexpected(cloud_failure(ApiErrorCode::Io,
                                           "no free name for \"" + std::string(name) +
                                               "\" in the Downloads folder: it and its copies (1) to (999) all exist",
                                           false));
    }
    chosen = folder / numbered_download_name(name, n);
  }
  claims->claimed.insert(chosen);
  return NameClaim(claims, chosen);
}

}  // namespace tovel
