/*
 * Stores a plugin's secrets with the values in the keychain and the names in an index document in
 * the data store. Setting and deleting change the keychain first and then the index, under a mutex
 * that covers the index step alone. The queries for one name or the list read just the index and
 * return no values. The plugin_keychain functions below check no grant and do not touch the index;
 * the OAuth token bundles go through them as well, so their accounts are not listed as secrets.
 */
#include "tovel/caps/secrets.h"

#include <algorithm>
#include <mutex>

#include "tovel/caps/data_store.h"
#include "tovel/core/log.h"
#include "tovel/keystore/key_store.h"

namespace tovel::caps {

namespace {

constexpr std::string_view kIndexCollection = "__secrets_index";
constexpr std::string_view kIndexKey = "names";

// Set and delete each read, change and rewrite the index; one lock keeps two
// of them from losing each other's change.
std::mutex g_index_mu;

// Here what is the message prefix that names the failed step; the error is marked as not
// retryable.
ApiError keychain_error(const char* what, const KeyStoreError& e) {
  return ApiError{ApiErrorCode::Internal, std::string(what) + e.text, false};
}

std::expected<void, ApiError> check_name(std::string_view name) {
  if (name.empty() || name.size() > 256) {
    return std::unexpected(ApiError{ApiErrorCode::InvalidArgument, "secret name must be 1..=256 chars", false});
  }
  return {};
}

}  // namespace

// The plugin id is part of the service name, so two plugins can use the same account name without
// sharing an entry.
std::string PluginKeychain::service(std::string_view plugin_id) const {
  return service_prefix + "plugin/" + std::string(plugin_id);
}

std::expected<void, ApiError> plugin_keychain_write(const PluginKeychain& kc, std::string_view plugin_id,
                                                    std::string_view account, std::string_view value) {
  auto r = kc.keys.write(kc.service(plugin_id), account, value);
  if (!r) {
    // The stage tells a keychain that could not be opened from one that refused the write.
    return std::unexpected(keychain_error(
        r.error().stage == KeyStoreError::Stage::Open ? "keychain open: " : "keychain write: ", r.error()));
  }
  return {};
}

std::optional<std::string> plugin_keychain_read(const PluginKeychain& kc, std::string_view plugin_id,
                                                std::string_view account) {
  auto r = kc.keys.read(kc.service(plugin_id), account);
  // A failed read and an absent entry look the same to the caller.
  if (!r || !*r) return std::nullopt;
  register_secret(**r);
  return **r;
}

std::expected<void, ApiError> plugin_keychain_delete(const PluginKeychain& kc, std::string_view plugin_id,
                                                     std::string_view account) {
  auto r = kc.keys.remove(kc.service(plugin_id), account);
  if (!r) {
    return std::unexpected(keychain_error(
        r.error().stage == KeyStoreError::Stage::Open ? "keychain open: " : "keychain delete: ", r.error()));
  }
  return {};
}

// An absent, unreadable or non-array index reads as no names, and entries that are not strings are
// skipped.
std::vector<std::string> read_secrets_index(const std::filesystem::path& data_root, std::string_view plugin_id) {
  std::vector<std::string> names;
  auto doc = DataStore::get(data_root, plugin_id, kIndexCollection, kIndexKey);
  if (!doc || !*doc || !(*doc)->is_array()) return names;
  for (const auto& e : **doc) {
    if (e.is_string()) names.push_back(e.get<std::string>());
  }
  return names;
}

// Replaces the whole list and takes no lock itself; secrets_set and secrets_delete hold g_index_mu
// from their read of the index to this write.
std::expected<void, ApiError> write_secrets_index(const std::filesystem::path& data_root, std::string_view plugin_id,
                                                  const std::vector<std::string>& names) {
  auto r = DataStore::put(data_root, plugin_id, kIndexCollection, kIndexKey, Json(names));
  if (!r) return std::unexpected(ApiError{ApiErrorCode::Internal, "secrets index write: " + to_text(r.error()), false});
  return {};
}

std::expected<void, ApiError> secrets_set(const GrantSource& grants, const PluginKeychain& kc,
                                          const std::filesystem::path& data_root, std::string_view plugin_id,
                                          std::string_view name, std::string_view value) {
  if (auto g = check_capability(grants, plugin_id, "secrets"); !g) return g;
  if (auto n = check_name(name); !n) return n;
  register_secret(value);
  // The value goes in before its name, so a failed write does not add a name that has no value. If
  // the index write fails, setting the secret again adds the name.
  if (auto w = plugin_keychain_write(kc, plugin_id, name, value); !w) return w;
  std::lock_guard lock(g_index_mu);
  auto names = read_secrets_index(data_root, plugin_id);
  // A new value for a listed name needs no index change.
  if (std::find(names.begin(), names.end(), name) != names.end()) return {};
  names.emplace_back(name);
  // Sorted before storing, so secrets_list returns the names in byte order without sorting them
  // itself.
  std::sort(names.begin(), names.end());
  return write_secrets_index(data_root, plugin_id, names);
}

// Answers from the index and does not ask the keychain whether the value is there.
std::expected<bool, ApiError> secrets_has(const GrantSource& grants, const std::filesystem::path& data_root,
                                          std::string_view plugin_id, std::string_view name) {
  if (auto g = check_capability(grants, plugin_id, "secrets"); !g) return std::unexpected(g.error());
  if (auto n = check_name(name); !n) return std::unexpected(n.error());
  auto names = read_secrets_index(data_root, plugin_id);
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::expected<std::vector<std::string>, ApiError> secrets_list(const GrantSource& grants,
                                                               const std::filesystem::path& data_root,
                                                               std::string_view plugin_id) {
  if (auto g = check_capability(grants, plugin_id, "secrets"); !g) return std::unexpected(g.error());
  return read_secrets_index(data_root, plugin_id);
}

std::expected<void, ApiError> secrets_delete(const GrantSource& grants, const PluginKeychain& kc,
                                             const std::filesystem::path& data_root, std::string_view plugin_id,
                                             std::string_view name) {
  if (auto g = check_capability(grants, plugin_id, "secrets"); !g) return g;
  if (auto n = check_name(name); !n) return n;
  // If this fails, the index is left alone, so the name stays listed and the delete can be tried
  // again.
  if (auto d = plugin_keychain_delete(kc, plugin_id, name); !d) return d;
  std::lock_guard lock(g_index_mu);
  auto names = read_secrets_index(data_root, plugin_id);
  auto before = names.size();
  // Removes repeated entries of the name too. An unchanged count means it was not listed, and the
  // write is skipped.
  std::erase(names, std::string(name));
  if (names.size() == before) return {};
  return write_secrets_index(data_root, plugin_id, names);
}

}  // namespace tovel::caps
