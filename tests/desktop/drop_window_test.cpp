// A real drag and drop under Xvfb: a second window offers two files and a
// web link as a URI list, the pointer (driven through XTest) carries them
// onto the webview, and the page hears one drop event with the two local
// paths (the web link left out).
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "chip_scheme.h"
#include "http_server.h"
#include "program_page.h"
#include "substance/allowed_folders.h"
#include "tovel/desktop/application.h"
#include "web_assets.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

using namespace tovel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>drop</title>
<style>html, body { margin: 0; width: 100%; height: 100%; }</style></head><body>
<script>
(async () => {
  const T = window.__TOVEL__;
  await T.listen("tovel://drag-drop", (e) => {
    T.invoke("test_report", { results: { drop: e.payload, page: location.pathname } });
  });
  await T.invoke("test_ready");
})().catch((e) => window.__TOVEL__.invoke("test_report", { results: { crashed: String(e) } }));
</script></body></html>)HTML";

struct Drag {
  std::vector<std::string> uris;  // what the source offers
  GtkWidget* source = nullptr;
  desktop::Application* app = nullptr;
  int step = 0;
  int from_x = 0, from_y = 0, to_x = 0, to_y = 0;
};

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
  std::vector<gchar*> uris;
  for (auto& u : static_cast<Drag*>(p)->uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

// One pointer step every 40 ms: onto the source, press, move across in
// small steps (past the drag threshold), release over the webview.
gboolean drive(gpointer p) {
  auto* d = static_cast<Drag*>(p);
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const int moves = 25;
  if (d->step == 0) {
    XTestFakeMotionEvent(x, -1, d->from_x, d->from_y, CurrentTime);
  } else if (d->step == 3) {
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
  } else if (d->step > 3 && d->step <= 3 + moves) {
    int i = d->step - 3;
    XTestFakeMotionEvent(x, -1, d->from_x + (d->to_x - d->from_x) * i / moves, d->from_y + (d->to_y - d->from_y) * i / moves,
                         CurrentTime);
  } else if (d->step == 3 + moves + 8) {
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
  }
  XFlush(x);
  d->step++;
  return d->step > 3 + moves + 10 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// A source window beside the main one, and the pointer driven from it onto
// the webview once the page is ready.
void start_drag(Drag& drag) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 160, 120);
  gtk_window_move(GTK_WINDOW(win), 1200, 300);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), &drag);
  gtk_widget_show_all(win);
  drag.source = win;
  drag.from_x = 1200 + 80;
  drag.from_y = 300 + 60;
  drag.to_x = 400;
  drag.to_y = 300;
  g_timeout_add(1500, +[](gpointer p) -> gboolean {
    g_timeout_add(40, drive, p);
    return G_SOURCE_REMOVE;
  }, &drag);
}

}  // namespace

TEST(WindowDrop, FilesDroppedOnTheWebviewReachThePageAsTheirPaths) {
  char tmpl[] = "/tmp/tovel-drop-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);

  auto program = tovel::testing::ProgramPage::open("drop_test", {.page_report = false});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  desktop::Application& d = *p.desktop;
  auto& table = p.table;
  tovel::testing::serve_test_page(d, "/drop-test.html", kPage);


  Drag drag;
  drag.app = &d;
  drag.uris = {"file:///tmp/drop%20test/shot%2001.exr", "https://example.com/x.png", "file:///tmp/scene.blend"};
  table->add("test_ready", CommandKind::Sync, [&drag](Call&) -> Reply {
    start_drag(drag);
    return Json(nullptr);
  });
  Json results;
  tovel::testing::add_page_report(*table, d, results);
  p.connect();

  desktop::WindowSpec spec;
  spec.label = "main";
  spec.title = "drop";
  spec.width = 800;
  spec.height = 600;
  spec.url = std::string(kAppScheme) + "://localhost/drop-test.html";
  int code = tovel::testing::run_test_window(d, spec, 60);
  ASSERT_EQ(code, 0) << "no drop reached the page";
  ASSERT_FALSE(results.contains("crashed")) << results;
  EXPECT_EQ(results["drop"]["type"], "drop");
  EXPECT_EQ(results["drop"]["paths"], Json::array({"/tmp/drop test/shot 01.exr", "/tmp/scene.blend"}));
  EXPECT_TRUE(results["drop"]["position"].contains("x"));
  EXPECT_EQ(results["page"], "/drop-test.html");
  fs::remove_all(dir);
}

