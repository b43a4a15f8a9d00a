#pragma once
#include <string>
#include <string_view>

namespace tovel::assets::detail {

// Folds only the ASCII letters A-Z; every other byte stays as it is.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tovel::assets::detail
