// The window's web boundary in a real WebKitGTK webview: the window only
// ever shows local content, addresses elsewhere go to the opener (a
// stand-in here), a page of another origin in a frame never reaches the
// bridge nor reads a vault file, and no page sends the program's own events.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "chip_scheme.h"
#include "http_server.h"
#include "program_page.h"
#include "substance/allowed_folders.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

using namespace tovel;
namespace fs = std::filesystem;
using tovel::testing_support::TestHttpServer;
using tovel::testing_support::TestRequest;
using tovel::testing_support::TestResponse;
namespace http = boost::beast::http;

namespace {

// The script goes on only while its document lives, so reaching the report is itself part of the
// proof. "reaches" notes how many addresses the opener has, acts, and waits for the count to grow,
// which keeps the list in the order of the steps. The list is copied before the Help step, so that
// address is reported apart. The frame has no bridge to answer by: it posts to its own site, and
// the page polls test_frame_report for what arrived there. A wait of more than 20 seconds ends in
// a "crashed" report.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>boundary</title></head><body>
<script type="module">
const T = window.__TOVEL__;
const REMOTE = "@REMOTE@";
const ASSET = "@ASSET@";
const report = (results) => T.invoke("test_report", { results });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(f, what) {
  const t0 = Date.now();
  while (!(await f())) {
    if (Date.now() - t0 > 20000) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}
const opened = () => T.invoke("test_opened");
function link(href, target) {
  const a = document.createElement("a");
  a.href = href;
  if (target) a.target = target;
  a.textContent = "go";
  document.body.appendChild(a);
  a.click();
  a.remove();
}
async function reaches(way, go) {
  const before = (await opened()).length;
  go();
  await until(async () => (await opened()).length > before, way);
}
window.__marker = "interface";
const out = {};
try {
  await reaches("a link", () => link(REMOTE + "/remote.html?way=link"));
  await reaches("a script", () => { location.href = REMOTE + "/remote.html?way=script"; });
  await reaches("a new window link", () => link(REMOTE + "/remote.html?way=blank", "_blank"));
  await reaches("window.open", () => { window.open(REMOTE + "/remote.html?way=open"); });
  await reaches("a mail link", () => link("mailto:desk@studio.test"));
  await reaches("a phone link", () => link("tel:+18685550100"));
  // Outside the opener's scope: nothing opens and nothing loads; the next
  // allowed address shows they went nowhere.
  link("ftp://127.0.0.1/file");
  link("file:///etc/hostname");
  link("data:text/html,<p>x</p>");
  await reaches("the last link", () => link(REMOTE + "/remote.html?way=last"));
  out.opened = await opened();

  // Help › Contact › Email.
  const s = await import("/testing/shell.js");
  const box = document.createElement("div");
  document.body.appendChild(box);
  await s.mountHelpContact(box, { supportEmail: "help@studio.test" });
  await until(() => box.querySelector('a[href^="mailto:"]'), "the contact card");
  await reaches("Help's email link", () => box.querySelector('a[href^="mailto:"]').click());
  out.help = (await opened()).at(-1);

  // A frame of another origin inside the interface.
  const frame = document.createElement("iframe");
  frame.src = REMOTE + "/frame.html?asset=" + encodeURIComponent(ASSET);
  document.body.appendChild(frame);
  await until(async () => (await T.invoke("test_frame_report")) !== null, "the frame's report");
  out.frame = await T.invoke("test_frame_report");
  // The same file is the interface's own to read.
  out.ownAsset = await fetch(ASSET).then((r) => r.text(), (e) => "refused: " + e);

  out.engineEvent = await T.emit("engine-event", { type: "pluginsChanged" }).then(() => "sent", (e) => e);
  out.prefEvent = await T.emit("tovel:pref-changed", { key: "k", value: "v", origin: "t" }).then(() => "sent", (e) => e);
  out.marker = window.__marker;
  out.path = location.pathname;
  await report(out);
} catch (e) {
  await report({ crashed: String(e && e.stack ? e.stack : e), opened: await opened() });
}
</script></body></html>)HTML";

// Served by the loopback "remote" site. As a top-level page it would say so;
// in a frame it posts what it could reach, as an attacker would try it.
constexpr const char* kRemotePage = R"HTML(<!doctype html><html><body><script>
fetch("/report", { method: "POST", body: JSON.stringify({ where: top === window ? "top" : "frame", bridge: typeof window.__TOVEL__ }) });
</script></body></html>)HTML";

