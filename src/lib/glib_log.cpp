/*
 * Routes GLib's structured log records into the program's own log, taking message and domain from
 * each record's fields.
 */
#include "glib_log.h"

#include <glib.h>

#include <string>

#include "tovel/core/log.h"

namespace tovel {

namespace {

GLogWriterOutput write_to_ring(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string message;
  std::string domain;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key(fields[i].key);
    if (fields[i].value == nullptr) continue;
    const char* v = static_cast<const char*>(fields[i].value);
    // A negative length marks a NUL-terminated string; otherwise the value is exactly that many
    // bytes and need not end in NUL.
    std::string text = fields[i].length < 0 ? std::string(v) : std::string(v, static_cast<std::size_t>(fields[i].length));
    if (key == "MESSAGE") message = std::move(text);
    if (key == "GLIB_DOMAIN") domain = std::move(text);
  }
  LogLevel l = LogLevel::Debug;
  // The level is a set of bits that may carry extra flags, so it is masked, most severe first, and
  // not compared for equality.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    l = LogLevel::Error;
  } else if (level & G_LOG_LEVEL_WARNING) {
    l = LogLevel::Warn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    l = LogLevel::Info;
  }
  if (domain.empty()) {
    log_event(l, "log", message);
  } else {
    log_event(l, "log", message, {{"domain", domain}});
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// GLib accepts a writer function only once per process, so call this once.
void forward_glib_log() { g_log_set_writer_func(write_to_ring, nullptr, nullptr); }

}  // namespace tovel
