#pragma once
// Where a company's files live in the file buckets: "{company}/{chip}/
// [{user}/]{hash}" for chip files and "{company}/[{user}/]{hash}" for flow
// files. Every path a caller names is checked against its company before any
// request is made.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"

namespace tovel {

struct CompanyFilePath {
  std::string path;  // lower-case company, user and hash; the chip segment as given
  std::string hash;  // 64 lower-case hexadecimal digits
};

// The lower-case hyphenated form of a 36-character UUID, else nullopt.
std::optional<std::string> canonical_uuid(std::string_view text);

// `chip_pattern` nullopt: no chip segment (flow files); "*": any chip. All
// failures are invalidArgument, not retryable: "bad company id", "bad file
// path", "file path is not in this company".
std::expected<CompanyFilePath, ApiError> check_company_file_path(std::string_view company_id,
                                                                 std::optional<std::string_view> chip_pattern,
                                                                 std::string_view file_path);

}  // namespace tovel
