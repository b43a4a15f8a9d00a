// A chip opened in its own window from the real shell, signed in against a
// loopback cloud: a chip opened with nothing pressed opens plainly; a chip
// whose tile the pointer presses (through XTest, as a person would) opens
// behind the overlay's animation, which starts on screen at the centre of
// that tile and carries the shell's width and colours.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "chip_scheme.h"
#include "chips/genie.h"
#include "cloud/sign_in.h"
#include "fake_cloud.h"
#include "program_page.h"
#include "shell/shell_services.h"
#include "ui_chip.h"
#include "web_assets.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

using namespace tovel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPressed = "pluginwin-sketchbook-chip";
constexpr const char* kPlain = "pluginwin-moodboard-chip";

// Before the shell's own scripts: chips open in their own window.
constexpr const char* kPrefs = R"HTML(<script>localStorage.setItem("tovel.chips.openIn", "window");</script>)HTML";

// Drives the real shell from inside its page. Clicks made from script carry
// no pointer press, so only the one XTest press counts as pressed.
constexpr const char* kDriver = R"HTML(<script type="module">
const T = window.__TOVEL__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, probe, limit = 60000) => {
  const t0 = Date.now();
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() - t0 > limit) throw new Error("waited in vain for " + what + "; the page shows: " + document.body.innerText.slice(0, 300));
    await sleep(25);
  }
};
const out = {};
try {
  await T.invoke("test_make_overlay");
  await until("the overlay page", () => T.invoke("test_genie", { label: "" }).then((s) => s.ready && s.mainAt?.[0] === 120));

  const rail = (name) => [...document.querySelectorAll(".os-rail button")].find((b) => b.textContent.trim() === name);
  (await until("the rail", () => rail("chips"))).click();
  await until("the tiles", () => document.querySelector('[data-tile="moodboard"]') && document.querySelector('[data-tile="sketchbook"]'));

  // Opened by the shell's own event, with nothing pressed: a plain window.
  window.dispatchEvent(new CustomEvent("tovel:open-chip", { detail: "Moodboard" }));
  out.plain = await until("the plain window", () => T.invoke("test_genie", { label: "pluginwin-moodboard-chip" }).then((s) => s.exists && s));
  // It stands over the main window; it goes before the press.
  await T.invoke("test_close", { label: "pluginwin-moodboard-chip" });

  // Opening reorders the tiles by recent use: the tile is measured once it
  // has stood still for a few frames.
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const box = (el) => JSON.stringify(el?.getBoundingClientRect());
  let tile = null;
  for (let still = 0, last = ""; still < 3; ) {
    await frame();
    tile = document.querySelector('[data-tile="sketchbook"]');
    const now = box(tile);
    still = tile && now === last ? still + 1 : 0;
    last = now;
  }
  const r = tile.getBoundingClientRect();
  // Off the tile's centre: the animation starts from the centre of the
  // tile's icon, not from where the pointer landed.
  const icon = tile.querySelector("svg, img");
  if (!icon) throw new Error("the tile shows no icon");
  const ir = icon.getBoundingClientRect();
  // On the side of the tile away from its icon, so the two points differ
  // wherever the tile draws the icon.
  const iconLeft = ir.left + ir.width / 2 < r.left + r.width / 2;
  const press = { x: r.left + r.width * (iconLeft ? 0.8 : 0.2), y: r.top + r.height * 0.25, viewWidth: window.innerWidth };
  const style = getComputedStyle(document.documentElement);
  const c = document.createElement("canvas").getContext("2d");
  c.fillStyle = style.getPropertyValue("--bg").trim() || "#ffffff";
  c.fillRect(0, 0, 1, 1);
  out.page = {
    centre: { x: ir.left + ir.width / 2, y: ir.top + ir.height / 2 },
    press,
    viewWidth: window.innerWidth,
    colors: Object.fromEntries(["bg", "ink", "muted", "line"].map((k) => [k, style.getPropertyValue("--" + k).trim()])),
    bgRgb: [...c.getImageData(0, 0, 1, 1).data.slice(0, 3)],
  };
  await T.invoke("test_press", press);
  // Hidden while the overlay plays, then shown when the overlay page
  // reports the end of its animation (the watchdog is far off).
  out.pressed = await until("the animated window", async () => {
    const s = await T.invoke("test_genie", { label: "pluginwin-sketchbook-chip" });
    if (s.exists && !s.visible && s.overlayVisible) out.playing ??= s;
    return s.exists && s.visible && !s.pending && s;
  });
  await T.invoke("test_report", { results: out });
} catch (e) {
  await T.invoke("test_report", { results: { crashed: String(e && e.stack ? e.stack : e) } });
}
</script>)HTML";

std::string chip_ui(const std::string& text) {
  return "export default { Detail: () => " + Json(text).dump() + " };\n";
}

