#pragma once
// The outbound HTTP facility of chip modules (the runtime's http_request),
// limited to the host patterns the chip was granted ("http:{pattern}").
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovel {

// "*" matches every host, "*.example.com" every host below example.com, any
// other pattern one host exactly (ASCII case ignored); a pattern with a port
// matches only that port.
bool host_allowed(std::string_view url, const std::vector<std::string>& patterns);

// Request {"method"?, "url", "headers"? {name: value}, "body"? text | "bodyBase64"?};
// reply {"status", "headers" {name: value}, "body" | "bodyBase64"}. Redirects
// are answered, not followed, so every hop passes the host check.
std::expected<std::string, std::string> module_http_request(std::string_view request_json,
                                                            const std::vector<std::string>& patterns,
                                                            std::uint64_t time_left_ms);

}  // namespace tovel
