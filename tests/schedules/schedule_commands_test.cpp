// Schedules end to end: the commands, the tickers and their firings, the
// limit, and re-arming after a restart.
#include <algorithm>
#include <atomic>
#include <thread>

#include "chip_fixture.h"
#include "tovel/caps/data_store.h"
#include "tovel/core/time.h"
#include "tovel/stores/store_io.h"

using namespace tovel;
using namespace tovel::testing_support;
using namespace std::chrono_literals;

namespace {

// The expression has six fields, seconds first, and asks for 31 February, a day that does not
// come. Such a schedule is valid and takes up a place but adds no firing, so tests can fill the
// limit without stray events.
Json never(const std::string& id) { return Json{{"id", id}, {"every", {{"cron", "0 0 0 31 2 *"}}}}; }

// The chips are put on disk before a test builds its Harness, whose list names the ones switched
// on. "ticker" and "sleepy" ask for the same capabilities and differ only in that list; "plain"
// asks for none, so it meets the permission refusal.
class Schedules : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    install_chip(dir, "ticker", {"schedule", "events"});
    install_chip(dir, "plain", Json::array());
    install_chip(dir, "sleepy", {"schedule", "events"});  // installed, not switched on
  }
};

}  // namespace

// Two chips arm the same one-second timer with different payloads, 7 and 8, so that a call to
// either export could be told apart. The switched-on chip should get the event and the call, the
// other the event alone.
TEST_F(Schedules, IntervalFiresTheEventAndTheWasmHandler) {
  Harness h({"ticker"});
  auto r = h.call("caps_schedule_every",
                  {{"pluginId", "ticker"},
                   {"spec", {{"id", "beat"}, {"every", {{"intervalMs", 1000}}}, {"action", {{"wasm", "emit"}, {"payload", {{"n", 7}}}}}}}});
  ASSERT_TRUE(r->ok) << r->value.dump();
  EXPECT_TRUE(r->value.is_null());
  ASSERT_TRUE(h.call("caps_schedule_every",
                     {{"pluginId", "sleepy"},
                      {"spec", {{"id", "nap"}, {"every", {{"intervalMs", 1000}}}, {"action", {{"wasm", "emit"}, {"payload", {{"n", 8}}}}}}}})
                  ->ok);
  // After 600 ms the first interval of 1000 ms has not passed, so an event found here could only
  // come from a tick at arming.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(h.plugin_events("__tovelSchedule", 1, 0ms).empty()) << "the tick due at arming is dropped";
  auto fired = h.plugin_events("__tovelSchedule", 2, 2500ms);
  ASSERT_GE(fired.size(), 2u);
  // The two timers may fire in either order. Sorting by descending pluginId puts "ticker" first
  // and "sleepy" last, which still holds if a chip has fired twice by now.
  std::sort(fired.begin(), fired.end(), [](const Json& a, const Json& b) { return a["pluginId"] > b["pluginId"]; });
  EXPECT_EQ(fired.back()["pluginId"], "sleepy") << "a switched-off chip still hears its timers";
  const Json& inner = fired[0]["payload"]["__tovelSchedule"];
  EXPECT_EQ(fired[0]["pluginId"], "ticker");
  EXPECT_EQ(inner["id"], "beat");
  EXPECT_EQ(inner["action"], (Json{{"payload", {{"n", 7}}}, {"wasm", "emit"}}));
  EXPECT_TRUE(inner["at"].is_number_unsigned());
  // The chip's export ran with the payload and emitted it itself.
  auto from_wasm = h.plugin_events("n", 1, 2000ms);
  ASSERT_FALSE(from_wasm.empty());
  EXPECT_EQ(from_wasm[0]["payload"], (Json{{"n", 7}}));
  // The firing for "sleepy" was already seen above, so this looks without waiting at what has
  // arrived.
  for (const auto& e : h.plugin_events("n", 0, 0ms)) EXPECT_NE(e["pluginId"], "sleepy") << "but its export is not called";
}

