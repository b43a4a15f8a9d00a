/*
 * Keeps secrets in process memory, in a map keyed by the service and account pair, so they last
 * only as long as the store object. Each operation holds one mutex for its whole duration and
 * hands back copies, so no caller keeps a reference into the map.
 */
#include <map>
#include <mutex>

#include "tovel/keystore/key_store.h"

namespace tovel {

namespace {


class MemoryKeyStore final : public KeyStore {
 public:
  std::expected<void, KeyStoreError> write(std::string_view s, std::string_view a, std::string_view v) override {
    std::lock_guard l(mu_);
    // Inserts or overwrites, so a second write for the same pair replaces the value.
    items_[{std::string(s), std::string(a)}] = std::string(v);
    return {};
  }
  std::expected<std::optional<std::string>, KeyStoreError> read(std::string_view s, std::string_view a) override {
    std::lock_guard l(mu_);
    auto it = items_.find({std::string(s), std::string(a)});
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  std::expected<void, KeyStoreError> remove(std::string_view s, std::string_view a) override {
    std::lock_guard l(mu_);
    // Erasing an absent key does nothing, and that still counts as success.
    items_.erase({std::string(s), std::string(a)});
    return {};
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, KeyStoreError> list_with_prefix(
      std::string_view prefix) override {
    std::lock_guard l(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    // Map order makes the result sorted and free of duplicates.
    for (const auto& [k, _] : items_) {
      if (k.first.starts_with(prefix)) out.push_back(k);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace

std::shared_ptr<KeyStore> make_memory_key_store() { return std::make_shared<MemoryKeyStore>(); }

}  // namespace tovel