namespace {

// Says where it is once the drag is surely over (a page that hears a drop
// of links hears nothing from the program).
constexpr const char* kLinkPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>drop</title>
<style>html, body { margin: 0; width: 100%; height: 100%; }</style></head><body>
<script>
(async () => {
  const T = window.__TOVEL__;
  window.__marker = "interface";
  let drops = 0;
  await T.listen("tovel://drag-drop", () => { drops++; });
  await T.invoke("test_ready");
  setTimeout(() => T.invoke("test_report", { results: { page: location.pathname, marker: window.__marker, drops } }), 7000);
})().catch((e) => window.__TOVEL__.invoke("test_report", { results: { crashed: String(e) } }));
</script></body></html>)HTML";

struct LinkDrop {
  int code = 3;
  Json results;
  int marks = 0;
  std::vector<std::string> opened;
};

// Drags `uris` onto the page of a window whose program serves `vault` as
// vault files, and answers what the page and the opener saw.
LinkDrop drop_links(std::vector<std::string> uris, const fs::path& vault) {
  LinkDrop out;
  auto program = tovel::testing::ProgramPage::open("drop_test");
  if (!program) {
    ADD_FAILURE() << program.error();
    return out;
  }
  auto& p = **program;
  desktop::Application& d = *p.desktop;
  tovel::testing::serve_test_page(d, "/drop-link-test.html", kLinkPage);
  register_chip_scheme(d, *p.app);
  p.app->get<vault::FolderAllowList>()->allow_recursive(vault);
  d.set_url_opener([&out](const std::string& url) {
    out.opened.push_back(url);
    return true;
  });
  p.table->add("test_mark", CommandKind::Sync, [&out](Call&) -> Reply {
    ++out.marks;
    return Json(nullptr);
  });
  Drag drag;
  drag.app = &d;
  drag.uris = std::move(uris);
  p.table->add("test_ready", CommandKind::Sync, [&drag](Call&) -> Reply {
    start_drag(drag);
    return Json(nullptr);
  });
  desktop::WindowSpec spec = tovel::testing::ProgramPage::window("main", "/drop-link-test.html", "drop");
  spec.width = 800;
  spec.height = 600;
  p.connect();
  out.code = tovel::testing::run_test_window(d, spec, 60);
  out.results = p.results;
  if (drag.source != nullptr) gtk_widget_destroy(drag.source);
  return out;
}

}  // namespace

// A dropped vault drawing or web address: the page stays, the drawing's
// script reaches nothing and the address opens nowhere.
TEST(WindowDrop, ALinkDroppedOnTheWebviewIsNeverOpened) {
  char tmpl[] = "/tmp/tovel-drop-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  fs::create_directories(dir / "vault");
  // A vault drawing whose script would use the bridge of any window it
  // became the document of.
  std::ofstream(dir / "vault" / "drawing.svg") << R"(<svg xmlns="http://www.w3.org/2000/svg"><script>
window.__TOVEL__.invoke("test_mark");
</script></svg>)";
  gchar* svg = g_filename_to_uri((dir / "vault" / "drawing.svg").c_str(), nullptr, nullptr);
  const std::string drawing = std::string("tovel-plugin://asset") + (svg + 7);
  g_free(svg);
  tovel::testing_support::TestHttpServer site([](const tovel::testing_support::TestRequest&) {
    return tovel::testing_support::TestHttpServer::reply(200, "<p>dropped</p>", "text/html");
  });
  const std::string page = "http://127.0.0.1:" + std::to_string(site.port()) + "/dropped.html";
  for (const std::string& link : {drawing, page}) {
    SCOPED_TRACE(link);
    LinkDrop seen = drop_links({link}, dir / "vault");
    ASSERT_EQ(seen.code, 0) << "the page did not report: the drop replaced it";
    ASSERT_FALSE(seen.results.contains("crashed")) << seen.results;
    EXPECT_EQ(seen.results["page"], "/drop-link-test.html");
    EXPECT_EQ(seen.results["marker"], "interface");
    EXPECT_EQ(seen.results["drops"], 0);
    EXPECT_EQ(seen.marks, 0);
    EXPECT_TRUE(seen.opened.empty()) << Json(seen.opened);
  }
  unsetenv("TOVEL_DATA_DIR");
  fs::remove_all(dir);
}
