// The overlay in a real WebKitGTK session: the application's own overlay page
// reports ready, a chip window opened with the animation's request stays
// hidden until that page reports the end of its animation, and closing the
// window plays the animation backwards before it goes. A chip opened before
// the overlay is ready opens at once.
#include <gtest/gtest.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>

#include "chip_scheme.h"
#include "chips/genie.h"
#include "program_page.h"
#include "tovel/desktop/application.h"
#include "web_assets.h"
// Xlib last: its macros (None, Bool) clash with names above.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
// clang-format on

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// The page of the window chips are opened from.
constexpr const char* kSourcePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body style="margin:0">
<script>
(async () => {
  const T = window.__TOVEL__;
  const genie = { x: 40, y: 30, viewWidth: window.innerWidth,
                  colors: { bg: "#202020", bgRgb: [32, 32, 32], ink: "#eee", muted: "#999", line: "#444" },
                  values: { slices: 5, closeMs: 200 } };
  // Before the overlay exists: no animation.
  await T.invoke("chip_window_open", { chipId: "early", title: "Early", genie });
  await T.invoke("test_make_overlay");
  const t0 = Date.now();
  while (!(await T.invoke("test_overlay_ready"))) {
    if (Date.now() - t0 > 30000) throw new Error("the overlay page never reported ready");
    await new Promise((r) => setTimeout(r, 50));
  }
  await T.invoke("chip_window_open", { chipId: "late", title: "Late", genie });
  await T.invoke("test_report", { results: { ok: true } });
})().catch((e) => window.__TOVEL__.invoke("test_report", { results: { crashed: String(e) } }));
</script></body></html>)HTML";

// Finds a window by its GTK role; the test passes the label the application uses, so it relies on
// role and label being the same text. If several windows share a role the last one listed wins,
// and null means none has it. The list is the caller's to free but the windows in it are not, so
// only the list nodes are released.
GtkWindow* toplevel_with_role(const char* role) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* r = gtk_window_get_role(GTK_WINDOW(l->data));
    // A window with no role gives null here, which must not reach the std::string constructor.
    if (r != nullptr && std::string(r) == role) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// Filled in by the command handlers and the timer while the main loop runs, and read once it has
// ended. Each default is a value the final expectations reject, so a step that was never reached
// shows up as a failure.
struct Observed {
  bool early_visible_at_once = false;
  bool late_hidden_while_playing = false;
  bool late_revealed = false;
  bool overlay_hidden_after = false;
  bool closed = false;
  std::uint64_t plays_after_open = 0;
  int overlay_width = 0, overlay_height = 0;
  bool undecorated = false, never_focused = false, rgba = false, input_shape_empty = false, above = false;
};

}  // namespace

