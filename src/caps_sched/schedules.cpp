/*
 * Runs chips' timers and keeps their definitions on disk so they survive a restart. A command
 * stores a spec and arms a ticker in the registry; at startup restore_schedules arms the stored
 * ones again. A ticker waits on its own strand, calls fire_schedule and waits anew, and a firing
 * emits an event and may start a wasm export on the blocking pool. The registry map is shared and
 * guarded by mu_, while a ticker's state belongs to its strand, so stopping one means posting to
 * it.
 */
#include "schedules.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "plugins/plugins_app.h"
#include "tovel/caps/capability.h"
#include "tovel/caps/data_store.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"
#include "tovel/core/time.h"
#include "tovel/stores/modules_store.h"
#include "tovel/stores/store_io.h"

namespace tovel {

namespace fs = std::filesystem;
using caps::Cadence;
using caps::ScheduleSpec;

namespace {

// The leading "__" marks the collection as the host's own, which keeps timers out of a chip's
// backup and stops a bundle from planting them.
constexpr const char* kCollection = "__schedules";
constexpr const char* kLogTarget = "caps.schedule";

ApiError not_retryable(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }

// Steady time is not moved by changes to the system clock, so intervals are measured with it. Its
// zero point is arbitrary: compare these values with each other, not with now_ms.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Calls the export a firing names; failures go only to the log.
void fire_schedule_handler(App& app, const std::string& plugin_id, const std::string& func, const Json& payload) {
  auto fail = [&](const std::string& why) { log_error(kLogTarget, plugin_id + "/" + func + " wasm fire failed: " + why); };
  // Looked up at each firing, not at arming, so a chip that was removed or switched off since then
  // is noticed here.
  auto entry = plugin_registry(app)->find_installed_plugin(plugin_id);
  if (!entry) return fail("plugin '" + plugin_id + "' is not installed / not compatible");
  {
    // The lock covers just the enabled check and is released before the wasm call, which may take
    // long and would otherwise block other users of the module list.
    std::lock_guard lock(app.core().modules_mu);
    if (!module_is_active(app.core().modules.value.modules, plugin_id)) {
      return fail("plugin '" + plugin_id + "' is not enabled");
    }
  }
  auto input = to_compact(payload);
  if (!input) return fail(input.error());
  auto out = plugin_engine(app)->call(*entry, func, *input);
  if (!out) fail(plugins::to_text(out.error()));
}

}  // namespace

// One armed schedule. It must be owned by a shared_ptr, since its handlers hold one to themselves;
// that keeps it alive after the registry has let go of it, until the last handler has run.
struct ScheduleRegistry::Ticker : std::enable_shared_from_this<Ticker> {
  Ticker(App& a, std::string p, ScheduleSpec s, Cadence c, std::function<std::int64_t()> clock)
      : app(&a),
        plugin(std::move(p)),
        spec(std::move(s)),
        cadence(std::move(c)),
        wall_clock(std::move(clock)),
        strand(boost::asio::make_strand(a.runtime().io())),
        timer(strand) {}

  // A plain pointer, so the App must outlive the ticker and its pending handlers.
  App* app;
  std::string plugin;
  ScheduleSpec spec;
  Cadence cadence;
  std::function<std::int64_t()> wall_clock;
  // Declared before the timer because members are initialised in declaration order and the timer
  // is built from it. The timer's handlers therefore run on the strand as well.
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::steady_timer timer;
  bool aborted = false;  // touched on the strand only
  // Both are steady-clock milliseconds and used by interval schedules only. armed_at stays fixed
  // after the start; due moves on with each firing.
  std::int64_t armed_at = 0;
  std::int64_t due = 0;

