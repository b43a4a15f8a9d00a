#pragma once
// Fetching a package whole, following redirects one hop at a time so that a
// bearer token never leaves the origin it was meant for.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "tovel/http/http_client.h"

namespace tovel::chips {

// GET `url` (with the token only while on the first URL's origin), up to
// five redirects, a body of at most `max_bytes`. The error is the text that
// follows "downloading {url}: ".
std::expected<std::string, std::string> download_package(const HttpClient& client, const std::string& url,
                                                         const std::optional<std::string>& token,
                                                         std::size_t max_bytes);

// "HTTP 403 Forbidden"; "<unknown status code>" in place of a phrase that
// is not known.
std::string status_with_reason(long status);

}  // namespace tovel::chips
