#pragma once
// The WebAssembly plug-in runtime: compiles and instantiates chip modules on
// V8, keeps each instance's block memory, calls exports with byte buffers,
// stops calls at their time-out and turns host-function failures into traps
// the module cannot catch. Nothing of V8 shows through this header.
//
// Module-facing interface (import module "tovel", every value i64 unless
// marked): input() -> h; output(h); alloc(len) -> h; free(h); length(h) ->
// len; read(h, offset, ptr i32, len i32) copies block bytes into linear
// memory; write(h, offset, ptr i32, len i32) copies linear memory into a
// block; http_request(h) -> h. Block handles are never 0 (0 = no block) and
// blocks live until the export call ends. The module exports its linear
// memory as "memory".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovel::wasm {

inline constexpr const char* kImportModule = "tovel";

// The blocks of one instance. Used from the thread running the instance's
// call only.
//
// Freed blocks keep their buffers (up to a bound) for the next blocks, so a
// chip called again and again with large payloads neither allocates nor
// faults fresh pages in on every call.
class BlockMemory {
 public:
  BlockMemory(std::string label, std::uint64_t limit_bytes) : label_(std::move(label)), limit_(limit_bytes) {}

  // A new block holding `bytes`; empty bytes give no block (handle 0).
  std::expected<std::uint64_t, std::string> alloc_copy(std::string_view bytes);
  // A new zero-filled block of `len` bytes (0 gives handle 0).
  std::expected<std::uint64_t, std::string> alloc(std::uint64_t len);
  // The block's bytes: handle 0 reads as empty; an unknown handle fails with
  // "{label} invalid memory offset: {handle}".
  std::expected<std::string_view, std::string> read(std::uint64_t handle) const;
  std::expected<std::string*, std::string> find_mut(std::uint64_t handle);
  std::expected<void, std::string> free(std::uint64_t handle);
  // Frees the block and gives its bytes without copying them (handle 0:
  // empty).
  std::expected<std::string, std::string> take(std::uint64_t handle);
  // Drops every block (at the end of each export call).
  void clear();
  std::uint64_t live_bytes() const { return live_bytes_; }
  std::string invalid_handle(std::uint64_t handle) const;

 private:
  using Map = std::unordered_map<std::uint64_t, std::string>;
  // A new block of `len` bytes copied from `bytes`, or zeros when null.
  std::expected<std::uint64_t, std::string> place(std::uint64_t len, const char* bytes);
  void keep(Map::node_type node);

  std::string label_;
  std::uint64_t limit_;
  std::uint64_t next_ = 1;
  std::uint64_t live_bytes_ = 0;
  Map blocks_;
  std::vector<Map::node_type> spare_;  // freed blocks, their buffers kept
  std::uint64_t spare_bytes_ = 0;      // the capacity held in spare_
};

// A host function: takes its i64 arguments and the instance's blocks, gives
// its one result (ignored when it has none) or a failure text, which ends the
// module's call as a trap.
using HostFn = std::function<std::expected<std::uint64_t, std::string>(BlockMemory&, std::span<const std::uint64_t>)>;

struct HostFunction {
  std::string name;
  unsigned params = 0;
  unsigned results = 0;  // 0 or 1
  HostFn fn;
};

// Outbound HTTP for modules (http_request); given the JSON request text,
// gives the JSON reply text or a failure. Installed by the engine; absent
// means modules can reach no host this way.
using HttpFacility = std::function<std::expected<std::string, std::string>(std::string_view request_json,
                                                                          const std::vector<std::string>& allowed_hosts,
                                                                          std::uint64_t time_left_ms)>;

struct InstanceConfig {
  std::string label;  // names the instance in runtime texts (the plug-in id)
  std::filesystem::path module_path;
  std::uint64_t timeout_ms = 5000;
  // Host patterns for http_request; nullopt: none allowed.
  std::optional<std::vector<std::string>> allowed_hosts;
  // Linear memory plus live blocks, in MiB; nullopt: only what a 32-bit
  // linear memory can hold (4 GiB) for each.
  std::optional<std::uint32_t> memory_max_mib;
  std::vector<HostFunction> host_functions;
  HttpFacility http;
};

struct RuntimeStats {
  std::uint64_t compiled = 0;         // modules compiled from their bytes
  std::uint64_t memory_cache_hits = 0;  // built from a module compiled earlier in this process
  std::uint64_t disk_cache_hits = 0;  // loaded from the on-disk cache
  std::uint64_t disk_cache_writes = 0;
};

// Starts V8 once per process (platform, flags). Safe to call many times.
void initialize();
std::string v8_version();
// Where compiled modules are kept between runs; empty path turns the disk
// cache off. Set before the first instance is built.
void set_code_cache_dir(std::filesystem::path dir);
RuntimeStats runtime_stats();
// Forgets the compiled modules of this process (tests and benchmarks of the
// disk cache).
void clear_module_memory_cache();

class Instance {
 public:
  virtual ~Instance() = default;
  // Runs the export (no arguments; returns nothing or one i32) with `input`
  // as its input block and gives the bytes of its output block.
  virtual std::expected<std::string, std::string> call(std::string_view export_name, std::string_view input) = 0;
};

std::expected<std::unique_ptr<Instance>, std::string> create_instance(InstanceConfig config);

// Sets the maximum of the module's own linear memory to `max_pages` (keeping
// a lower declared maximum) and refuses a module whose initial size is above
// it. Modules that import their memory are left as they are: the host offers
// no memory to import, so they fail to link.
std::expected<std::string, std::string> limit_module_memory(std::string_view wasm, std::uint64_t max_pages);

}  // namespace tovel::wasm