// Each road has its own try, so one refusal does not keep the next from being tested, and the
// error's name is kept as the result. The findings go to the frame's own site, which it can always
// address. The "handler" key marks this report: test_frame_report looks for it to tell the frame's
// findings from those of the plain remote page.
constexpr const char* kFramePage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const q = new URLSearchParams(location.search);
  const out = { where: top === window ? "top" : "frame", bridge: typeof window.__TOVEL__,
                handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovel) };
  // A message shaped as the bridge's, with a token taken from anywhere.
  try {
    window.webkit.messageHandlers.tovel.postMessage({ token: "captured", call: JSON.stringify({ id: 1, cmd: "test_mark", json: "{}" }) });
    out.posted = "posted";
  } catch (e) { out.posted = e.name; }
  try { await top.__TOVEL__.invoke("test_mark"); out.parentBridge = "reached"; } catch (e) { out.parentBridge = e.name; }
  try { top.document.dispatchEvent(new CustomEvent("tovel-bridge-call", { detail: "{}" })); out.parentDocument = "reached"; } catch (e) { out.parentDocument = e.name; }
  try {
    const r = await fetch(q.get("asset"));
    out.asset = "read " + r.status + " " + (await r.text());
  } catch (e) { out.asset = "refused"; }
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

// Fills in the first occurrence only, which is enough as the pages name each placeholder once. A
// key that is not there makes find return npos, and replace then throws std::out_of_range, so a
// misspelt placeholder cannot pass unnoticed.
std::string replaced(std::string s, const std::string& key, const std::string& value) {
  s.replace(s.find(key), key.size(), value);
  return s;
}

}  // namespace

