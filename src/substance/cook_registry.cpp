/*
 * Keeps a process-wide list, guarded by g_mu, that ties each registered cook to a shared cancel
 * flag. Superseding and cancelling only set flags; an entry stays listed until unregister_cook is
 * given the flag that register_cook returned, so every registration needs that matching call.
 */
#include "cook_registry.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tovel::substance {

namespace {

struct CookEntry {
  std::string plugin_id;
  std::string request_id;
  CancelFlag flag;
};

std::mutex g_mu;
std::vector<CookEntry>& entries() {
  static std::vector<CookEntry> v;
  return v;
}

}  // namespace

std::string_view cook_family_key(std::string_view id) {
  // The last colon counts: mat:7 and mat:8 share the family mat, while a:b:3 belongs to a:b.
  auto colon = id.rfind(':');
  return colon == std::string_view::npos ? id : id.substr(0, colon);
}

CancelFlag register_cook(const std::string& plugin_id, const std::string& request_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const auto family = cook_family_key(request_id);
  std::lock_guard lock(g_mu);
  // Runs before the new entry is added, so the new cook's own flag stays false.
  for (auto& e : entries())
    if (e.plugin_id == plugin_id && cook_family_key(e.request_id) == family) e.flag->store(true, std::memory_order_release);
  entries().push_back({plugin_id, request_id, flag});
  return flag;
}

void unregister_cook(const CancelFlag& flag) {
  std::lock_guard lock(g_mu);
  auto& v = entries();
  // Matched by flag, since several entries may carry the same plug-in and request id.
  v.erase(std::remove_if(v.begin(), v.end(), [&](const CookEntry& e) { return e.flag == flag; }), v.end());
}

void cancel_cook(const std::string& plugin_id, const std::string& request_id) {
  std::lock_guard lock(g_mu);
  for (auto& e : entries())
    if (e.plugin_id == plugin_id && e.request_id == request_id) e.flag->store(true, std::memory_order_release);
}

std::size_t running_cooks() {
  std::lock_guard lock(g_mu);
  return entries().size();
}

}  // namespace tovel::substance
