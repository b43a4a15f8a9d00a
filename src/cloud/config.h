#pragma once
// Where the cloud back end is and with which client key it is addressed,
// resolved afresh for every request from the stored settings.
#include <optional>
#include <string>
#include <string_view>

namespace tovel {

class App;

struct CloudConfig {
  std::string url;  // base URL, no trailing "/"
  std::string key;  // publishable client key, sent as "apikey"
  friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};

// The pair built into the program (cmake/AppConfig.cmake).
CloudConfig builtin_cloud_config();

// True for an https URL with a host, and for http only to a loopback host
// (127.0.0.1, ::1, localhost): every authenticated request and its tokens go
// to this URL, so a plain-text one is accepted only where nothing leaves the
// machine.
bool is_acceptable_cloud_url(std::string_view url);

// Both settings non-blank after trimming and the URL acceptable: the
// settings' pair (URL normalised, key trimmed); otherwise the built-in pair.
// One setting alone never takes effect.
CloudConfig resolve_cloud_config(const std::optional<std::string>& cloud_url,
                                 const std::optional<std::string>& publishable_key, const CloudConfig& builtin);

// Reads the two settings under the settings lock and resolves them; never
// fails. A refused URL is logged as a warning (once per URL).
CloudConfig cloud_config(App& app);

}  // namespace tovel