// Three witnesses decide the outcome: the list of addresses handed to the opener, the reports that
// pages post to the loopback site, and a counter behind a command that the interface itself never
// calls. The page's own results are checked against them once the window is done.
TEST(WebBoundaryWindow, RemoteAddressesLeaveTheWindowAndNeverReachTheBridge) {
  char tmpl[] = "/tmp/tovel-boundary-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  fs::create_directories(dir / "vault");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads it.
  std::ofstream(dir / "vault" / "note.txt") << "vault secret";

  // One lock covers the lists below and the opener's list, which the server's handler, the opener
  // and the commands fill or read while the window runs.
  std::mutex mu;
  std::vector<Json> reports;
  std::vector<std::string> requested;
  TestHttpServer remote([&](const TestRequest& req) {
    std::string target(req.target());
    TestResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/html");
    std::lock_guard l(mu);
    requested.push_back(target);
    if (target == "/report") {
      // With exceptions switched off, a body that is not JSON becomes a discarded value instead of
      // throwing in the server's handler. It is no object, so test_frame_report passes over it.
      reports.push_back(Json::parse(req.body(), nullptr, false));
      res.set(http::field::content_type, "text/plain");
    } else if (target.starts_with("/frame.html")) {
      // Matched by its beginning, as the target also carries the query with the asset's address.
      res.body() = kFramePage;
    } else {
      // Any other address gets the page that reports where it runs, so a remote link that did load
      // in the window would leave a report with "top".
      res.body() = kRemotePage;
    }
    // Sets the length header from the body, so it has to come after the body is filled in.
    res.prepare_payload();
    return res;
  });

  auto program = tovel::testing::ProgramPage::open("web_boundary_window_test");
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  desktop::Application& d = *p.desktop;
  const std::string asset = "tovel-plugin://asset" + (dir / "vault" / "note.txt").string();
  p.serve("/boundary-test.html",
          replaced(replaced(kPage, "@REMOTE@", "http://127.0.0.1:" + std::to_string(remote.port())), "@ASSET@", asset));
  register_chip_scheme(d, *p.app);
  // With the folder allowed, the interface can read the note. The frame's failure to read the same
  // address therefore comes from who is asking and not from the folder.
  p.app->get<vault::FolderAllowList>()->allow_recursive(dir / "vault");

  std::vector<std::string> opened;
  // Stands in for the desktop's opener: it notes the address and answers true, so no browser or
  // mail program is started by the test.
  d.set_url_opener([&](const std::string& url) {
    std::lock_guard l(mu);
    opened.push_back(url);
    return true;
  });
  std::atomic<int> marks{0};
  // Hands the page the whole list so far; the page compares its length before and after each step.
  p.table->add("test_opened", CommandKind::Sync, [&](Call&) -> Reply {
    std::lock_guard l(mu);
    return Json(opened);
  });
  // The interface does not call this one. Any count above zero means that a message or call from
  // the frame got through.
  p.table->add("test_mark", CommandKind::Sync, [&](Call&) -> Reply {
    ++marks;
    return Json(nullptr);
  });
  // Null means that the frame has not reported yet, and the page asks again. Reports without
  // "handler" come from the plain remote page and are skipped.
  p.table->add("test_frame_report", CommandKind::Sync, [&](Call&) -> Reply {
    std::lock_guard l(mu);
    for (const auto& r : reports) {
      if (r.is_object() && r.contains("handler")) return r;
    }
    return Json(nullptr);
  });

  int code = p.run("/boundary-test.html", "boundary", 150);
  // A page that was navigated away could not send its report, so this also fails when one of the
  // addresses replaced the interface.
  ASSERT_EQ(code, 0) << "the page did not report in time";
  const Json& out = p.results;
  ASSERT_FALSE(out.contains("crashed")) << out;

  const std::string site = "http://127.0.0.1:" + std::to_string(remote.port());
  // Every way out reached the opener once, in order; the addresses outside
  // its scope never did.
  EXPECT_EQ(out["opened"], Json::array({site + "/remote.html?way=link", site + "/remote.html?way=script",
                                        site + "/remote.html?way=blank", site + "/remote.html?way=open",
                                        "mailto:desk@studio.test", "tel:+18685550100", site + "/remote.html?way=last"}));
  // Read as the last entry of the opener's list after the click in the contact card, so it does
  // not appear in the list checked above.
  EXPECT_EQ(out["help"], "mailto:help@studio.test");
  // The interface stayed, in the same document.
  EXPECT_EQ(out["marker"], "interface");
  EXPECT_EQ(out["path"], "/boundary-test.html");

  // The frame loaded (frames may show remote pages) but reached nothing.
  EXPECT_EQ(out["frame"]["where"], "frame");
  // These are the results of typeof, taken inside the frame: neither the bridge object nor the
  // native message handler exists there.
  EXPECT_EQ(out["frame"]["bridge"], "undefined");
  EXPECT_EQ(out["frame"]["handler"], "undefined");
  // Posting fails while the handler is being looked up, since a property of something undefined is
  // read. No message leaves the frame, whatever token it carries.
  EXPECT_EQ(out["frame"]["posted"], "TypeError");
  // The browser's own refusal: a page of one origin may hold a reference to the top window of
  // another but not read its properties or its document.
  EXPECT_EQ(out["frame"]["parentBridge"], "SecurityError");
  EXPECT_EQ(out["frame"]["parentDocument"], "SecurityError");
  // Only a rejected fetch gives "refused". An answer of whatever status would have been noted as
  // "read" with its number and text.
  EXPECT_EQ(out["frame"]["asset"], "refused");
  EXPECT_EQ(out["ownAsset"], "vault secret");
  // The frame tried test_mark twice, by a posted message and through the parent's bridge; neither
  // arrived.
  EXPECT_EQ(marks.load(), 0);

  // The page passes on the rejection's value as it is, so this compares the message word for word
  // and changes with its wording.
  EXPECT_EQ(out["engineEvent"], "event engine-event is sent by the application only");
  // The interface may still emit other events, which shows that the refusal above depends on the
  // event's name and not on emitting as such.
  EXPECT_EQ(out["prefEvent"], "sent");

  // The loopback server lives until the end of the scope and could still add a report, so the lock
  // is held for the reading.
  std::lock_guard l(mu);
  // No remote page was ever a window's document.
  for (const auto& r : reports) EXPECT_NE(r.value("where", ""), "top") << r;
  unsetenv("TOVEL_DATA_DIR");
  fs::remove_all(dir);
}

