#include "tovel/plugins/engine.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace tovel::plugins {

namespace fs = std::filesystem;

std::string to_text(const PluginCallError& e) {
  switch (e.kind) {
    case PluginCallError::Kind::NoWasmModule:
      return "plugin has no WASM logic module";
    case PluginCallError::Kind::NotExported:
      return "'" + e.detail + "' is not an exported plugin function";
    case PluginCallError::Kind::InstantiateFailed:
      return "instantiate failed: " + e.detail;
    case PluginCallError::Kind::CallFailed:
      return "plugin call failed: " + e.detail;
  }
  return e.detail;
}

struct PluginEngine::Live {
  std::mutex mu;  // held for the whole of a call
  std::atomic<std::thread::id> holder{};  // the thread holding `mu`, if any
  std::unique_ptr<wasm::Instance> instance;
  bool dead = false;      // a call failed: the next caller builds afresh
  bool poisoned = false;  // a call ended abnormally while it held the instance
};

namespace {

// The plug-ins whose calls are running on this thread, outermost first: a
// call into one of them again would re-enter a module that has not returned.
// Each id is the caller's, alive until its call returns.
thread_local std::vector<std::string_view> t_chain;

struct ChainEntry {
  explicit ChainEntry(std::string_view id) { t_chain.push_back(id); }
  ~ChainEntry() { t_chain.pop_back(); }
};

PluginCallError call_failed(std::string text) { return {PluginCallError::Kind::CallFailed, std::move(text)}; }

// Which instance each thread waits for; each instance records the thread
// holding it. Chip A requesting B on one thread while B requests A on another
// would hang both for good; the wait that would close such a cycle fails
// instead. Only waits take the lock: an uncontended call touches an atomic.
using Holder = std::atomic<std::thread::id>;

struct WaitGraph {
  std::mutex mu;
  std::map<std::thread::id, const Holder*> waiting;
};

WaitGraph& wait_graph() {
  static WaitGraph g;
  return g;
}

// Registers this thread as waiting for the instance, unless some chain of
// holders and waits leads from it back to this thread.
bool begin_wait(const Holder* inst) {
  WaitGraph& g = wait_graph();
  std::lock_guard lock(g.mu);
  const auto self = std::this_thread::get_id();
  const Holder* at = inst;
  for (std::size_t hops = 0; hops <= g.waiting.size(); ++hops) {
    const std::thread::id holder = at->load();
    if (holder == std::thread::id()) break;
    if (holder == self) return false;
    auto w = g.waiting.find(holder);
    if (w == g.waiting.end()) break;
    at = w->second;
  }
  g.waiting[self] = inst;
  return true;
}

void end_wait() {
  WaitGraph& g = wait_graph();
  std::lock_guard lock(g.mu);
  g.waiting.erase(std::this_thread::get_id());
}

// Marks the instance as held by this thread while it is locked.
class Held {
 public:
  explicit Held(Holder* holder) : holder_(holder) { holder_->store(std::this_thread::get_id()); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }
  void release() {
    if (holder_ == nullptr) return;
    holder_->store(std::thread::id());
    holder_ = nullptr;
  }

 private:
  Holder* holder_;
};

}  // namespace

PluginEngine::PluginEngine(std::shared_ptr<HostServices> host, fs::path root)
    : root_(std::move(root)), host_(std::move(host)), bus_(std::make_shared<caps::Bus>()) {}

std::size_t PluginEngine::live_instances() const {
  std::lock_guard lock(map_mu_);
  return instances_.size();
}

std::uint64_t PluginEngine::instances_built() const {
  std::lock_guard lock(map_mu_);
  return built_;
}

