// The script bridge in a real WebKitGTK webview: a test page calls commands
// through the application's own handler, receives results and rejections,
// progress-channel messages and events, and reports what it saw.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "menu_tray.h"
#include "program_page.h"
#include "tovel/desktop/application.h"
#include "web_assets.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// Runs one page in a webview and compares what its script saw with what the native side sent. The
// page makes its calls one after another, wraps each outcome as ok plus value so that a rejection
// does not stop the run, and hands the collected object over through test_report. The test adds
// its commands to the table, connects it, runs the window until that report arrives, and only then
// checks the results. Events come apart from the answers, so the script polls for them for up to
// 10 seconds and reports even if none came.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title></head><body>
<script>
(async () => {
  const T = window.__TOVEL__;
  const out = {};
  const grab = async (f) => { try { return { ok: true, value: await f() }; } catch (e) { return { ok: false, value: e }; } };
  out.version = await grab(() => T.invoke("engine_api_version"));
  out.echo = await grab(() => T.invoke("test_echo", { text: "grüße", n: 5, nested: { a: [1, null] } }));
  out.fail = await grab(() => T.invoke("test_fail"));
  out.unknown = await grab(() => T.invoke("test_nope"));
  out.missing = await grab(() => T.invoke("hub_open_surface", {}));
  const progress = [];
  const ch = new T.Channel((m) => progress.push(m));
  out.progress = await grab(() => T.invoke("test_progress", { onProgress: ch }).then((v) => ({ answer: v, seen: progress.slice() })));
  const engineEvents = [];
  await T.listen("engine-event", (e) => engineEvents.push(e.payload));
  const edits = [];
  await T.listen("tovel://edit-command", (e) => edits.push(e.payload));
  out.surface = await grab(() => T.invoke("hub_open_surface", { surface: "home" }));
  out.undo = await grab(() => T.invoke("test_menu_undo"));
  await new Promise((resolve) => {
    const t0 = Date.now();
    (function poll() {
      if ((engineEvents.length >= 1 && edits.length >= 1) || Date.now() - t0 > 10000) resolve();
      else setTimeout(poll, 20);
    })();
  });
  out.engineEvents = engineEvents;
  out.edits = edits;
  out.raw = await grab(() => T.invoke("test_raw", new Uint8Array([0, 1, 2, 255]), { headers: { "X-Tovel-Check": "yes" } }));
  out.rawAnswer = await grab(async () => {
    const v = await T.invoke("test_raw_answer");
    return { isBuffer: v instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(v)) };
  });
  // 6 MiB each way: a raw body in, raw bytes out.
  out.bigRaw = await grab(async () => {
    const sent = new Uint8Array(6291456);
    sent[6291455] = 7;
    const v = await T.invoke("test_raw_echo", sent);
    const back = new Uint8Array(v);
    return { length: back.length, last: back[6291455] };
  });
  out.acl = await grab(() => T.invoke("plugin:launch_at_login|enable"));
  out.appName = await grab(() => T.invoke("plugin:app|name"));
  // The embedded interface on the same scheme: a route that is no file.
  out.route = await grab(async () => {
    const r = await fetch("/chips/vault/42");
    const body = await r.text();
    return { status: r.status, type: r.headers.get("content-type"), csp: r.headers.get("content-security-policy"),
             boot: body.includes("tovel-splash__spinner") };
  });
  await T.invoke("test_report", { results: out });
})().catch((e) => window.__TOVEL__.invoke("test_report", { results: { crashed: String(e) } }));
</script></body></html>)HTML";

}  // namespace

