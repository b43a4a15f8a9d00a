#pragma once
// The built-in catalog of outside tools a chip may offer the user, and the
// name rule for tools and studio scripts. Installing and running them are
// Windows operations; here they refuse with the platform's answer.
#include <set>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::tools {

// The entries whose "tools:install:{name}" the grant set holds, as the
// catalog reply (an array of {name, label, description, version, canInstall}).
Json tools_catalog_for(const std::set<std::string>& grants);

bool is_builtin_tool(std::string_view name);

// 2 to 40 bytes of a-z, 0-9 and "-", not starting with "-".
bool is_valid_tool_name(std::string_view name);

ApiError install_unsupported_here();  // invalidState, retryable absent
ApiError scripts_unsupported_here();

}  // namespace tovel::tools
