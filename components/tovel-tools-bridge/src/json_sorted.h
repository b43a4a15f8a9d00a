#pragma once
#include <map>
#include <string>

#include "tovel/core/json.h"

namespace tovel::tools {

// Values the host only parses and passes on are written with sorted keys.
inline Json sorted_json(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> m;
    for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = &it.value();
    Json o = Json::object();
    for (auto& [k, x] : m) o[k] = sorted_json(*x);
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (auto& x : v) a.push_back(sorted_json(x));
    return a;
  }
  return v;
}

}  // namespace tovel::tools
