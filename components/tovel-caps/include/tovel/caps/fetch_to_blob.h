#pragma once
// Downloads straight into the blob pool: streamed to disk while hashed, never
// through the interface, only from granted hosts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tovel/caps/http_fetch.h"

namespace tovel::caps {

inline constexpr std::uint64_t kBlobStreamCap = 512ull * 1024 * 1024;
// At most this much of an error reply's body is read before the download
// fails, so an endless error body cannot hold the worker.
inline constexpr std::uint64_t kErrorBodyReadCap = 64 * 1024;

// The extension of a download: from the URL's last path segment, else from
// the Content-Type, else "bin".
std::string download_extension(std::string_view url, const std::optional<std::string>& content_type);

// Answers the blob id "{blake3}.{ext}".
std::expected<std::string, ApiError> http_fetch_to_blob(const GrantSource& grants, const PluginKeychain& kc,
                                                        const std::filesystem::path& plugins_data,
                                                        std::string_view plugin_id, std::string_view url,
                                                        const Json& auth, std::uint64_t cap = kBlobStreamCap);

}  // namespace tovel::caps