  void start() {
    boost::asio::post(strand, [self = shared_from_this()] {
      if (self->aborted) return;
      if (std::holds_alternative<caps::IntervalCadence>(self->cadence)) {
        // The tick due at arming is dropped: the first firing comes one period later.
        self->armed_at = steady_ms();
        // Armed at 10000 with a period of 5000, the first firing is due at 15000.
        self->due = self->armed_at + static_cast<std::int64_t>(std::get<caps::IntervalCadence>(self->cadence).period_ms);
        self->wait_interval();
      } else {
        self->wait_cron();
      }
    });
  }
  // Takes effect when the strand gets to it, so a firing already under way still completes. The
  // flag is needed besides the cancel: it stops a start that has not yet run and a wait that had
  // already expired when the cancel came.
  void abort() {
    boost::asio::post(strand, [self = shared_from_this()] {
      self->aborted = true;
      self->timer.cancel();
    });
  }
  void wait_interval() {
    // A due time already past gives a wait of 0: with due 15000 and the clock at 15020, the
    // difference of -20 is raised to 0.
    timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, due - steady_ms())));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->aborted) return;
      fire_schedule(*self->app, self->plugin, self->spec);
      auto period = static_cast<std::int64_t>(std::get<caps::IntervalCadence>(self->cadence).period_ms);
      // Worked out after the firing, so the time spent in fire_schedule is already included in the
      // clock value passed in.
      self->due = caps::next_interval_due(self->armed_at, period, self->due, steady_ms());
      self->wait_interval();
    });
  }
  // Cron times are calendar times, so the next one is sought on the wall clock and turned into a
  // span for the steady timer: now 1000000 and next 1060000 give a wait of 60000 ms. A change of
  // the system clock during the wait is not seen until the next round.
  void wait_cron() {
    std::int64_t now = wall_clock();
    auto next = caps::next_occurrence(std::get<caps::CronSchedule>(cadence), now);
    if (!next) return;  // no further occurrence: the ticker ends, its entry stays
    std::int64_t span = *next - now;
    // A negative span would expire at once; a second's wait keeps the loop from spinning.
    if (span < 0) span = 1000;
    timer.expires_after(std::chrono::milliseconds(span));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->aborted) return;
      fire_schedule(*self->app, self->plugin, self->spec);
      self->wait_cron();
    });
  }
};

// Dropping the map alone would not stop anything, because a pending wait holds its own reference
// to the ticker.
ScheduleRegistry::~ScheduleRegistry() { abort_all(); }

// Affects tickers armed afterwards; those already running keep the clock that arm copied for them.
void ScheduleRegistry::set_wall_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(mu_);
  wall_clock_ = std::move(clock);
}

// Claims a place before the spec is written to disk. The empty entry counts towards the limit, so
// two calls at once cannot both take the last place. Follow it with arm, or with release if
// storing fails.
std::expected<void, ApiError> ScheduleRegistry::reserve(const std::string& plugin, const std::string& id) {
  std::lock_guard lock(mu_);
  std::size_t others = 0;
  for (const auto& [key, _] : entries_) {
    // The id itself is not counted, so replacing an existing schedule works even when the chip is
    // at its limit.
    if (key.first == plugin && key.second != id) ++others;
  }
  if (others >= kMaxSchedulesPerPlugin) {
    return std::unexpected(not_retryable(ApiErrorCode::Busy, "at most " + std::to_string(kMaxSchedulesPerPlugin) +
                                                                 " schedules per plugin"));
  }
  // try_emplace leaves an existing entry alone, so a running ticker goes on until arm replaces it.
  entries_.try_emplace({plugin, id}, nullptr);
  return {};
}

// Undoes a reserve. An entry that holds a ticker is kept, so a failed attempt to replace a
// schedule leaves the old one running.
void ScheduleRegistry::release(const std::string& plugin, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({plugin, id});
  if (it != entries_.end() && it->second == nullptr) entries_.erase(it);
}

void ScheduleRegistry::arm(const std::string& plugin, const ScheduleSpec& spec, const Cadence& cadence) {
  std::function<std::int64_t()> clock;
  {
    std::lock_guard lock(mu_);
    // Falls back to the system time unless a clock was set. It is copied under the lock because
    // set_wall_clock may run on another thread.
    clock = wall_clock_ ? wall_clock_ : [] { return static_cast<std::int64_t>(now_ms()); };
  }
  auto ticker = std::make_shared<Ticker>(*app_, plugin, spec, cadence, std::move(clock));
  std::shared_ptr<Ticker> old;
  {
    // One hold replaces the entry, so at most one ticker runs for a key.
    std::lock_guard lock(mu_);
    auto& slot = entries_[{plugin, spec.id}];
    old = std::exchange(slot, ticker);
  }
  // Done outside the lock, which protects only the map; the old ticker is told to stop before the
  // new one starts.
  if (old) old->abort();
  ticker->start();
}

