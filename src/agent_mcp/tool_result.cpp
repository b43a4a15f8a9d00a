#include "tool_result.h"

namespace tovel {

Json tool_value_result(const Json& value) {
  auto text = to_pretty(sorted_json(value));
  // A value that cannot be written is the tool's failure, never a "null"
  // that reads as success.
  if (!text) return tool_error_result("the result could not be encoded: " + text.error());
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = *text;
  Json r = Json::object();
  r["content"] = Json::array({std::move(item)});
  r["isError"] = false;
  return r;
}

Json tool_error_result(const std::string& failure) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = "error: " + failure;
  Json r = Json::object();
  r["content"] = Json::array({std::move(item)});
  r["isError"] = true;
  return r;
}

}  // namespace tovel