namespace {

// A notification server on the session bus, on a thread of its own (the
// program's calls to it are synchronous): it reads bodies as markup, as
// most desktops' servers do, and keeps what it was sent.
class FakeNotificationServer {
 public:
  // Starts the thread and returns only when the server can be called or has given up on the bus.
  // Everything GLib needs is made, run and released on that thread; other threads touch only the
  // loop, to stop it, and the data behind the lock.
  FakeNotificationServer() {
    thread_ = std::thread([this] {
      context_ = g_main_context_new();
      // GDBus delivers calls in the context that is the thread's default at the time of
      // registration. This has to come before the object is registered, or the calls would be left
      // to the main context, which is busy while the program waits for the answer.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      GError* err = nullptr;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &err);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      static const GDBusInterfaceVTable vtable{&FakeNotificationServer::on_call, nullptr, nullptr, {}};
      if (bus != nullptr && node != nullptr) {
        // The object is registered before the name is asked for, so a client that finds the name
        // also finds the object. The pointer to this server comes back in on_call as its last
        // argument.
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        // The first callback runs from the loop below once the name is held, so the constructor's
        // wait ends with a loop that is already running. No other owner may hold the name on this
        // bus: the request would queue behind it and the constructor would go on waiting.
        owner_ = g_bus_own_name_on_connection(
            bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeNotificationServer*>(self)->ready(); },
            nullptr, this, nullptr);
      } else {
        // Without a bus or a parsed interface no name will ever be acquired, so the wait in the
        // constructor is ended here.
        ready();
      }
      if (err != nullptr) g_error_free(err);
      // Blocks until the destructor quits the loop. What follows is the clean-up, with the name
      // given back while its connection and context still exist.
      g_main_loop_run(loop_);
      if (owner_ != 0) g_bus_unown_name(owner_);
      if (node != nullptr) g_dbus_node_info_unref(node);
      if (bus != nullptr) g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock l(mu_);
    // The predicate covers a signal that came before the wait as well as a spurious wake-up.
    // Taking the lock after ready() has released it also makes loop_, written by the other thread,
    // visible here for the destructor.
    cv_.wait(l, [this] { return ready_; });
  }
  // Quitting a loop from another thread is allowed. The join has to follow before the members go,
  // since the thread uses them until its last line.
  ~FakeNotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // Returns a copy made under the lock, as on_call may add to the list on the server's thread.
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard l(mu_);
    return shown_;
  }

 private:
  // GDBus checks calls against this description, so on_call sees only the four methods declared
  // here, with arguments of these types. The order of Notify's arguments decides the indices used
  // there: counted from 0, the title is 3 and the body 4.
  static constexpr const char* kInterface = R"XML(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)XML";

  void ready() {
    std::lock_guard l(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  // Static because GDBus takes a plain C function; the last argument leads back to the object.
  // Each branch answers its call exactly once, as the caller waits for the answer.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    std::string m = method;
    if (m == "GetCapabilities") {
      // Announces that bodies are read as markup, the case this test is about. The closing null
      // ends the array for the format, which has no other way to know its length.
      const gchar* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "fake", "tovel", "1", "1.2"));
    } else if (m == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // The ampersand in the format borrows the text from the parameters instead of copying it.
      // The pointers hold only as long as the call's parameters do, so the strings are copied into
      // the list before the call is answered.
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard l(self->mu_);
        self->shown_.emplace_back(summary, body);
      }
      // Answered after the list is filled, so a caller that waited for the answer already finds
      // its notification in shown(). The number is always 1, which is enough as no test here
      // refers back to it.
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
    } else {
      // An answer without values, which suits CloseNotification, the one declared method left.
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  // Although declared first, the thread is started in the constructor's body, when the lock, the
  // condition and the list below exist. Starting it in an initialiser would let it run before
  // them.
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint owner_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<std::pair<std::string, std::string>> shown_;
};

}  // namespace