TEST_F(Schedules, RefusalsAnswerTheirTexts) {
  Harness h({"ticker"});
  struct Case {
    std::string plugin;
    Json spec;
    Json error;
  };
  auto e = [](const char* code, const std::string& msg) { return Json{{"code", code}, {"message", msg}, {"retryable", false}}; };
  // 999 is one below the smallest interval, and the five-field expression lacks the seconds. The
  // spec without an id also has an empty every, yet the missing id is what gets reported. The last
  // two rows use a valid spec, so only the chip can be the reason for the refusal.
  const Case cases[] = {
      {"ticker", {{"id", "a"}, {"every", {{"intervalMs", 999}}}}, e("invalidArgument", "intervalMs must be >= 1000")},
      {"ticker", {{"id", "a"}, {"every", {{"cron", "*/5 * * * *"}}}},
       e("invalidArgument", "bad cron expression: Invalid expression: Invalid cron expression.")},
      {"ticker", {{"id", "a"}, {"every", {{"cron", "@daily"}, {"intervalMs", 5000}}}},
       e("invalidArgument", "set exactly one of intervalMs or cron, not both")},
      {"ticker", {{"id", "a"}, {"every", Json::object()}}, e("invalidArgument", "set one of intervalMs or cron")},
      {"ticker", {{"every", Json::object()}}, e("invalidArgument", "bad schedule spec: missing field `id`")},
      {"plain", never("a"), e("permissionDenied", "plugin 'plain' did not declare the 'schedule' capability")},
      {"ghost", never("a"), e("invalidArgument", "plugin 'ghost' is not installed / not compatible")},
  };
  for (const auto& c : cases) {
    auto r = h.call("caps_schedule_every", {{"pluginId", c.plugin}, {"spec", c.spec}});
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, c.error) << c.spec.dump();
  }
  EXPECT_EQ(h.call("caps_schedule_list", {{"pluginId", "ticker"}})->value, Json::array()) << "nothing was stored";
}

TEST_F(Schedules, ThirtyTwoPerChipListCancel) {
  Harness h({"ticker"});
  for (int i = 0; i < 32; ++i) {
    // The numbers run from 100 to 131, all three digits long, so the text order of the ids matches
    // the order of arming and the list can be checked at both ends.
    auto r = h.call("caps_schedule_every", {{"pluginId", "ticker"}, {"spec", never("s" + std::to_string(100 + i))}});
    ASSERT_TRUE(r->ok) << r->value.dump();
  }
  auto busy = h.call("caps_schedule_every", {{"pluginId", "ticker"}, {"spec", never("extra")}});
  EXPECT_EQ(busy->value, (Json{{"code", "busy"}, {"message", "at most 32 schedules per plugin"}, {"retryable", false}}));
  // "s105" already holds one of the 32 places, so arming it again replaces it; the list below
  // still has 32 entries.
  EXPECT_TRUE(h.call("caps_schedule_every", {{"pluginId", "ticker"}, {"spec", never("s105")}})->ok)
      << "re-arming an armed id is always allowed";

  auto list = h.call("caps_schedule_list", {{"pluginId", "ticker"}})->value;
  ASSERT_EQ(list.size(), 32u);
  // Comparing the text pins the key order too, and shows that fields left out of the spec are
  // listed as null.
  EXPECT_EQ(list[0].dump(), R"({"action":null,"every":{"cron":"0 0 0 31 2 *","intervalMs":null},"id":"s100"})");
  EXPECT_EQ(list[31]["id"], "s131");

  EXPECT_TRUE(h.call("caps_schedule_cancel", {{"pluginId", "ticker"}, {"id", "s100"}})->value.is_null());
  EXPECT_TRUE(h.call("caps_schedule_cancel", {{"pluginId", "ticker"}, {"id", "never-armed"}})->value.is_null());
  auto bad = h.call("caps_schedule_cancel", {{"pluginId", "ticker"}, {"id", "../x"}});
  EXPECT_EQ(bad->value["code"], "internal");
  EXPECT_EQ(bad->value["message"].get<std::string>().rfind("schedule delete: ", 0), 0u) << bad->value.dump();
  // Cancelling "s100" freed one place, so "extra" now fits: 32 - 1 + 1 = 32.
  EXPECT_TRUE(h.call("caps_schedule_every", {{"pluginId", "ticker"}, {"spec", never("extra")}})->ok);
  EXPECT_EQ(h.call("caps_schedule_list", {{"pluginId", "ticker"}})->value.size(), 32u);
}

