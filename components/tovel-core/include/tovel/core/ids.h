#pragma once
#include <string>
#include <string_view>

namespace tovel {

// A random version-4 UUID, 36 lower-case characters.
std::string new_uuid();
// Fills buf with bytes from the system's secure random source.
void secure_random(void* buf, std::size_t len);
// Trims white space and removes every trailing "/".
std::string normalize_base_url(std::string_view url);

}  // namespace tovel