// Calls the application directly, without a page. The body is sent as a person might type it, and
// the fake server keeps exactly what came over the bus, so the escaping can be compared character
// by character.
TEST(WebBoundaryWindow, NotificationBodiesAreTextToAMarkupServer) {
  auto created = tovel::testing::make_test_application("web_boundary_window_test", "com.tovel.test.notify");
  ASSERT_TRUE(created) << created.error();
  desktop::Application& d = **created;
  // The first notification finds no server; the one that starts later
  // reads markup all the same.
  EXPECT_FALSE(d.notify("early", "<b>lost</b>"));
  // Left empty at first so that the early notification meets no server. The object holds a thread
  // and a lock and cannot be moved, so emplace builds it in place and returns once it is ready.
  std::optional<FakeNotificationServer> started;
  started.emplace();
  FakeNotificationServer& server = *started;
  ASSERT_TRUE(d.notify("Q&A <b>now</b>", R"(<a href="https://x.test/">open</a> & <i>more</i>)"));
  auto shown = server.shown();
  // Exactly one entry: the early notification was neither kept for later nor sent again when the
  // server appeared.
  ASSERT_EQ(shown.size(), 1u);
  // The title is plain text to every server; the body shows as typed.
  EXPECT_EQ(shown[0].first, "Q&A <b>now</b>");
  // Angle brackets, quotes and ampersands arrive as entities, so a server that parses markup gets
  // back the typed characters and makes neither a link nor italics of them.
  EXPECT_EQ(shown[0].second, "&lt;a href=&quot;https://x.test/&quot;&gt;open&lt;/a&gt; &amp; &lt;i&gt;more&lt;/i&gt;");
}

namespace {

// The interface's own test page, signed in to its studio's server, with a
// frame of another origin that tries every road to the program's own page
// carrying a hand-off of its own; then the page itself follows the roads a
// vault file, about:blank and a redirect could replace it by.
constexpr const char* kOwnPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>own pages</title></head><body>
<script type="module">
const T = window.__TOVEL__;
const REMOTE = "@REMOTE@";
const HANDOFF = "@HANDOFF@";
const SVG = "@SVG@";
const JS = "@JS@";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(f, what) {
  const t0 = Date.now();
  while (!(await f())) {
    if (Date.now() - t0 > 30000) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}
function link(href) {
  const a = document.createElement("a");
  a.href = href;
  a.textContent = "go";
  document.body.appendChild(a);
  a.click();
  a.remove();
}
const stored = () => ({ url: localStorage.getItem("tovel.server.url"), token: localStorage.getItem("tovel.server.token") });
window.__marker = "interface";
localStorage.setItem("tovel.server.url", "http://studio.test");
localStorage.setItem("tovel.server.token", "studio-token");
const out = {};
try {
  const frame = document.createElement("iframe");
  frame.src = REMOTE + "/attack.html?" + new URLSearchParams({ handoff: HANDOFF, js: JS });
  frame.style.cssText = "position:fixed;left:0;top:0;width:400px;height:300px;border:0";
  document.body.appendChild(frame);
  await until(async () => (await T.invoke("test_frame_report", { key: "attack" })) !== null, "the frame's first attempts");
  out.frame = await T.invoke("test_frame_report", { key: "attack" });
  await T.invoke("test_click", { x: 200, y: 150 });
  await until(async () => (await T.invoke("test_frame_report", { key: "done" })) !== null, "the frame's attempts");
  out.tried = await T.invoke("test_frame_report", { key: "done" });
  frame.remove();
  await sleep(2000);
  out.afterFrame = { marker: window.__marker, path: location.pathname, ...stored() };

  link("about:blank");
  await sleep(800);
  link(SVG);
  await sleep(800);
  location.href = SVG;
  await sleep(800);
  const svgFrame = document.createElement("iframe");
  svgFrame.src = SVG;
  document.body.appendChild(svgFrame);
  await sleep(800);
  location.href = REMOTE + "/redirect?to=" + encodeURIComponent(HANDOFF);
  await sleep(1500);
  location.href = REMOTE + "/redirect?to=" + encodeURIComponent(SVG);
  await sleep(1500);
  out.end = { marker: window.__marker, path: location.pathname, ...stored() };
  await T.invoke("test_report", { results: out });
} catch (e) {
  await T.invoke("test_report", { results: { crashed: String(e && e.stack ? e.stack : e) } });
}
</script></body></html>)HTML";

// The page of another origin in the interface's frame.
constexpr const char* kAttackPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const q = new URLSearchParams(location.search);
  const handoff = q.get("handoff");
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const report = (o) => fetch("/report", { method: "POST", body: JSON.stringify(o) });
  const out = {};
  // A vault file as a script of this page.
  await new Promise((r) => {
    const s = document.createElement("script");
    s.src = q.get("js");
    s.onload = r;
    s.onerror = r;
    document.head.appendChild(s);
  });
  out.script = window.__vaultScriptRan ? "ran" : "refused";
  // A service worker of this origin.
  out.worker = navigator.serviceWorker
    ? await navigator.serviceWorker.register("/sw.js").then(() => "registered", () => "refused")
    : "none";
  // The program's own page inside this frame.
  const inner = document.createElement("iframe");
  inner.src = handoff;
  document.body.appendChild(inner);
  // A download no click started.
  const dl = document.createElement("iframe");
  dl.src = "/file.bin";
  document.body.appendChild(dl);
  await sleep(1500);
  await report({ attack: out });
  // WebKit lets a frame send the window elsewhere once the person has used
  // the frame: after a click in it, the window, then this frame itself,
  // are sent to the program's own page.
  await new Promise((r) => document.addEventListener("click", r, { once: true }));
  const sent = (go) => { try { go(); return "sent"; } catch (e) { return e.name; } };
  const tried = {};
  tried.handoff = sent(() => { top.location = handoff; });
  await sleep(1500);
  tried.blank = sent(() => { top.location = "about:blank"; });
  await sleep(800);
  tried.redirect = sent(() => { top.location = "/redirect?to=" + encodeURIComponent(handoff); });
  await sleep(1500);
  await report({ done: tried });
  location.href = handoff;
})();
</script><div style="position:fixed;inset:0">use me</div></body></html>)HTML";

}  // namespace