std::expected<std::shared_ptr<PluginEngine::Live>, PluginCallError> PluginEngine::instance_for(
    const InstalledPlugin& plugin) {
  // The map stays locked for the whole build: while one instance is being
  // built, other calls and unloads wait.
  std::lock_guard lock(map_mu_);
  if (auto it = instances_.find(plugin.id); it != instances_.end()) return it->second;

  const PluginManifest& m = *plugin.manifest();
  if (!m.entry.wasm) return std::unexpected(PluginCallError{PluginCallError::Kind::NoWasmModule, {}});
  // The module must lie inside the package, like the UI entry.
  fs::path rel(*m.entry.wasm);
  bool inside = !rel.empty() && !rel.is_absolute() &&
                std::none_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; });
  if (!inside) {
    return std::unexpected(PluginCallError{PluginCallError::Kind::InstantiateFailed,
                                           "module path " + *m.entry.wasm + " is outside the package"});
  }

  HostContext ctx;
  ctx.plugin_id = plugin.id;
  ctx.plugins_data_root = root_;
  ctx.blobs_dir = root_ / "blobs";
  ctx.grants = granted_capabilities(m);
  ctx.bus = bus_;
  ctx.services = host_;
  std::set<std::string> declared;
  if (m.capabilities) {
    for (const auto& r : m.capabilities->fsRoots) declared.insert(r.alias);
  }
  for (auto& [alias, path] : host_->roots(plugin.id)) {
    // Bindings the manifest does not name, or that do not resolve to a
    // folder, are left out; the module meets an unbound alias later.
    if (!declared.contains(alias)) continue;
    (void)ctx.fs_roots.bind(alias, path);
  }

  wasm::InstanceConfig cfg;
  cfg.label = plugin.id;
  cfg.module_path = plugin.folder / rel;
  cfg.timeout_ms = m.wasm && m.wasm->timeoutMs ? *m.wasm->timeoutMs : kDefaultTimeoutMs;
  cfg.allowed_hosts = allowed_hosts(m);
  if (m.wasm) cfg.memory_max_mib = m.wasm->memoryMaxMb;
  cfg.host_functions = make_host_functions(ctx);
  cfg.http = http_;

  auto inst = wasm::create_instance(std::move(cfg));
  if (!inst) return std::unexpected(PluginCallError{PluginCallError::Kind::InstantiateFailed, inst.error()});
  auto live = std::make_shared<Live>();
  live->instance = std::move(*inst);
  instances_.insert_or_assign(plugin.id, live);
  ++built_;
  return live;
}

void PluginEngine::drop(std::string_view plugin_id, const std::shared_ptr<Live>& inst) {
  std::shared_ptr<Live> released;  // freed after the map lock is released
  std::lock_guard lock(map_mu_);
  auto it = instances_.find(plugin_id);
  if (it != instances_.end() && it->second == inst) {
    released = std::move(it->second);
    instances_.erase(it);
  }
}

std::expected<std::string, PluginCallError> PluginEngine::call(const InstalledPlugin& plugin, std::string_view func,
                                                               std::string_view input) {
  const PluginManifest* m = plugin.manifest();
  if (m == nullptr || !m->wasm ||
      std::find(m->wasm->exports.begin(), m->wasm->exports.end(), func) == m->wasm->exports.end()) {
    return std::unexpected(PluginCallError{PluginCallError::Kind::NotExported, std::string(func)});
  }
  for (;;) {
    auto live = instance_for(plugin);
    if (!live) return std::unexpected(live.error());
    std::shared_ptr<Live> inst = std::move(*live);

    if (std::find(t_chain.begin(), t_chain.end(), plugin.id) != t_chain.end()) {
      drop(plugin.id, inst);
      return std::unexpected(call_failed("cannot make reentrant calls into plugin"));
    }
    std::unique_lock lock(inst->mu, std::defer_lock);
    if (!lock.try_lock()) {
      if (!begin_wait(&inst->holder)) {
        return std::unexpected(call_failed("cannot make reentrant calls into plugin: request cycle across threads"));
      }
      lock.lock();
      end_wait();
    }
    Held held(&inst->holder);
    if (inst->poisoned) {
      held.release();
      lock.unlock();
      drop(plugin.id, inst);
      return std::unexpected(
          call_failed("instance lock was poisoned; previous thread panicked while calling into wasm"));
    }
    if (inst->dead) {
      // Another thread's call failed while we waited; that instance is gone.
      held.release();
      lock.unlock();
      drop(plugin.id, inst);
      continue;
    }
    std::expected<std::string, std::string> out;
    {
      ChainEntry chain(plugin.id);
      try {
        out = inst->instance->call(func, input);
      } catch (const std::exception& e) {
        inst->poisoned = true;
        out = std::unexpected(std::string("internal fault: ") + e.what());
      } catch (...) {
        inst->poisoned = true;
        out = std::unexpected(std::string("internal fault"));
      }
    }
    if (out) return std::move(*out);
    inst->dead = true;
    held.release();
    lock.unlock();
    drop(plugin.id, inst);
    return std::unexpected(call_failed(std::move(out.error())));
  }
}

void PluginEngine::unload(std::string_view plugin_id) {
  {
    std::shared_ptr<Live> released;
    std::lock_guard lock(map_mu_);
    if (auto it = instances_.find(plugin_id); it != instances_.end()) {
      released = std::move(it->second);
      instances_.erase(it);
    }
  }
  bus_->remove_participant(plugin_id);
}

void PluginEngine::unload_inactive(const std::set<std::string>& active_ids) {
  std::vector<std::string> gone;
  {
    std::vector<std::shared_ptr<Live>> released;
    std::lock_guard lock(map_mu_);
    for (auto it = instances_.begin(); it != instances_.end();) {
      if (active_ids.contains(it->first)) {
        ++it;
        continue;
      }
      gone.push_back(it->first);
      released.push_back(std::move(it->second));
      it = instances_.erase(it);
    }
  }
  for (const auto& id : gone) bus_->remove_participant(id);
}

}  // namespace tovel::plugins
