// One chip called many times from the program's real webview, with the real
// command table: calls follow one another and overlap, so they run on
// different blocking workers, and each gets its answer.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fixtures.h"
#include "program_page.h"

using namespace tovel;

namespace {

// The page makes twelve calls one after another, one echo, and twelve at once, then reports
// everything in a single message. A failed call is turned into an object with `failed`, so it
// shows up among the results and does not end the script. The test opens the real program on a
// temporary data folder, serves this page and compares the report.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>chip calls</title></head><body>
<script>
(async () => {
  const T = window.__TOVEL__;
  const call = (func, payload) => T.invoke("plugin_call", { pluginId: "notes", func, payload })
    .then((v) => v, (e) => ({ failed: e && e.message ? e.message : String(e) }));
  const out = { one_by_one: [], together: null };
  for (let i = 0; i < 12; i++) out.one_by_one.push(await call("tally", null));
  out.echo = await call("echo", { a: 1 });
  const together = await Promise.all(Array.from({ length: 12 }, () => call("tally", null)));
  out.together = together.sort((a, b) => a - b);
  await T.invoke("test_report", { results: out });
})().catch((e) => window.__TOVEL__.invoke("test_report", { results: { crashed: String(e) } }));
</script></body></html>)HTML";

}  // namespace

TEST(PluginCallWindow, OneChipAnswersEveryCallFromThePage) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/tovel-plugin-call-window-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // Set before the program is opened, so that it finds the chip and modules.json written here and
  // not a user's own data.
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);
  Json notes = chip_manifest("notes");
  notes["wasm"] = {{"exports", {"echo", "tally"}}};
  write_chip(dir / "plugins/notes/1.0.0", notes);
  write_file(dir / "modules.json", R"({"modules":[{"id":"notes"}],"source":"local","updatedAt":0})");

  // Twelve overlapping calls meet four workers, so some run side by side while others have to
  // wait.
  auto program = tovel::testing::ProgramPage::open(
      "plugin_call_window_test", {.app_id = "com.tovel.test.plugincall", .blocking_threads = 4});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  p.serve("/chip-calls.html", kPage);
  int code = p.run("/chip-calls.html", "chip calls", 60);
  const Json& results = p.results;

  ASSERT_EQ(code, 0) << "the page did not report in time";
  // The script reports its own crash under this key, which tells a fault in the page from a wrong
  // answer.
  ASSERT_FALSE(results.contains("crashed")) << results.dump(2);
  // The chip's counter lives on between calls, so every answer is one higher than the last: 1 to
  // 12 in the first round, 13 to 24 in the second. The echo in between does not count.
  Json first = Json::array(), then = Json::array();
  for (int i = 1; i <= 12; ++i) first.push_back(i);
  for (int i = 13; i <= 24; ++i) then.push_back(i);
  EXPECT_EQ(results["one_by_one"], first) << results.dump(2);
  EXPECT_EQ(results["echo"], (Json{{"a", 1}}));
  // The page sorts these answers, so the order in which workers finish is free. A lost or doubled
  // count, or a fresh instance starting again at 1, would still show.
  EXPECT_EQ(results["together"], then) << results.dump(2);
  unsetenv("TOVEL_DATA_DIR");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
