#pragma once
// Erasing what the application keeps for the user on this machine: the
// sign-out wipe, the full wipe and the post-exit wiper.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovel/core/json.h"

namespace tovel {

class App;
class KeyStore;

struct WipeReport {
  std::vector<std::string> removed;
  std::uint64_t missing = 0;
  std::vector<std::string> failed;
  std::vector<std::string> refused;
  std::vector<std::string> notes;
};

void merge_wipe_report(WipeReport& into, const WipeReport& from);
Json to_json(const WipeReport& r);

// The folders of one wipe, computed at its start.
struct WipePaths {
  std::string identifier;
  std::filesystem::path home;
  std::filesystem::path app_support;  // $XDG_DATA_HOME
  std::filesystem::path config;       // $XDG_CONFIG_HOME
  std::filesystem::path caches;       // $XDG_CACHE_HOME
  std::filesystem::path state;        // $XDG_STATE_HOME
  std::filesystem::path temp;
  std::filesystem::path data_dir;
  bool data_dir_overridden = false;
};

WipePaths compute_wipe_paths(const std::string& identifier);
bool owned_by_app(const WipePaths& p, const std::filesystem::path& target);
WipeReport remove_owned_paths(const WipePaths& p, bool full);

// What the desktop layer offers the wipe; absent in the headless driver and
// the post-exit wiper.
class WipeHost {
 public:
  struct WebviewOutcome {
    std::string label;
    std::optional<std::string> error;
  };
  virtual ~WipeHost() = default;
  virtual std::vector<WebviewOutcome> clear_webview_data() = 0;
  virtual void disable_launch_at_login() = 0;
  virtual void exit_app(int code) = 0;
};

// The application's key store service prefix ("{identifier}/").
std::string keychain_service_prefix(const std::string& identifier);

WipeReport wipe_local_data(App* app, KeyStore& keys, const std::string& identifier, bool full);
WipeReport remove_device_job(App& app, KeyStore& keys, const std::string& identifier, bool trash_app);

// The post-exit wiper: waits for `after_pid`, wipes with retries, writes the
// report; answers the exit status.
int run_local_data_wipe(KeyStore& keys, const std::string& identifier, const std::optional<std::string>& report_path,
                        std::optional<pid_t> after_pid);
std::string wipe_report_text(const WipeReport& r);

// The process entry's wiper mode: when an argument after the first is
// "--wipe-local-data", runs the wipe and answers its status; otherwise nullopt.
std::optional<int> run_wiper_if_asked(int argc, char** argv, const std::string& identifier);

}  // namespace tovel
