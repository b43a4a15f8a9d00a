/*
 * Validates the identifiers that make up storage object keys and rewrites them in one canonical
 * spelling. Ids and hashes are trimmed and lower-cased, so inputs that differ only in letter case
 * or outer white space lead to the same key. cloud_object_key joins checked parts into a key,
 * while check_company_file_path splits a given path, checks its segments and builds it anew. The
 * functions keep no state and send nothing.
 */
#include "cloud/storage_ids.h"

#include <vector>

#include "tovel/caps/capability.h"
#include "tovel/core/text.h"

namespace tovel {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The hyphenated 8-4-4-4-12 form, either case.
bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The dashes follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23. The length check
    // above keeps these indexes in range.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

std::string_view trim_ws(std::string_view s) { return trim_unicode_ws(s); }

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result has at least one element. The pieces are views into s and must not outlive it.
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

ApiError storage_argument_error(std::string message) {
  return ApiError{ApiErrorCode::InvalidArgument, std::move(message), false};
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (!hyphenated_uuid(t)) return std::nullopt;
  std::string out(t);
  for (char& c : out) c = lower(c);
  return out;
}

// The length picks the form: 32 for bare digits, 38 for the 36-character form plus two braces. The
// "urn:uuid:" prefix must be in lower case, and surrounding white space makes the text fail.
bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (s.starts_with(urn)) return hyphenated_uuid(s.substr(urn.size()));
  return hyphenated_uuid(s);
}

std::optional<std::string> canonical_sha256_hex(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (t.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (char c : t) {
    if (!is_hex(c)) return std::nullopt;
    out.push_back(lower(c));
  }
  return out;
}

std::expected<std::string, ApiError> cloud_object_key(std::string_view company, const std::optional<std::string>& chip,
                                                      std::string_view user, std::string_view hash) {
  auto org = canonical_uuid(company);
  if (!org) return std::unexpected(storage_argument_error("bad company id"));
  if (chip && !caps::is_valid_segment(*chip)) return std::unexpected(storage_argument_error("bad chip id"));
  auto uid = canonical_uuid(user);
  if (!uid) return std::unexpected(storage_argument_error("bad user id"));
  auto sha = canonical_sha256_hex(hash);
  if (!sha) return std::unexpected(storage_argument_error("bad file hash"));
  // The chip id goes in exactly as given, with its letter case kept; only the ids and the hash are
  // rewritten.
  if (chip) return *org + "/" + *chip + "/" + *uid + "/" + *sha;
  return *org + "/" + *uid + "/" + *sha;
}

std::expected<CompanyFilePath, ApiError> check_company_file_path(std::string_view company,
                                                                 const std::optional<std::string>& chip_pattern,
                                                                 std::string_view path) {
  auto org = canonical_uuid(company);
  if (!org) return std::unexpected(storage_argument_error("bad company id"));
  const ApiError bad_path = storage_argument_error("bad file path");
  std::vector<std::string_view> seg = split_slash(path);
  // Index of the first segment after the company and, when a pattern is given, the chip.
  std::size_t next = 1;
  std::optional<std::string_view> chip;
  if (chip_pattern) {
    if (seg.size() < 2) return std::unexpected(bad_path);
    chip = seg[1];
    next = 2;
  }
  // Cannot wrap: a split has at least one piece, and the chip case has already required two. With
  // a pattern, "org/chip/user/hash" leaves 4 - 2 = 2 and "org/chip/hash" leaves 1; "org/chip"
  // leaves 0 and is refused.
  const std::size_t rest = seg.size() - next;
  if (rest != 1 && rest != 2) return std::unexpected(bad_path);
  std::optional<std::string> user;
  if (rest == 2) {
    user = canonical_uuid(seg[next]);
    if (!user) return std::unexpected(bad_path);
  }
  // Both sides are canonical, so letter case does not matter. The shape and the user id were
  // checked earlier, so a malformed path of another company is reported as "bad file path".
  auto first = canonical_uuid(seg[0]);
  if (!first || *first != *org) return std::unexpected(storage_argument_error("file path is not in this company"));
  if (chip && (!caps::is_valid_segment(*chip) || (*chip_pattern != "*" && *chip != *chip_pattern))) {
    return std::unexpected(bad_path);
  }
  auto hash = canonical_sha256_hex(seg.back());
  if (!hash) return std::unexpected(bad_path);
  // Rebuilt from the canonical parts instead of returning the input, so white space or capitals in
  // an id or hash never reach the storage.
  std::string out = *org;
  if (chip) out += "/" + std::string(*chip);
  if (user) out += "/" + *user;
  out += "/" + *hash;
  return CompanyFilePath{std::move(out), std::move(*hash)};
}

}  // namespace tovel