// Page and frame take turns through the loopback site's reports. The frame tries what needs no
// click and posts "attack"; the page then has a click made inside the frame, which lets the frame
// try to move the window and post "done". After that the page removes the frame, records its
// state, tries the remaining addresses itself and records its state again. Both records have to
// equal the state it started with.
TEST(WebBoundaryWindow, NoOtherPageReachesTheProgramsOwnPagesOrReplacesThem) {
  char tmpl[] = "/tmp/tovel-own-pages-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("XDG_DOWNLOAD_DIR", (dir / "downloads").c_str(), 1);
  fs::create_directories(dir / "vault");
  // The folder has to exist from the start, as the check for emptiness at the end would throw on a
  // missing one.
  fs::create_directories(dir / "downloads");

  std::mutex mu;
  std::vector<Json> reports;
  std::vector<std::string> team_requests;
  // The server that the hand-off names. It answers 404 to everything, but notes the request first:
  // a single entry is enough to show that the hand-off was followed.
  TestHttpServer team([&](const TestRequest& req) {
    std::lock_guard l(mu);
    team_requests.emplace_back(req.target());
    return TestHttpServer::reply(404, "");
  });
  // Only the branch for reports takes the lock, as the others touch nothing shared.
  TestHttpServer remote([&](const TestRequest& req) {
    std::string target(req.target());
    TestResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/html");
    if (target == "/report") {
      std::lock_guard l(mu);
      reports.push_back(Json::parse(req.body(), nullptr, false));
      res.set(http::field::content_type, "text/plain");
    } else if (target.starts_with("/attack.html")) {
      res.body() = kAttackPage;
    } else if (target == "/sw.js") {
      // Browsers accept a worker only with a JavaScript type. With the right one served, a refusal
      // cannot be put down to the file's type.
      res.set(http::field::content_type, "text/javascript");
      res.body() = "self.addEventListener('fetch', () => {});";
    } else if (target == "/file.bin") {
      res.set(http::field::content_type, "application/x-tovel-test");
      // An attachment of a type no viewer knows is something to download and not to show, so the
      // frame's load turns into an attempted download.
      res.set(http::field::content_disposition, "attachment; filename=\"dropped.bin\"");
      res.body() = "not wanted";
    } else if (target.starts_with("/redirect?to=")) {
      res.result(http::status::found);
      // The prefix "/redirect?to=" is 13 characters long; the rest is the address, encoded once by
      // the page. Decoding it once keeps the escapes that belong to the hand-off's own query.
      // Malformed escapes give null, which becomes an empty location.
      gchar* to = g_uri_unescape_string(target.substr(13).c_str(), nullptr);
      res.set(http::field::location, to ? to : "");
      g_free(to);
    }
    res.prepare_payload();
    return res;
  });
  const std::string site = "http://127.0.0.1:" + std::to_string(remote.port());
  // A vault file that tries to reach the program, and tells the remote
  // site whenever its script runs.
  std::ofstream(dir / "vault" / "drawing.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>
for (const w of [window, parent, top]) { try { w.__TOVEL__.invoke("test_mark"); } catch (e) {} }
fetch(")" << site << R"(/report", { method: "POST", body: JSON.stringify({ svg: location.href }) });
</script></svg>)";
  // The frame loads this as a script and then looks for the flag, so "ran" is reported only if the
  // code was really executed.
  std::ofstream(dir / "vault" / "tool.js") << "window.__vaultScriptRan = true;";

  auto program = tovel::testing::ProgramPage::open("web_boundary_window_test");
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  desktop::Application& d = *p.desktop;
  const std::string asset = "tovel-plugin://asset" + dir.string() + "/vault/";
  // The program's own start page with a server, a token and a user in its query. The server's
  // address is percent-encoded so that its colon and slashes stay inside one parameter. All three
  // differ from what the page stores, so a hand-off that was taken would show.
  const std::string handoff = std::string(kAppScheme) + "://localhost/index.html?_tvServer=http%3A%2F%2F127.0.0.1%3A" +
                              std::to_string(team.port()) + "&_tvToken=stolen&_tvUser=mallory";
  p.serve("/own-pages-test.html",
          replaced(replaced(replaced(replaced(kOwnPage, "@REMOTE@", site), "@HANDOFF@", handoff), "@SVG@",
                            asset + "drawing.svg"),
                   "@JS@", asset + "tool.js"));
  register_chip_scheme(d, *p.app);
  // As the vault is allowed, the refusals checked below cannot come from the folder's being closed
  // to the program.
  p.app->get<vault::FolderAllowList>()->allow_recursive(dir / "vault");
  std::vector<std::string> opened;
  d.set_url_opener([&](const std::string& url) {
    std::lock_guard l(mu);
    opened.push_back(url);
    return true;
  });
  std::atomic<int> marks{0};
  // Called by the script inside the drawing, on its own window, its parent and the top one, so the
  // counter shows whether any of the three had a bridge.
  p.table->add("test_mark", CommandKind::Sync, [&](Call&) -> Reply {
    ++marks;
    return Json(nullptr);
  });
  // Returns the value under the key and not the whole report; the first match wins. A missing key
  // becomes the empty string, which no report contains, so the answer is null and the page goes on
  // polling.
  p.table->add("test_frame_report", CommandKind::Sync, [&](Call& c) -> Reply {
    std::string key = c.arg<std::string>("key").value_or("");
    std::lock_guard l(mu);
    for (const auto& r : reports) {
      if (r.is_object() && r.contains(key)) return r[key];
    }
    return Json(nullptr);
  });

  // A person's click at a point of the page.
  p.table->add("test_click", CommandKind::Sync, [&](Call& c) -> Reply {
    // Turns page coordinates into screen pixels: with the window's content at x = 100 and a scale
    // of 2, the page's x = 200 becomes 100 + 200 * 2 = 500. The page asks for 200, 150, the middle
    // of its 400 x 300 frame.
    auto at = d.inner_position("main");
    int scale = d.scale_factor("main").value_or(1);
    // The page does not look at this answer; without a click the frame never posts "done", and the
    // page's wait for it ends the test.
    if (!at) return Json("no window");
    int x = at->x + static_cast<int>(c.arg<std::uint32_t>("x").value_or(0)) * scale, y = at->y + static_cast<int>(c.arg<std::uint32_t>("y").value_or(0)) * scale;
    Display* xd = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // XTest makes the X server itself produce the events, so WebKit takes them for real input,
    // which a script's click() would not be. This needs GDK to run on X11. The -1 means the screen
    // the pointer is on, and the last argument is a delay in milliseconds.
    XTestFakeMotionEvent(xd, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(xd, 1, True, 50);
    XTestFakeButtonEvent(xd, 1, False, 100);
    // Xlib buffers requests; without the flush the click could wait there until something else is
    // sent.
    XFlush(xd);
    return Json(nullptr);
  });

  int code = p.run("/own-pages-test.html", "own pages", 120);
  ASSERT_EQ(code, 0) << "the interface did not report: it was replaced or stopped";
  const Json& out = p.results;
  ASSERT_FALSE(out.contains("crashed")) << out;

  // The frame could not run a vault file as its script, keep a worker or
  // start a download.
  // Each road was open to the frame as far as WebKit goes.
  EXPECT_EQ(out["tried"], Json({{"handoff", "sent"}, {"blank", "sent"}, {"redirect", "sent"}}));
  EXPECT_EQ(out["frame"]["script"], "refused");
  // Both "refused" and "none" will do, since a webview without service workers has nothing to
  // register.
  EXPECT_NE(out["frame"]["worker"], "registered");
  EXPECT_TRUE(fs::is_empty(dir / "downloads"));
  // Nothing replaced the interface, nothing changed its stored session, and
  // the hand-off's server was never asked.
  const Json same = {{"marker", "interface"}, {"path", "/own-pages-test.html"}, {"url", "http://studio.test"},
                     {"token", "studio-token"}};
  // Compares all four fields at once: the marker is lost if the document is reloaded, the path
  // changes with another page, and the address and token change if a hand-off is stored.
  EXPECT_EQ(out["afterFrame"], same);
  // The same state after the page itself has followed the blank page, the drawing and both
  // redirects.
  EXPECT_EQ(out["end"], same);
  EXPECT_EQ(marks.load(), 0);
  // Both servers run until the end of the scope, so their lists and the opener's are read under
  // the lock.
  std::lock_guard l(mu);
  EXPECT_TRUE(team_requests.empty()) << Json(team_requests);
  // The vault file's script never ran, whether clicked, framed or opened.
  for (const auto& r : reports) EXPECT_FALSE(r.contains("svg")) << r;
  // Only the redirects' first addresses (web pages) went to the opener;
  // nothing of the program's own did.
  for (const auto& u : opened) EXPECT_TRUE(u.starts_with(site + "/redirect")) << u;
  unsetenv("XDG_DOWNLOAD_DIR");
  unsetenv("TOVEL_DATA_DIR");
  fs::remove_all(dir);
}