// 48 calls compete for 32 places, so 16 must be refused. Checking the count and taking the place
// have to be one step; otherwise two calls could both see 31 and both be accepted.
TEST_F(Schedules, TheLimitHoldsUnderConcurrentCalls) {
  Harness h({"ticker"});
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 48; ++i) {
    threads.emplace_back([&, i] {
      if (h.call("caps_schedule_every", {{"pluginId", "ticker"}, {"spec", never("c" + std::to_string(i))}})->ok) {
        ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 32);
  EXPECT_EQ(schedule_registry(*h.app.app)->count("ticker"), 32u);
}

TEST_F(Schedules, CronFiresOnTheInjectedClock) {
  Harness h({"ticker"});
  // Ten to eleven, less 0.4 seconds: the next 11:00:00 is 0.4 s away.
  auto start = std::chrono::steady_clock::now();
  // The injected clock is this instant plus the real time elapsed, so it reaches 11:00:00 after
  // 400 ms, well within the 2000 ms wait below. It is set before the schedule is armed, so the
  // first due time can be worked out from it. The next one is a day later, hence exactly one
  // event.
  std::int64_t base = 1767265199600;  // 2026-01-01T10:59:59.600Z
  schedule_registry(*h.app.app)->set_wall_clock([=] {
    return base + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  });
  ASSERT_TRUE(h.call("caps_schedule_every",
                     {{"pluginId", "ticker"}, {"spec", {{"id", "eleven"}, {"every", {{"cron", "0 0 11 * * *"}}}}}})
                  ->ok);
  auto fired = h.plugin_events("__tovelSchedule", 1, 2000ms);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0]["payload"]["__tovelSchedule"]["id"], "eleven");
  EXPECT_EQ(fired[0]["payload"]["__tovelSchedule"]["action"], Json(nullptr));
}

TEST_F(Schedules, StoredSchedulesFireAgainAfterARestart) {
  {
    // The first program lives only in this block, so its timers are gone before the second starts,
    // and what fires later comes from the stored documents.
    Harness first({"ticker"});
    ASSERT_TRUE(first.call("caps_schedule_every",
                           {{"pluginId", "ticker"}, {"spec", {{"id", "beat"}, {"every", {{"intervalMs", 1000}}}}}})
                    ->ok);
    // "beat" holds one place, so n0 to n30 fill the other 31, and the nine calls from i = 31 on
    // may be refused.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(first.call("caps_schedule_every", {{"pluginId", "ticker"}, {"spec", never("n" + std::to_string(i))}})->ok ||
                  i >= 31);
    }
  }
  auto root = plugins_data_dir();
  // One unreadable document and one that no longer validates skip only themselves.
  write_text(root / "ticker/data/__schedules/aaa-broken.json", "{");
  // Writing straight to the store goes round the command's check, which refuses intervals below
  // 1000.
  ASSERT_TRUE(caps::DataStore::put(root, "ticker", "__schedules", "aab-fast",
                                   Json{{"action", nullptr}, {"every", {{"cron", nullptr}, {"intervalMs", 10}}}, {"id", "aab-fast"}}));
  // A chip that is gone and one that no longer asks for timers get nothing armed.
  ASSERT_TRUE(caps::DataStore::put(root, "gone", "__schedules", "x", caps::schedule_spec_to_json(*caps::read_schedule_spec(never("x")))));
  ASSERT_TRUE(caps::DataStore::put(root, "plain", "__schedules", "x", caps::schedule_spec_to_json(*caps::read_schedule_spec(never("x")))));

  Harness second({"ticker"});
  restore_schedules(*second.app.app);
  auto registry = schedule_registry(*second.app.app);
  // Of the first 32 readable ("aab-fast", "beat", 30 cron ones) the one
  // that no longer validates is skipped; the 33rd is not armed.
  EXPECT_EQ(registry->count("ticker"), 31u);
  EXPECT_EQ(registry->count("gone"), 0u);
  EXPECT_EQ(registry->count("plain"), 0u);
  // Had "aab-fast" been armed, its 10 ms interval would have put it ahead of "beat" here.
  auto fired = second.plugin_events("__tovelSchedule", 1, 2500ms);
  ASSERT_FALSE(fired.empty());
  EXPECT_EQ(fired[0]["payload"]["__tovelSchedule"]["id"], "beat");
  // The list shows everything readable that is stored, armed or not.
  auto list = second.call("caps_schedule_list", {{"pluginId", "ticker"}})->value;
  EXPECT_EQ(list.size(), 33u);  // "aab-fast", "beat" and 31 cron ones
  EXPECT_EQ(list[0]["id"], "aab-fast");
}
