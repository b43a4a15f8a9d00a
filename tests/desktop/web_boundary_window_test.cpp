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
#include <thread>

#include "chip_scheme.h"
#include "http_server.h"
#include "program_page.h"
#include "substance/allowed_folders.h"

using namespace tovel;
namespace fs = std::filesystem;
using tovel::testing_support::TestHttpServer;
using tovel::testing_support::TestRequest;
using tovel::testing_support::TestResponse;
namespace http = boost::beast::http;

namespace {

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

std::string replaced(std::string s, const std::string& key, const std::string& value) {
  s.replace(s.find(key), key.size(), value);
  return s;
}

}  // namespace

TEST(WebBoundaryWindow, RemoteAddressesLeaveTheWindowAndNeverReachTheBridge) {
  char tmpl[] = "/tmp/tovel-boundary-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  fs::create_directories(dir / "vault");
  std::ofstream(dir / "vault" / "note.txt") << "vault secret";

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
      reports.push_back(Json::parse(req.body(), nullptr, false));
      res.set(http::field::content_type, "text/plain");
    } else if (target.starts_with("/frame.html")) {
      res.body() = kFramePage;
    } else {
      res.body() = kRemotePage;
    }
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
  p.app->get<vault::FolderAllowList>()->allow_recursive(dir / "vault");

  std::vector<std::string> opened;
  d.set_url_opener([&](const std::string& url) {
    std::lock_guard l(mu);
    opened.push_back(url);
    return true;
  });
  std::atomic<int> marks{0};
  p.table->add("test_opened", CommandKind::Sync, [&](Call&) -> Reply {
    std::lock_guard l(mu);
    return Json(opened);
  });
  p.table->add("test_mark", CommandKind::Sync, [&](Call&) -> Reply {
    ++marks;
    return Json(nullptr);
  });
  p.table->add("test_frame_report", CommandKind::Sync, [&](Call&) -> Reply {
    std::lock_guard l(mu);
    for (const auto& r : reports) {
      if (r.is_object() && r.contains("handler")) return r;
    }
    return Json(nullptr);
  });

  int code = p.run("/boundary-test.html", "boundary", 150);
  ASSERT_EQ(code, 0) << "the page did not report in time";
  const Json& out = p.results;
  ASSERT_FALSE(out.contains("crashed")) << out;

  const std::string site = "http://127.0.0.1:" + std::to_string(remote.port());
  // Every way out reached the opener once, in order; the addresses outside
  // its scope never did.
  EXPECT_EQ(out["opened"], Json::array({site + "/remote.html?way=link", site + "/remote.html?way=script",
                                        site + "/remote.html?way=blank", site + "/remote.html?way=open",
                                        "mailto:desk@studio.test", "tel:+18685550100", site + "/remote.html?way=last"}));
  EXPECT_EQ(out["help"], "mailto:help@studio.test");
  // The interface stayed, in the same document.
  EXPECT_EQ(out["marker"], "interface");
  EXPECT_EQ(out["path"], "/boundary-test.html");

  // The frame loaded (frames may show remote pages) but reached nothing.
  EXPECT_EQ(out["frame"]["where"], "frame");
  EXPECT_EQ(out["frame"]["bridge"], "undefined");
  EXPECT_EQ(out["frame"]["handler"], "undefined");
  EXPECT_EQ(out["frame"]["posted"], "TypeError");
  EXPECT_EQ(out["frame"]["parentBridge"], "SecurityError");
  EXPECT_EQ(out["frame"]["parentDocument"], "SecurityError");
  EXPECT_EQ(out["frame"]["asset"], "refused");
  EXPECT_EQ(out["ownAsset"], "vault secret");
  EXPECT_EQ(marks.load(), 0);

  EXPECT_EQ(out["engineEvent"], "event engine-event is sent by the application only");
  EXPECT_EQ(out["prefEvent"], "sent");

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
  FakeNotificationServer() {
    thread_ = std::thread([this] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      GError* err = nullptr;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &err);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      static const GDBusInterfaceVTable vtable{&FakeNotificationServer::on_call, nullptr, nullptr, {}};
      if (bus != nullptr && node != nullptr) {
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeNotificationServer*>(self)->ready(); },
            nullptr, this, nullptr);
      } else {
        ready();
      }
      if (err != nullptr) g_error_free(err);
      g_main_loop_run(loop_);
      if (owner_ != 0) g_bus_unown_name(owner_);
      if (node != nullptr) g_dbus_node_info_unref(node);
      if (bus != nullptr) g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return ready_; });
  }
  ~FakeNotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard l(mu_);
    return shown_;
  }

 private:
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
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    std::string m = method;
    if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "fake", "tovel", "1", "1.2"));
    } else if (m == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard l(self->mu_);
        self->shown_.emplace_back(summary, body);
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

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

TEST(WebBoundaryWindow, NotificationBodiesAreTextToAMarkupServer) {
  FakeNotificationServer server;
  auto created = tovel::testing::make_test_application("web_boundary_window_test", "com.tovel.test.notify");
  ASSERT_TRUE(created) << created.error();
  desktop::Application& d = **created;
  ASSERT_TRUE(d.notify("Q&A <b>now</b>", R"(<a href="https://x.test/">open</a> & <i>more</i>)"));
  auto shown = server.shown();
  ASSERT_EQ(shown.size(), 1u);
  // The title is plain text to every server; the body shows as typed.
  EXPECT_EQ(shown[0].first, "Q&A <b>now</b>");
  EXPECT_EQ(shown[0].second, "&lt;a href=&quot;https://x.test/&quot;&gt;open&lt;/a&gt; &amp; &lt;i&gt;more&lt;/i&gt;");
}
