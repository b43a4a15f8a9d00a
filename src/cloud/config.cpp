/*
 * Picks the base URL and client key for cloud requests. cloud_config copies the two settings under
 * their lock, then resolve_cloud_config chooses between that pair and the built-in one, taking
 * both values from the same source. A custom URL has to pass is_acceptable_cloud_url after
 * normalising; a refused one is logged and the built-in pair used.
 */
#include "cloud/config.h"

#include <mutex>
#include <set>

#include "app.h"
#include "app_config.h"
#include "tovel/core/ids.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/http/url.h"

namespace tovel {

CloudConfig builtin_cloud_config() {
  const AppConfig& c = app_config();
  return CloudConfig{normalize_base_url(c.cloudUrl), c.cloudPublishableKey};
}

bool is_acceptable_cloud_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return false;
  if (parsed->scheme == "https") return true;
  if (parsed->scheme != "http") return false;
  const std::string& h = parsed->host;
  return h == "127.0.0.1" || h == "::1" || h == "[::1]" || h == "localhost";
}

namespace {

bool both_set(const std::optional<std::string>& url, const std::optional<std::string>& key) {
  return url && key && !is_blank(*url) && !is_blank(*key);
}

void warn_refused_once(const std::string& url) {
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard l(mu);
    // insert reports false for a URL already in the set; the lock ends with this block, so logging
    // happens outside it.
    if (!warned.insert(url).second) return;
  }
  log_warn("cloud", "settings cloudUrl is neither https nor loopback http; using the built-in endpoint",
           {{"url", url}});
}

}  // namespace

CloudConfig resolve_cloud_config(const std::optional<std::string>& cloud_url,
                                 const std::optional<std::string>& publishable_key, const CloudConfig& builtin) {
  if (!both_set(cloud_url, publishable_key)) return builtin;
  std::string url = normalize_base_url(*cloud_url);
  if (!is_acceptable_cloud_url(url)) return builtin;
  return CloudConfig{std::move(url), std::string(trim_unicode_ws(*publishable_key))};
}

CloudConfig cloud_config(App& app) {
  std::optional<std::string> url, key;
  {
    AppCore& core = app.core();
    std::lock_guard l(core.settings_mu);
    url = core.settings.value.cloudUrl;
    key = core.settings.value.cloudPublishableKey;
  }
  CloudConfig builtin = builtin_cloud_config();
  CloudConfig c = resolve_cloud_config(url, key, builtin);
  // Getting the built-in pair back does not prove a refusal, since the settings may hold the same
  // values, so the URL is tested again.
  if (c == builtin && both_set(url, key)) {
    std::string custom = normalize_base_url(*url);
    if (!is_acceptable_cloud_url(custom)) warn_refused_once(custom);
  }
  return c;
}

}  // namespace tovel