// Returns false only if there was no entry at all; a reserved place without a ticker is removed
// too and counts as found.
bool ScheduleRegistry::disarm(const std::string& plugin, const std::string& id) {
  std::shared_ptr<Ticker> old;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find({plugin, id});
    if (it == entries_.end()) return false;
    old = std::move(it->second);
    entries_.erase(it);
  }
  if (old) old->abort();
  return true;
}

// Includes places that are reserved but not yet armed.
std::size_t ScheduleRegistry::count(const std::string& plugin) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first.first == plugin; }));
}

void ScheduleRegistry::abort_all() {
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Ticker>> all;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the registry in one step, so the tickers can be stopped without holding the
    // lock.
    all.swap(entries_);
  }
  for (auto& [_, t] : all) {
    if (t) t->abort();
  }
}

std::shared_ptr<ScheduleRegistry> schedule_registry(App& app) {
  // Makes lookup and creation one step; otherwise two first callers could each create a registry,
  // and timers armed in one would be unknown to the other.
  static std::mutex create_mu;
  std::lock_guard lock(create_mu);
  if (auto r = app.get<ScheduleRegistry>()) return r;
  auto r = std::make_shared<ScheduleRegistry>(app);
  app.manage<ScheduleRegistry>(r);
  return r;
}

// Reads a chip's stored specs in key order. A document that cannot be read or understood is logged
// and skipped, so one bad entry does not cost the chip its other timers.
std::vector<ScheduleSpec> load_schedules(const std::string& plugin_id) {
  std::vector<ScheduleSpec> out;
  if (!caps::is_valid_segment(plugin_id)) return out;
  fs::path dir = plugins_data_dir() / plugin_id / "data" / kCollection;
  std::error_code ec;
  std::vector<std::string> keys;
  // If the directory does not exist, ec is set at once, the loop is not entered and the result is
  // empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // Cuts the extension to get the key: "daily.json" has 10 characters and leaves "daily". The
    // size test drops a file named just ".json", whose key would be empty.
    if (name.size() > 5 && name.ends_with(".json")) keys.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    auto doc = caps::DataStore::get(plugins_data_dir(), plugin_id, kCollection, key);
    if (!doc) {
      log_warn(kLogTarget, "skip " + plugin_id + "/" + key + ": " + caps::to_text(doc.error()));
      continue;
    }
    // No error but no document either, for example one deleted since the listing; it is passed
    // over without a log entry.
    if (!*doc) continue;
    auto spec = caps::read_schedule_spec(**doc);
    if (!spec) {
      log_warn(kLogTarget, "skip " + plugin_id + "/" + key + ": " + spec.error());
      continue;
    }
    out.push_back(std::move(*spec));
  }
  return out;
}

// Sends the event in every case; the wasm call is an extra, made when the action is an object with
// a string "wasm". It runs on the ticker's strand, so it must not block.
void fire_schedule(App& app, const std::string& plugin_id, const ScheduleSpec& spec) {
  Json inner = Json::object();
  inner["action"] = caps::sorted_keys(spec.action);
  inner["at"] = now_ms();
  inner["id"] = spec.id;
  Json payload = Json::object();
  payload["__tovelSchedule"] = std::move(inner);
  emit_engine_event(app, ev::PluginEvent{plugin_id, std::move(payload)});
  if (!spec.action.is_object()) return;
  auto wasm = spec.action.find("wasm");
  if (wasm == spec.action.end() || !wasm->is_string()) return;
  Json handler_payload = spec.action.contains("payload") ? spec.action["payload"] : Json(nullptr);
  App* a = &app;
  // The wasm call runs on the blocking pool, so a slow export does not delay the ticker's next
  // wait. Id, name and payload are captured by value because the spec belongs to the ticker, which
  // may be gone by then.
  app.runtime().spawn_blocking([a, plugin_id, func = wasm->get<std::string>(), p = std::move(handler_payload)] {
    fire_schedule_handler(*a, plugin_id, func, p);
  });
}