Json tile_manifest(const std::string& label) {
  return {{"label", label}, {"surfaces", {{"tile", {{"label", label}, {"icon", "grid"}, {"subtitle", "Pages"}}}}}};
}

struct Press {
  int x = 0, y = 0, step = 0;
};

// Pointer onto the point, a moment's rest, press, release.
gboolean press_step(gpointer p) {
  auto* s = static_cast<Press*>(p);
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  if (s->step == 0) XTestFakeMotionEvent(x, -1, s->x, s->y, CurrentTime);
  if (s->step == 2) XTestFakeButtonEvent(x, 1, True, CurrentTime);
  if (s->step == 3) XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  if (++s->step <= 3) return G_SOURCE_CONTINUE;
  delete s;
  return G_SOURCE_REMOVE;
}

Json origin_json(const chips::ChipWindowOrigin& o) {
  return {{"x", o.x},
          {"y", o.y},
          {"viewWidth", o.view_width},
          {"source", o.source_label},
          {"colors",
           {{"bg", o.colors.bg}, {"bgRgb", o.colors.bg_rgb}, {"ink", o.colors.ink}, {"muted", o.colors.muted}, {"line", o.colors.line}}},
          {"values", o.values}};
}

}  // namespace

TEST(ChipWindowGenie, APressedTileAnimatesTheWindowFromItsCentreAndNoPressOpensPlainly) {
  char tmpl[] = "/tmp/tovel-chip-genie-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
  testing_support::write_ui_chip(dir / "data", "sketchbook", Json::array(), tile_manifest("Sketchbook"),
                                 chip_ui("sketchbook pages"));
  testing_support::write_ui_chip(dir / "data", "moodboard", Json::array(), tile_manifest("Moodboard"),
                                 chip_ui("moodboard pages"));

  testing_support::FakeCloud cloud;
  cloud.add_member_company(false);

  auto program = tovel::testing::ProgramPage::open(
      "chip_window_genie_test", {.app_id = "com.tovel.test.genie", .shell_host = true, .page_report = false});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  desktop::Application& d = *p.desktop;
  ASSERT_TRUE(d.can_place_windows()) << "X11 expected under the test display";
  p.state->core->settings.value.cloudUrl = cloud.url();
  p.state->core->settings.value.cloudPublishableKey = testing_support::FakeCloud::kKey;
  auto signed_in = verify_sign_in_code(*p.app, cloud.email, testing_support::FakeCloud::kSignInCode);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  // Both chips are in the engine's active set, as a catalogue sync leaves it.
  auto set = active_module_set_from_json(
      Json{{"modules", Json::array({{{"id", "sketchbook"}}, {{"id", "moodboard"}}})}, {"source", "local"}});
  ASSERT_TRUE(set) << set.error();
  ASSERT_TRUE(replace_active_modules(*p.app, *set));

  register_chip_scheme(d, *p.app);
  // A watchdog far beyond the test's limit: a shown window means the overlay
  // page itself reported the end of its animation.
  register_chip_windows(d, *p.app, chips::GenieTimings{std::chrono::minutes(10), std::chrono::milliseconds(80)});
  auto overlay = p.app->get<chips::GenieOverlay>();
  ASSERT_TRUE(overlay);

  auto index = tovel_web_assets().get("/index.html");
  ASSERT_TRUE(index);
  std::string page(index->begin(), index->end());
  const auto head = page.find("<head>");
  ASSERT_NE(head, std::string::npos);
  page.insert(head + 6, kPrefs);
  const auto body_end = page.rfind("</body>");
  ASSERT_NE(body_end, std::string::npos);
  page.insert(body_end, kDriver);
  p.serve("/genie-test.html", page);

  Json results;
  p.table->add("test_make_overlay", CommandKind::Sync, [&d](Call&) -> Reply {
    // Away from the screen's corner, so window and screen points differ.
    (void)d.move_window("main", {120, 90});
    create_genie_overlay(d);
    return Json(nullptr);
  });
  p.table->add("test_genie", CommandKind::Sync, [&d, overlay](Call& c) -> Reply {
    auto label = c.arg<std::string>("label");
    if (!label) return std::unexpected(label.error());
    Json s = {{"ready", overlay->ready()},
              {"exists", d.has_window(*label)},
              {"visible", d.window_visible(*label)},
              {"overlayVisible", d.window_visible(chips::kGenieLabel)},
              {"pending", overlay->pending().has_value()},
              {"plays", overlay->counter()},
              {"origin", nullptr},
              {"play", overlay->last_play().value_or(Json(nullptr))}};
    if (auto o = overlay->origin(*label)) s["origin"] = origin_json(*o);
    // Where the overlay stood for its last play, on screen.
    if (auto at = d.outer_position(chips::kGenieLabel)) s["overlayAt"] = {at->x, at->y};
    if (auto at = d.inner_position("main")) s["mainAt"] = {at->x, at->y};
    if (auto w = d.inner_size("main")) s["mainWidth"] = w->width;
    if (auto sz = d.outer_size(*label)) s["size"] = {sz->width, sz->height};
    return s;
  });
  p.table->add("test_close", CommandKind::Sync, [&d](Call& c) -> Reply {
    auto label = c.arg<std::string>("label");
    if (!label) return std::unexpected(label.error());
    d.destroy_window(*label);
    return Json(nullptr);
  });
  p.table->add("test_press", CommandKind::Sync, [&d](Call& c) -> Reply {
    auto x = c.arg<Json>("x");
    auto y = c.arg<Json>("y");
    auto view = c.arg<Json>("viewWidth");
    if (!x || !y || !view || !x->is_number() || !y->is_number() || !view->is_number()) {
      return reject_text("test_press needs x, y and viewWidth");
    }
    auto at = d.inner_position("main");
    auto size = d.inner_size("main");
    if (!at || !size) return reject_text("the main window has no geometry");
    const double k = static_cast<double>(size->width) / view->get<double>();
    auto* s = new Press{static_cast<int>(at->x + std::lround(x->get<double>() * k)),
                        static_cast<int>(at->y + std::lround(y->get<double>() * k))};
    g_timeout_add(40, press_step, s);
    return Json(nullptr);
  });
  p.table->add("test_report", CommandKind::Sync, [&d, &results](Call& c) -> Reply {
    if (auto r = c.arg<Json>("results")) results = *r;
    d.exit(0);
    return Json(nullptr);
  });

  int code = p.run("/genie-test.html", "genie", 150);
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(results.contains("crashed")) << results["crashed"].get<std::string>();

  // No press: shown at once, no play, nothing recorded to animate from.
  const Json& plain = results["plain"];
  EXPECT_TRUE(plain["visible"].get<bool>()) << plain;
  EXPECT_EQ(plain["plays"], 0) << plain;
  EXPECT_TRUE(plain["origin"].is_null()) << plain;
  EXPECT_TRUE(plain["play"].is_null()) << plain;

  // The press: the request reached the back end as the page measured it.
  const Json& shell = results["page"];
  const Json& seen = results["pressed"];
  const Json& o = seen["origin"];
  ASSERT_TRUE(o.is_object()) << seen;
  EXPECT_NEAR(o["x"].get<double>(), shell["centre"]["x"].get<double>(), 0.5) << results;
  EXPECT_NEAR(o["y"].get<double>(), shell["centre"]["y"].get<double>(), 0.5) << results;
  EXPECT_GT(std::abs(o["x"].get<double>() - shell["press"]["x"].get<double>()), 5) << "from the control's centre";
  EXPECT_EQ(o["viewWidth"], shell["viewWidth"]);
  EXPECT_EQ(o["source"], "main");
  for (const char* k : {"bg", "ink", "muted", "line"}) {
    EXPECT_FALSE(shell["colors"][k].get<std::string>().empty()) << "the theme sets --" << k;
    EXPECT_EQ(o["colors"][k], shell["colors"][k]) << k;
  }
  EXPECT_EQ(o["colors"]["bgRgb"], shell["bgRgb"]);
  EXPECT_EQ(o["values"]["slices"], 37);
  EXPECT_EQ(o["values"]["closeMs"], 370);
  EXPECT_EQ(o["values"]["spring"], (Json{{"stiffness", 170}, {"damping", 22}, {"mass", 1}}));

  // One opening play, and its picture starts on screen where the tile's
  // centre is: the overlay's place plus the play's source point.
  EXPECT_EQ(seen["plays"], 1);
  ASSERT_TRUE(results.contains("playing")) << "the window was never seen hidden behind the playing overlay";
  const Json& playing = results["playing"];
  const Json& play = seen["play"];
  ASSERT_TRUE(play.is_object()) << seen;
  EXPECT_EQ(play["id"], 1);
  EXPECT_EQ(play["closing"], false);
  EXPECT_EQ(play["title"], "Sketchbook");
  const double k = seen["mainWidth"].get<double>() / shell["viewWidth"].get<double>();
  const double want_x = seen["mainAt"][0].get<double>() + shell["centre"]["x"].get<double>() * k;
  const double want_y = seen["mainAt"][1].get<double>() + shell["centre"]["y"].get<double>() * k;
  EXPECT_NEAR(playing["overlayAt"][0].get<double>() + play["source"]["x"].get<double>(), want_x, 1.0) << seen;
  EXPECT_NEAR(playing["overlayAt"][1].get<double>() + play["source"]["y"].get<double>(), want_y, 1.0) << seen;
  EXPECT_EQ(play["target"]["width"], seen["size"][0]) << seen;
  EXPECT_EQ(play["target"]["height"], seen["size"][1]) << seen;
  EXPECT_EQ(play["colors"]["bg"], shell["colors"]["bg"]);
  EXPECT_EQ(playing["play"], play) << "one play from the press to the reveal";

  unsetenv("TOVEL_DATA_DIR");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
