/*
 * Checks a caller's file path against a company and rebuilds it in canonical form. The path is
 * split at its slashes, the number of segments decides whether a user is present, and each segment
 * is then checked by its own rule. The result is put together from the checked pieces, so
 * spellings that differ in letter case of the ids or hash give the same path.
 */
#include "cloud/file_paths.h"

#include <vector>

#include "cloud/errors.h"
#include "tovel/caps/capability.h"
#include "tovel/core/text.h"

namespace tovel {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

ApiError bad(std::string message) { return cloud_failure(ApiErrorCode::InvalidArgument, std::move(message), false); }

// Empty segments are kept: "a//b" gives "a", "", "b", and an empty string gives one empty segment.
// The result thus has at least one element, which the uses of parts[0] and parts.back() need.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find('/', start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The four dash positions must hold "-" and the other 32 a hexadecimal digit; version and
    // variant digits aren't checked.
    if (dash ? text[i] != '-' : !is_hex(text[i])) return std::nullopt;
    out.push_back(lower(text[i]));
  }
  return out;
}

std::expected<CompanyFilePath, ApiError> check_company_file_path(std::string_view company_id,
                                                                 std::optional<std::string_view> chip_pattern,
                                                                 std::string_view file_path) {
  auto company = canonical_uuid(trim_unicode_ws(company_id));
  if (!company) return std::unexpected(bad("bad company id"));
  auto parts = split_slash(file_path);
  std::size_t next = 1;
  std::optional<std::string_view> chip;
  if (chip_pattern) {
    if (parts.size() < 2) return std::unexpected(bad("bad file path"));
    chip = parts[1];
    next = 2;
  }
  // Can't wrap below zero, as parts holds at least next segments here. With a chip, three segments
  // leave 1 (hash only), four leave 2 (user and hash), and two leave 0, which is refused.
  const std::size_t rest = parts.size() - next;
  if (rest != 1 && rest != 2) return std::unexpected(bad("bad file path"));
  std::optional<std::string> user;
  if (rest == 2) {
    user = canonical_uuid(trim_unicode_ws(parts[next]));
    if (!user) return std::unexpected(bad("bad file path"));
  }
  auto owner = canonical_uuid(trim_unicode_ws(parts[0]));
  // Both sides are in canonical form, so an upper-case company id in the path still matches.
  if (!owner || *owner != *company) return std::unexpected(bad("file path is not in this company"));
  // The chip must be a valid segment even when the pattern is "*"; it is neither trimmed nor
  // lower-cased.
  if (chip && (!caps::is_valid_segment(*chip) || (*chip_pattern != "*" && *chip != *chip_pattern))) {
    return std::unexpected(bad("bad file path"));
  }
  std::string_view hash_in = trim_unicode_ws(parts.back());
  if (hash_in.size() != 64) return std::unexpected(bad("bad file path"));
  std::string hash;
  for (char c : hash_in) {
    if (!is_hex(c)) return std::unexpected(bad("bad file path"));
    hash.push_back(lower(c));
  }
  std::string path = *company;
  if (chip) path += "/" + std::string(*chip);
  if (user) path += "/" + *user;
  path += "/" + hash;
  return CompanyFilePath{std::move(path), std::move(hash)};
}

}  // namespace tovel
