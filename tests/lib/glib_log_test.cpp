/*
 * Checks that a warning logged through GLib reaches the application's own log ring under the
 * module "log", with the GLib domain added to its text, and that info output leaves the ring
 * unchanged.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "glib_log.h"
#include "tovel/core/log.h"

using namespace tovel;

TEST(GlibLog, WarningsOfLibrariesLandInTheRingAsTargetLog) {
  init_logging();
  forward_glib_log();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "widget %s is gone", "w1");
  auto ring = log_ring_snapshot();
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring.back().module, "log");
  EXPECT_EQ(ring.back().level, "WARN");
  EXPECT_EQ(ring.back().message, R"(widget w1 is gone domain="Gtk")");
  // Their info and debug output is dropped by the filter.
  std::size_t before = log_ring_snapshot().size();
  g_log("Gtk", G_LOG_LEVEL_INFO, "chatter");
  EXPECT_EQ(log_ring_snapshot().size(), before);
}
