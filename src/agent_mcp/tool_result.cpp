#include "tool_result.h"

namespace tovel {

Json tool_value_result(const Json& value) {
  auto text = to_pretty(sorted_json(value));
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text ? *text : std::string("null");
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
