#pragma once
// The system key store: one secret per (service, account), kept by the
// desktop's secret service and never written to our own files. A store that
// is absent or refuses is an error, never a silent fallback.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel {

struct KeyStoreError {
  enum class Stage { Open, Write, Read, Delete } stage = Stage::Open;
  std::string text;  // the key store's own error text
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Creates the item or replaces its value.
  virtual std::expected<void, KeyStoreError> write(std::string_view service, std::string_view account,
                                                   std::string_view value) = 0;
  // The value, or nullopt when there is no such item.
  virtual std::expected<std::optional<std::string>, KeyStoreError> read(std::string_view service,
                                                                        std::string_view account) = 0;
  // An absent item counts as removed.
  virtual std::expected<void, KeyStoreError> remove(std::string_view service, std::string_view account) = 0;
  // The (service, account) of every item of ours whose service begins with
  // `prefix`, sorted and without repeats.
  virtual std::expected<std::vector<std::pair<std::string, std::string>>, KeyStoreError> list_with_prefix(
      std::string_view prefix) = 0;
};

// The desktop's secret service (Secret Service over D-Bus). `schema_name`
// tags our items so that searches never see other programs' secrets.
std::shared_ptr<KeyStore> open_system_key_store(std::string schema_name);

// An in-memory store for tests of code above the key store.
std::shared_ptr<KeyStore> make_memory_key_store();

}  // namespace tovel
