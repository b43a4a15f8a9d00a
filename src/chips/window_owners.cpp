/*
 * Keeps one process-wide, mutex-guarded map from window label to chip id and answers from it, or
 * from the label's form, whether a window may name a chip.
 */
#include "chips/window_owners.h"

#include <map>
#include <mutex>

namespace tovel::chips {

namespace {

constexpr std::string_view kPrefix = "pluginwin-";

struct Owners {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> by_label;
};

Owners& owners() {
  static Owners o;
  return o;
}

}  // namespace

void record_window_owner(const std::string& label, const std::string& plugin_id) {
  Owners& o = owners();
  std::lock_guard lock(o.mu);
  o.by_label[label] = plugin_id;
}

bool window_may_name_chip(std::string_view window, std::string_view plugin_id) {
  if (!window.starts_with(kPrefix)) return true;
  {
    Owners& o = owners();
    std::lock_guard lock(o.mu);
    // A recorded owner settles the answer; the label's form is then not consulted.
    if (auto it = o.by_label.find(window); it != o.by_label.end()) return it->second == plugin_id;
  }
  std::string_view rest = window.substr(kPrefix.size());
  // "pluginwin-ab-main" leaves "ab-main", which fits "ab" but not "a", since "-" must follow the
  // id.
  return !plugin_id.empty() && rest.size() > plugin_id.size() && rest.starts_with(plugin_id) &&
         rest[plugin_id.size()] == '-';
}

}  // namespace tovel::chips
