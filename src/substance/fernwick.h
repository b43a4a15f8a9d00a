#pragma once
// The studio's Fernwick tool set for Maya: what a tool-set folder holds and
// whether this process's Maya module path names it. The set-up batch exists
// only for Windows, so here the set-up always answers an error.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::substance {

// A regular file of at most 16384 bytes of UTF-8; otherwise "".
std::string read_small_text(const std::filesystem::path& path);
// "key: value" lines, keys lower-cased, the last of a key kept, sorted.
std::map<std::string, std::string> key_value_map(std::string_view text);
std::string expand_percent_vars(std::string_view text);
std::string normalize_module_path(std::string_view text);
bool path_list_contains(std::string_view list, std::string_view folder);
std::optional<std::filesystem::path> fernwick_dev_root(std::string_view root);

// The trimmed root, or invalidArgument "the Fernwick folder must be an
// absolute path".
std::expected<std::string, ApiError> check_fernwick_root(std::string_view root);
Json fernwick_status(const std::string& root);
ApiError fernwick_setup_error();

}  // namespace tovel::substance
