#pragma once
// A chip's secrets: write-only values in the system key store, one item per
// chip service and account, and the index of their names in the chip's
// document store. No operation hands a value back to the chip.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/caps/capability.h"
#include "tovel/core/api_error.h"

namespace tovel {
class KeyStore;
}

namespace tovel::caps {

// Where a chip's items live: "{prefix}plugin/{id}" under the application's
// service prefix ("{identifier}/").
struct PluginKeychain {
  KeyStore& keys;
  std::string service_prefix;
  std::string service(std::string_view plugin_id) const;
};

// internal "keychain open: {}" / "keychain write: {}", retryable false.
std::expected<void, ApiError> plugin_keychain_write(const PluginKeychain& kc, std::string_view plugin_id,
                                                    std::string_view account, std::string_view value);
// The value, or nullopt on any failure.
std::optional<std::string> plugin_keychain_read(const PluginKeychain& kc, std::string_view plugin_id,
                                                std::string_view account);
// An absent item counts as removed; internal "keychain open: {}" / "keychain delete: {}".
std::expected<void, ApiError> plugin_keychain_delete(const PluginKeychain& kc, std::string_view plugin_id,
                                                     std::string_view account);

std::vector<std::string> read_secrets_index(const std::filesystem::path& data_root, std::string_view plugin_id);
std::expected<void, ApiError> write_secrets_index(const std::filesystem::path& data_root, std::string_view plugin_id,
                                                  const std::vector<std::string>& names);

// The four commands' bodies, each behind the "secrets" capability.
std::expected<void, ApiError> secrets_set(const GrantSource& grants, const PluginKeychain& kc,
                                          const std::filesystem::path& data_root, std::string_view plugin_id,
                                          std::string_view name, std::string_view value);
std::expected<bool, ApiError> secrets_has(const GrantSource& grants, const std::filesystem::path& data_root,
                                          std::string_view plugin_id, std::string_view name);
std::expected<std::vector<std::string>, ApiError> secrets_list(const GrantSource& grants,
                                                               const std::filesystem::path& data_root,
                                                               std::string_view plugin_id);
std::expected<void, ApiError> secrets_delete(const GrantSource& grants, const PluginKeychain& kc,
                                             const std::filesystem::path& data_root, std::string_view plugin_id,
                                             std::string_view name);

}  // namespace tovel::caps