void restore_schedules(App& app) {
  std::error_code ec;
  fs::directory_iterator it(plugins_data_dir(), ec);
  // Without a readable plugins directory there is nothing to restore, and no registry is created.
  if (ec) return;
  auto registry = schedule_registry(app);
  auto plugins = plugin_registry(app);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string id = it->path().filename().string();
    if (!is_valid_utf8(id) || id == "blobs") continue;
    // A chip that is gone or no longer asks for timers gets none.
    auto grants = plugins->usable_plugin_grants(id);
    if (!grants) {
      // Loaded merely to decide whether a warning is worth logging; a chip without timers is
      // skipped in silence.
      auto stored = load_schedules(id);
      if (!stored.empty()) log_warn(kLogTarget, "skip " + id + ": plugin is not installed / not compatible");
      continue;
    }
    if (!grants->contains("schedule")) {
      auto stored = load_schedules(id);
      if (!stored.empty()) log_warn(kLogTarget, "skip " + id + ": plugin does not declare 'schedule'");
      continue;
    }
    auto specs = load_schedules(id);
    // The specs come sorted by key, so if more are stored than allowed, the same first ones are
    // kept at each start.
    if (specs.size() > kMaxSchedulesPerPlugin) specs.resize(kMaxSchedulesPerPlugin);
    for (const auto& spec : specs) {
      auto cadence = caps::parse_schedule(spec);
      if (!cadence) {
        log_warn(kLogTarget, "skip " + id + "/" + spec.id + ": " + cadence.error().message);
        continue;
      }
      // Armed without a reserve, since the cut above has already applied the limit.
      registry->arm(id, spec, *cadence);
    }
  }
}

void register_schedule_commands(CommandTable& t) {
  t.add("caps_schedule_every", CommandKind::Async, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto raw = call.arg<Json>("spec");
    if (!raw) return std::unexpected(raw.error());
    App& app = call.app();
    if (auto g = caps::check_capability(*plugin_registry(app), *plugin, "schedule"); !g) return reject(g.error());
    auto spec = caps::read_schedule_spec(*raw);
    if (!spec) return reject(not_retryable(ApiErrorCode::InvalidArgument, "bad schedule spec: " + spec.error()));
    // Parsed before anything is reserved or stored, so a spec with an unusable cadence leaves no
    // trace.
    auto cadence = caps::parse_schedule(*spec);
    if (!cadence) return reject(cadence.error());
    auto registry = schedule_registry(app);
    // Reserve, store, arm: the limit is checked before the disk is touched, and the timer starts
    // only once its spec is stored.
    if (auto r = registry->reserve(*plugin, spec->id); !r) return reject(r.error());
    auto put = caps::DataStore::put(plugins_data_dir(), *plugin, kCollection, spec->id, caps::schedule_spec_to_json(*spec));
    if (!put) {
      registry->release(*plugin, spec->id);
      return reject(not_retryable(ApiErrorCode::Internal, "schedule persist: " + caps::to_text(put.error())));
    }
    registry->arm(*plugin, *spec, *cadence);
    return Json(nullptr);
  });
  t.add("caps_schedule_cancel", CommandKind::Async, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(id.error());
    App& app = call.app();
    if (auto g = caps::check_capability(*plugin_registry(app), *plugin, "schedule"); !g) return reject(g.error());
    // The timer stops before its document is deleted. The result is ignored because a stored
    // schedule may have no entry, for instance one that was skipped at startup.
    schedule_registry(app)->disarm(*plugin, *id);
    auto del = caps::DataStore::del(plugins_data_dir(), *plugin, kCollection, *id);
    if (!del) return reject(not_retryable(ApiErrorCode::Internal, "schedule delete: " + caps::to_text(del.error())));
    return Json(nullptr);
  });
  t.add("caps_schedule_list", CommandKind::Async, [](Call& call) -> Reply {
    auto plugin = call.arg<std::string>("pluginId");
    if (!plugin) return std::unexpected(plugin.error());
    if (auto g = caps::check_capability(*plugin_registry(call.app()), *plugin, "schedule"); !g) {
      return reject(g.error());
    }
    Json out = Json::array();
    // Lists what is stored, not what is running, so a cron schedule with no further occurrence
    // still appears until it is cancelled.
    for (const auto& spec : load_schedules(*plugin)) out.push_back(caps::schedule_spec_to_json(spec));
    return out;
  });
}

}  // namespace tovel
