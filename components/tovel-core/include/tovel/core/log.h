#pragma once
// The in-memory log: events filtered by level and target, redacted and cut,
// kept in a ring of the newest 2000 entries. Nothing goes to disk or console.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovel {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogEntry {
  std::string level;  // "DEBUG", "INFO", "WARN", "ERROR"
  std::uint64_t ts = 0;
  std::string module;
  std::string message;
};

using LogValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct LogField {
  std::string_view name;
  LogValue value;
  LogField(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  LogField(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  LogField(std::string_view n, const std::string& v) : name(n), value(v) {}
  LogField(std::string_view n, bool v) : name(n), value(v) {}
  LogField(std::string_view n, double v) : name(n), value(v) {}
  LogField(std::string_view n, int v) : name(n), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view n, long v) : name(n), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view n, long long v) : name(n), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view n, unsigned v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  LogField(std::string_view n, unsigned long v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  LogField(std::string_view n, unsigned long long v) : name(n), value(static_cast<std::uint64_t>(v)) {}
};

inline constexpr std::size_t kLogRingCapacity = 2000;
inline constexpr std::size_t kLogMessageLimit = 4096;

// Installs the log pipeline; before it runs, events go nowhere. A second call
// changes nothing.
void init_logging();

// Records one event. `message` is the formatted message; fields follow it as
// " name=value". Never fails.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
inline void log_error(std::string_view target, std::string_view msg, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Error, target, msg, f);
}
inline void log_warn(std::string_view target, std::string_view msg, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Warn, target, msg, f);
}
inline void log_info(std::string_view target, std::string_view msg, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Info, target, msg, f);
}
inline void log_debug(std::string_view target, std::string_view msg, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Debug, target, msg, f);
}

// Whether an event of this level and target would be stored.
bool log_filter_keeps(LogLevel level, std::string_view target);

// Announces a credential so that it never reaches the ring. Texts shorter
// than 8 bytes are ignored; repeats are kept once.
void register_secret(std::string_view secret);
// Masks registered secrets and credential patterns.
std::string redact(std::string_view text);

// A copy of the ring, oldest first.
std::vector<LogEntry> log_ring_snapshot();

}  // namespace tovel
