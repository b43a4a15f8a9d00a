#pragma once
// The plug-in engine: at most one live instance per plug-in, built on first
// use with the chip's limits and grants, serialised by its own lock, dropped
// after any failed call. The one place chip modules are called.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovel/caps/bus.h"
#include "tovel/caps/fs_roots.h"
#include "tovel/plugins/host_services.h"
#include "tovel/plugins/registry.h"
#include "tovel/plugins/wasm_runtime.h"

namespace tovel::plugins {

inline constexpr std::uint64_t kDefaultTimeoutMs = 5000;

struct PluginCallError {
  enum class Kind { NoWasmModule, NotExported, InstantiateFailed, CallFailed } kind = Kind::CallFailed;
  std::string detail;  // the function name, or the runtime's / host function's text
};
std::string to_text(const PluginCallError& e);

// What a host function sees of its instance; every function holds its own copy.
struct HostContext {
  std::string plugin_id;
  std::filesystem::path plugins_data_root;
  std::filesystem::path blobs_dir;
  std::set<std::string> grants;
  // Folder roots bound for the plug-in whose alias the manifest declares.
  caps::FsRoots fs_roots;
  std::shared_ptr<caps::Bus> bus;
  std::shared_ptr<HostServices> services;
};

// The 25 host functions in their registration order.
std::vector<wasm::HostFunction> make_host_functions(const HostContext& ctx);
inline constexpr std::size_t kHostFunctionCount = 25;

class PluginEngine {
 public:
  PluginEngine(std::shared_ptr<HostServices> host, std::filesystem::path root);

  // Blocking: never call it on an asynchronous task.
  std::expected<std::string, PluginCallError> call(const InstalledPlugin& plugin, std::string_view func,
                                                   std::string_view input);
  void unload(std::string_view plugin_id);
  // Drops the instances (and bus participation) of plug-ins not in the set.
  void unload_inactive(const std::set<std::string>& active_ids);

  // The outbound HTTP of modules; without it http_request fails.
  void set_http_facility(wasm::HttpFacility http) { http_ = std::move(http); }

  const std::shared_ptr<caps::Bus>& bus() const { return bus_; }
  const std::filesystem::path& root() const { return root_; }
  std::size_t live_instances() const;
  // Instances built since the engine started (tests and benchmarks).
  std::uint64_t instances_built() const;

 private:
  struct Live;
  std::expected<std::shared_ptr<Live>, PluginCallError> instance_for(const InstalledPlugin& plugin);
  void drop(std::string_view plugin_id, const std::shared_ptr<Live>& inst);

  std::filesystem::path root_;
  std::shared_ptr<HostServices> host_;
  std::shared_ptr<caps::Bus> bus_;
  wasm::HttpFacility http_;
  mutable std::mutex map_mu_;
  std::map<std::string, std::shared_ptr<Live>, std::less<>> instances_;
  std::uint64_t built_ = 0;
};

}  // namespace tovel::plugins