TEST(ScriptBridge, PageCallsCommandsAndHearsEvents) {
  char tmpl[] = "/tmp/tovel-bridge-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // Set before the program opens, so that a read of it during opening already sees the temporary
  // folder.
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);

  // The ready-made page report is switched off because this test adds its own further down, bound
  // to its local results.
  auto program = tovel::testing::ProgramPage::open("bridge_test", {.shell_host = true, .page_report = false});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  desktop::Application& d = *p.desktop;
  auto& table = p.table;
  // The application's own scheme: the test page, and the embedded interface
  // for every other path.
  tovel::testing::serve_test_page(d, "/bridge-test.html", kPage);


  // Answers with the payload as it was received. std::get throws if the payload is not JSON, so
  // the page must call this one with an object and never with raw bytes.
  table->add("test_echo", CommandKind::Sync, [](Call& c) -> Reply { return std::get<Json>(c.invocation().payload); });
  table->add("test_fail", CommandKind::Sync, [](Call&) -> Reply {
    ApiError e = command_error(ApiErrorCode::NotFound, "nothing here");
    e.retryable = false;
    return reject(e);
  });
  // All three messages are sent before the answer is returned. The page copies its list at the
  // moment the answer arrives, so a message that came late would be missing from the copy.
  table->add("test_progress", CommandKind::Async, [](Call& c) -> Reply {
    auto ch = c.channel();
    if (!ch) return std::unexpected(ch.error());
    for (int i = 1; i <= 3; ++i) ch->send(Json{{"step", i}});
    return Json("done");
  });
  // Goes through the same handler as a menu click, so the page hears the undo as an edit-command
  // event and not as this command's answer.
  table->add("test_menu_undo", CommandKind::Sync, [&d](Call&) -> Reply {
    handle_menu_event(d, "tovel-edit-undo");
    return Json(nullptr);
  });
  // The page sends the header as X-Tovel-Check and it is looked up here in lower case, so the
  // match must not depend on case. A missing header becomes an empty string, which fails the
  // comparison below.
  table->add("test_raw", CommandKind::Sync, [](Call& c) -> Reply {
    if (c.raw() == nullptr) return reject_text("expected a raw body");
    return Json{{"bytes", c.raw()->bytes}, {"header", c.header("x-tovel-check").value_or("")}};
  });
  // The bytes 128 and 255 are not valid UTF-8 by themselves, so an answer passed along as text
  // would not come back unchanged.
  table->add_bytes("test_raw_answer", CommandKind::Blocking,
                   [](Call&) -> BytesReply { return std::vector<std::uint8_t>{0, 1, 128, 255}; });
  table->add_bytes("test_raw_echo", CommandKind::Blocking, [](Call& c) -> BytesReply {
    if (c.raw() == nullptr) return std::unexpected<Rejection>("expected a raw body");
    return c.raw()->bytes;
  });
  Json results;
  // The report handler fills results while the window runs, so the object has to outlive the run.
  // Like the other commands, it is added before connect.
  tovel::testing::add_page_report(*table, d, results);
  p.connect();

  desktop::WindowSpec spec;
  spec.label = "main";
  spec.title = "bridge";
  spec.url = std::string(kAppScheme) + "://localhost/bridge-test.html";
  int code = tovel::testing::run_test_window(d, spec, 90);
  // The checks below read fields the page fills in, so stop here if it never reported, and on the
  // next line if its script threw.
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results;

  // The expected version is written out, so a change to what engine_api_version answers must be
  // made here too.
  EXPECT_EQ(results["version"], Json({{"ok", true}, {"value", "0.28.0"}}));
  EXPECT_EQ(results["echo"]["value"], Json({{"text", "grüße"}, {"n", 5}, {"nested", {{"a", {1, nullptr}}}}}));
  // An ApiError arrives as its JSON record.
  EXPECT_EQ(results["fail"], Json({{"ok", false}, {"value", {{"code", "notFound"}, {"message", "nothing here"}, {"retryable", false}}}}));
  // A name that no table holds is rejected with plain text, not with an ApiError record like the
  // one above.
  EXPECT_EQ(results["unknown"], Json({{"ok", false}, {"value", "Command test_nope not found"}}));
  EXPECT_EQ(results["missing"], Json({{"ok", false}, {"value", "command hub_open_surface missing required key surface"}}));
  // Progress messages arrive, in order, before the answer.
  EXPECT_EQ(results["progress"]["value"]["answer"], "done");
  EXPECT_EQ(results["progress"]["value"]["seen"], Json::array({{{"step", 1}}, {{"step", 2}}, {{"step", 3}}}));
  EXPECT_EQ(results["surface"], Json({{"ok", true}, {"value", nullptr}}));
  // Opening the surface has two effects: the null answer checked above and an engine event. Only
  // the first event is compared, so later ones do no harm.
  ASSERT_FALSE(results["engineEvents"].empty());
  EXPECT_EQ(results["engineEvents"][0], Json({{"type", "openSurface"}, {"surface", "home"}}));
  EXPECT_EQ(results["edits"], Json::array({"undo"}));
  EXPECT_EQ(results["raw"]["value"], Json({{"bytes", {0, 1, 2, 255}}, {"header", "yes"}}));
  // A raw byte answer reaches the page as an ArrayBuffer.
  EXPECT_EQ(results["rawAnswer"]["value"], Json({{"isBuffer", true}, {"bytes", {0, 1, 128, 255}}}));
  // 6 * 1024 * 1024 is 6291456 bytes, and only the last one, at index 6291455, is not zero. A body
  // cut short in either direction would change the length or lose the 7.
  EXPECT_EQ(results["bigRaw"]["value"], Json({{"length", 6291456}, {"last", 7}}));
  // This refusal differs from the "not found" text above: the page may not call the command at
  // all.
  EXPECT_EQ(results["acl"], Json({{"ok", false}, {"value", "Command plugin:launch_at_login|enable not allowed by ACL"}}));
  EXPECT_EQ(results["appName"], Json({{"ok", true}, {"value", "Tovel"}}));
  // The path names no embedded file, yet it answers 200 with the interface's start page,
  // recognised by its splash spinner, so a deep link can load.
  EXPECT_EQ(results["route"]["value"], Json({{"status", 200}, {"type", "text/html"}, {"csp", nullptr}, {"boot", true}}));
  fs::remove_all(dir);
}
