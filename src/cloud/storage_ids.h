#pragma once
// The identifiers of cloud storage objects and their canonical forms: company
// and user ids, chip ids, file hashes, object keys, and the path rule that
// every reader of a company's storage paths applies.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"

namespace tovel {

// invalidArgument with the given message, retryable false.
ApiError storage_argument_error(std::string message);

// Exactly 36 characters after trimming white space, 8-4-4-4-12 hexadecimal
// groups; answers the lower-case hyphenated form.
std::optional<std::string> canonical_uuid(std::string_view text);
// Any standard textual form of a UUID, untrimmed: 32 hexadecimal digits, the
// hyphenated form, that form in braces, or behind "urn:uuid:".
bool parses_as_uuid(std::string_view text);
// After trimming and ASCII lower-casing, 64 digits 0-9 or letters a-f.
std::optional<std::string> canonical_sha256_hex(std::string_view text);

// "{company}/{chip}/{user}/{hash}", or "{company}/{user}/{hash}" without a
// chip; every part checked and canonical ("bad company id", "bad chip id",
// "bad user id", "bad file hash", in that order).
std::expected<std::string, ApiError> cloud_object_key(std::string_view company, const std::optional<std::string>& chip,
                                                      std::string_view user, std::string_view hash);

struct CompanyFilePath {
  std::string path;  // the canonical object path
  std::string hash;  // the file's SHA-256, lower case
};

// A storage path of the company: company, the chip segment when a pattern
// is given ("*" matches every chip, another pattern only itself), an
// optional user id, the file hash. Failures: "bad company id", "bad file
// path", "file path is not in this company".
std::expected<CompanyFilePath, ApiError> check_company_file_path(std::string_view company,
                                                                 const std::optional<std::string>& chip_pattern,
                                                                 std::string_view path);

}  // namespace tovel
