#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovel {

struct ParsedUrl {
  std::string text;    // the normalised URL
  std::string scheme;  // lower case
  std::string host;    // lower case; IDN in ASCII form; IPv6 in brackets; empty when none
  std::uint16_t port = 0;  // as written, else the scheme's own (80, 443); 0 when neither
};

// Parses an absolute URL.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);
// Resolves a reference (a redirect's Location) against a base URL.
std::expected<ParsedUrl, std::string> resolve_url(std::string_view base, std::string_view reference);

}  // namespace tovel
