#pragma once
// The tool result {content: [{type: "text", text}], isError} of a value
// (written as sorted pretty JSON) or of a failure text ("error: {}").
#include <string>

#include "tovel/core/json.h"

namespace tovel {

Json tool_value_result(const Json& value);
Json tool_error_result(const std::string& failure);

}  // namespace tovel