TEST(GenieWindow, OverlayAnimatesOpeningAndClosing) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/tovel-genie-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", dir.c_str(), 1);

  auto program = tovel::testing::ProgramPage::open("genie_window_test", {.page_report = false});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  desktop::Application& d = *p.desktop;
  App& app = *p.app;
  auto& table = p.table;
  ASSERT_TRUE(d.can_place_windows()) << "X11 expected under the test display";
  tovel::testing::serve_test_page(d, "/genie-source.html", kSourcePage);

  // A watchdog far beyond the test's limits: a revealed window means the
  // overlay page itself reported the end of its animation.
  register_chip_windows(d, app, chips::GenieTimings{std::chrono::minutes(10), std::chrono::milliseconds(80)});
  auto overlay = app.get<chips::GenieOverlay>();
  ASSERT_TRUE(overlay);

  Observed seen;
  Json results;
  // The reply does not wait for the posted work, which is why the page polls test_overlay_ready
  // afterwards. The early chip's visibility is sampled before create_genie_overlay in the same
  // posted task, so it reflects a state with no overlay.
  table->add("test_make_overlay", CommandKind::Async, [&](Call&) -> Reply {
    d.post([&d, &seen] {
      seen.early_visible_at_once = d.window_visible("pluginwin-early-chip");
      create_genie_overlay(d);
    });
    return Json(nullptr);
  });
  table->add("test_overlay_ready", CommandKind::Sync, [&](Call&) -> Reply { return Json(overlay->ready()); });
  table->add("test_report", CommandKind::Sync, [&](Call& c) -> Reply {
    // Without a readable argument the results stay null, and contains() on null is false. A good
    // report does not end the run; the timer does that once the close has played.
    if (auto r = c.arg<Json>("results")) results = *r;
    if (results.contains("crashed")) d.exit(4);
    return Json(nullptr);
  });
  p.connect();

  // Watches the windows from the main thread: the late chip hidden while
  // the overlay plays, then revealed; then a close, played backwards.
  struct Watch {
    // These pointers are borrowed from locals of the test, which outlive the main loop the timer
    // runs in.
    desktop::Application* d;
    chips::GenieOverlay* overlay;
    Observed* seen;
    Json* results;
    // 0 waits for the late chip to be revealed, 1 for the overlay to go idle, 2 for the closed
    // chip window to be gone. The else-if chain handles at most one phase per tick.
    int phase = 0;
  } watch{&d, overlay.get(), &seen, &results};
  // The plus sign turns the lambda into the plain function pointer GLib takes; it can capture
  // nothing, so all state arrives through the pointer argument.
  g_timeout_add(20, +[](gpointer p) -> gboolean {
    auto* w = static_cast<Watch*>(p);
    const std::string late = "pluginwin-late-chip";
    if (w->phase == 0 && w->d->has_window(late)) {
      // Both halves are needed: a hidden chip alone could mean that nothing has started, and a
      // visible overlay alone says nothing about the chip. One tick that sees both is enough, as
      // the flag is never cleared.
      if (!w->d->window_visible(late) && w->d->window_visible(chips::kGenieLabel)) w->seen->late_hidden_while_playing = true;
      if (w->d->window_visible(late)) {
        w->seen->late_revealed = true;
        // The count at the reveal is also the baseline for the close: 1 here means 2 is expected
        // in the last phase.
        w->seen->plays_after_open = w->overlay->counter();
        w->phase = 1;
      }
    } else if (w->phase == 1 && !w->d->window_visible(chips::kGenieLabel) && !w->overlay->pending()) {
      // The overlay is hidden but still exists, so its properties can be read now, before the
      // close below sets it playing again.
      w->seen->overlay_hidden_after = true;
      GtkWindow* o = toplevel_with_role(chips::kGenieLabel);
      if (o != nullptr) {
        gtk_window_get_size(o, &w->seen->overlay_width, &w->seen->overlay_height);
        w->seen->undecorated = !gtk_window_get_decorated(o);
        w->seen->never_focused = !gtk_window_get_accept_focus(o) && !gtk_window_get_focus_on_map(o);
        GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(o)));
        // A screen that offers no RGBA visual passes, since there is nothing the overlay could
        // have picked.
        w->seen->rgba = rgba == nullptr || gtk_widget_get_visual(GTK_WIDGET(o)) == rgba;
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(o));
        if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) {
          Display* x = GDK_WINDOW_XDISPLAY(gw);
          int count = -1, ordering = 0;
          // The returned pointer is null for an empty shape too, so the count has to decide.
          // Starting it at -1 keeps a call that never sets it from passing as empty.
          XRectangle* rects = XShapeGetRectangles(x, GDK_WINDOW_XID(gw), ShapeInput, &count, &ordering);
          if (rects != nullptr) XFree(rects);
          w->seen->input_shape_empty = count == 0;
          // GTK records "keep above" in the window's state property.
          Atom state = XInternAtom(x, "_NET_WM_STATE", False), above = XInternAtom(x, "_NET_WM_STATE_ABOVE", False);
          Atom type;
          int format;
          unsigned long n = 0, rest = 0;
          unsigned char* data = nullptr;
          // The length of 64 is in 32-bit units, so up to 64 atoms are read. Xlib hands back
          // 32-bit items as longs, which is why the data can be indexed as Atom. A window lacking
          // the property still gives Success, but with null data.
          if (XGetWindowProperty(x, GDK_WINDOW_XID(gw), state, 0, 64, False, XA_ATOM, &type, &format, &n, &rest,
                                 &data) == Success && data != nullptr) {
            for (unsigned long i = 0; i < n; ++i) {
              if (reinterpret_cast<Atom*>(data)[i] == above) w->seen->above = true;
            }
            XFree(data);
          }
        }
      }
      // The user closes the chip window.
      if (GtkWindow* chip = toplevel_with_role(late.c_str())) gtk_window_close(chip);
      // gtk_window_close only asks for the close, so the window may well be there on the next
      // tick; the last phase waits for it to go.
      w->phase = 2;
    } else if (w->phase == 2 && !w->d->has_window(late)) {
      // Exactly one more play than at the reveal, for example 1 and then 2. A window that went
      // without its animation would leave the count unchanged.
      w->seen->closed = w->overlay->counter() == w->seen->plays_after_open + 1;
      w->d->exit(0);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &watch);
  desktop::WindowSpec spec;
  spec.label = "main";
  spec.title = "source";
  spec.url = std::string(kAppScheme) + "://localhost/genie-source.html";
  int code = tovel::testing::run_test_window(d, spec, 90);
  // Checked before the exit code so that an error thrown in the page is shown with its own text,
  // not as a bare code 4.
  ASSERT_FALSE(results.contains("crashed")) << results;
  ASSERT_EQ(code, 0) << "the animation did not run to its end in time (phase " << watch.phase << ")";
  EXPECT_TRUE(seen.early_visible_at_once) << "before the overlay, a chip window opens at once";
  EXPECT_TRUE(seen.late_hidden_while_playing);
  EXPECT_TRUE(seen.late_revealed);
  EXPECT_EQ(seen.plays_after_open, 1u) << "only the chip opened after ready animates";
  EXPECT_TRUE(seen.overlay_hidden_after);
  EXPECT_GT(seen.overlay_width, 120) << "the overlay was sized over the chip window";
  EXPECT_GT(seen.overlay_height, 120);
  EXPECT_TRUE(seen.undecorated);
  EXPECT_TRUE(seen.never_focused);
  EXPECT_TRUE(seen.rgba);
  EXPECT_TRUE(seen.input_shape_empty) << "clicks pass through the overlay";
  EXPECT_TRUE(seen.above);
  EXPECT_TRUE(seen.closed) << "the close played the animation backwards, then the window went";
  fs::remove_all(dir);
}
