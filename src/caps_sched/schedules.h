#pragma once
// Chips' timers: the process-wide registry of armed schedules, one ticker
// task per schedule on the asynchronous runtime, the firing, and the
// re-arming of stored schedules at start-up.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "handler.h"
#include "tovel/caps/schedule_spec.h"

namespace tovel {

inline constexpr std::size_t kMaxSchedulesPerPlugin = 32;

class ScheduleRegistry {
 public:
  explicit ScheduleRegistry(App& app) : app_(&app) {}
  ~ScheduleRegistry();
  ScheduleRegistry(const ScheduleRegistry&) = delete;
  ScheduleRegistry& operator=(const ScheduleRegistry&) = delete;

  // The wall clock cron tickers read; tests set their own before arming.
  void set_wall_clock(std::function<std::int64_t()> clock);

  // Counts the chip's other entries and, when under the limit, holds the
  // key in the same lock hold, so concurrent new ids cannot pass the limit
  // together. busy "at most 32 schedules per plugin" otherwise.
  std::expected<void, ApiError> reserve(const std::string& plugin, const std::string& id);
  // Drops a reservation that was never armed (a failed store write).
  void release(const std::string& plugin, const std::string& id);
  // Starts the ticker, replacing (and stopping) any of the same key.
  void arm(const std::string& plugin, const caps::ScheduleSpec& spec, const caps::Cadence& cadence);
  // Stops the ticker and forgets the key; false when nothing was there.
  bool disarm(const std::string& plugin, const std::string& id);
  std::size_t count(const std::string& plugin) const;
  void abort_all();

  struct Ticker;

 private:
  App* app_;
  mutable std::mutex mu_;
  std::function<std::int64_t()> wall_clock_;
  // A null ticker is a reservation.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Ticker>> entries_;
};

// The application's registry, created on first use.
std::shared_ptr<ScheduleRegistry> schedule_registry(App& app);

// The chip's readable stored schedules, in ascending id order; a stored
// document that is not valid JSON or not a schedule is logged
// and left out, the others still count.
std::vector<caps::ScheduleSpec> load_schedules(const std::string& plugin_id);

// Emits the firing to the chip's web part and, when the action names an
// export, queues the call on the blocking pool.
void fire_schedule(App& app, const std::string& plugin_id, const caps::ScheduleSpec& spec);

// Re-arms the first 32 stored schedules of every installed chip that still
// declares "schedule"; start-up calls it once. Never fails.
void restore_schedules(App& app);

void register_schedule_commands(CommandTable& t);

}  // namespace tovel
