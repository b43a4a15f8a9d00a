// Chip windows behind the overlay's animation, against a toolkit that keeps
// windows as records and runs posted jobs and timers when the test says.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "chips/genie.h"
#include "chips/windows.h"

using tovel::Json;
namespace chips = tovel::chips;
using chips::Point;

namespace {

// What the tests can see of a window. `focused` is set and never cleared, so it says that the
// window was given the focus at some time. `background` stays empty for the default colour, and
// `veto` returns true to hold a close.
struct FakeWindow {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  Point inner{0, 0};
  std::int64_t inner_width = 0;
  Point pos{0, 0};
  Point size{0, 0};
  double scale = 1;
  std::optional<std::array<std::uint8_t, 3>> background;
  std::function<bool()> veto;
};

// Nothing happens by itself here: posted jobs wait for run_jobs() and timers for fire(). A test
// can therefore look at the state between a report and its effect, without real time or threads.
class FakeToolkit final : public chips::ChipWindowToolkit {
 public:
  std::map<std::string, FakeWindow> windows;
  std::vector<std::pair<std::string, Json>> events;  // "label event", payload
  std::vector<std::string> destroyed;
  std::deque<std::function<void()>> jobs;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;

  // The pointer stays good while other windows come and go, as map entries do not move. It ends
  // with the erasing of its own label. The getters below turn a null into an empty optional, the
  // answer for a window that is gone.
  FakeWindow* find(const std::string& l) {
    auto it = windows.find(l);
    return it == windows.end() ? nullptr : &it->second;
  }
  bool exists(const std::string& l) override { return find(l) != nullptr; }
  std::optional<bool> visible(const std::string& l) override {
    if (auto* w = find(l)) return w->visible;
    return std::nullopt;
  }
  std::optional<bool> minimized(const std::string& l) override {
    if (auto* w = find(l)) return w->minimized;
    return std::nullopt;
  }
  std::optional<Point> inner_position(const std::string& l) override {
    if (auto* w = find(l)) return w->inner;
    return std::nullopt;
  }
  std::optional<std::int64_t> inner_width(const std::string& l) override {
    if (auto* w = find(l)) return w->inner_width;
    return std::nullopt;
  }
  std::optional<Point> outer_position(const std::string& l) override {
    if (auto* w = find(l)) return w->pos;
    return std::nullopt;
  }
  std::optional<Point> outer_size(const std::string& l) override {
    if (auto* w = find(l)) return w->size;
    return std::nullopt;
  }
  std::optional<double> scale_factor(const std::string& l) override {
    if (auto* w = find(l)) return w->scale;
    return std::nullopt;
  }
  bool move(const std::string& l, Point at) override {
    auto* w = find(l);
    if (w) w->pos = at;
    return w != nullptr;
  }
  bool resize(const std::string& l, Point s) override {
    auto* w = find(l);
    if (w) w->size = s;
    return w != nullptr;
  }
  void show(const std::string& l) override {
    if (auto* w = find(l)) w->visible = true;
  }
  void show_and_focus(const std::string& l) override {
    if (auto* w = find(l)) w->visible = w->focused = true;
  }
  void hide(const std::string& l) override {
    if (auto* w = find(l)) w->visible = false;
  }
  // Notes the label even if no such window exists. close() does not write here, so the list holds
  // just what the code under test destroyed.
  void destroy(const std::string& l) override {
    destroyed.push_back(l);
    windows.erase(l);
  }
  // Events to a missing window are refused and not recorded, so every entry was sent while its
  // window existed.
  bool emit_to(const std::string& l, const std::string& e, const Json& p) override {
    if (!exists(l)) return false;
    events.emplace_back(l + " " + e, p);
    return true;
  }
  void post(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  void post_after(std::chrono::milliseconds d, std::function<void()> job) override {
    timers.emplace_back(d, std::move(job));
  }
  // Each new window lands at (400, 300), whatever was asked, and the geometry numbers in the tests
  // are built on that. A window of the same label is replaced, along with its veto.
  std::expected<void, std::string> create(const chips::PluginWindowRequest& r, bool hidden,
                                          std::optional<std::array<std::uint8_t, 3>> bg) override {
    FakeWindow w;
    w.visible = !hidden;
    w.pos = {400, 300};
    w.size = {static_cast<std::int64_t>(r.width), static_cast<std::int64_t>(r.height)};
    w.background = bg;
    windows[r.label] = w;
    return {};
  }
  void bring_forward(const std::string& l) override {
    if (auto* w = find(l)) w->minimized = false, w->visible = w->focused = true;
  }
  void on_close_requested(const std::string& l, std::function<bool()> veto) override {
    if (auto* w = find(l)) w->veto = std::move(veto);
  }

  // The user closes the window: the veto may hold it.
  void close(const std::string& l) {
    // The veto runs first and may itself hide the window or start an animation. Only when there is
    // none, or it returns false, does the window go.
    auto* w = find(l);
    if (w && w->veto && w->veto()) return;
    windows.erase(l);
  }
  void run_jobs() {
    while (!jobs.empty()) {
      // Taken off the queue before it runs, so a job may post others; the loop goes on until those
      // have run too.
      auto j = std::move(jobs.front());
      jobs.pop_front();
      j();
    }
  }
  // Runs (and removes) the timers of one delay, in the order they were set.
  void fire(std::chrono::milliseconds d) {
    // The due jobs are collected first and run afterwards, because a job may set new timers and so
    // change the vector being walked. A new timer of the same delay waits for the next fire().
    std::vector<std::function<void()>> due;
    std::erase_if(timers, [&](auto& t) {
      if (t.first != d) return false;
      due.push_back(std::move(t.second));
      return true;
    });
    for (auto& j : due) j();
  }
  std::vector<Json> plays() const {
    std::vector<Json> out;
    for (const auto& [k, p] : events) {
      if (k == "tovel-genie genie-play") out.push_back(p);
    }
    return out;
  }
};

using namespace std::chrono_literals;

// The array form of the colours, in the order bg, bgRgb, ink, muted, line.
const Json kColors = {"#101010", {16, 16, 16}, "#eee", "#999", "#333"};

// Without `genie` the request has no source, and the window opens as an ordinary one. With it, the
// source is the window "main", and `values` is handed through to the page as it stands.
chips::PluginWindowRequest chip_request(const std::string& chip, bool genie = true) {
  chips::PluginWindowRequest r;
  r.label = "pluginwin-" + chip + "-chip";
  r.title = "Chip " + chip;
  r.width = 800;
  r.height = 600;
  if (genie) {
    auto g = chips::genie_request_from_json({{"x", 50}, {"y", 50}, {"viewWidth", 500}, {"colors", kColors},
                                             {"values", {{"slices", 9}}}});
    EXPECT_TRUE(g) << g.error();
    r.source = chips::PluginWindowRequest::Source{"main", *g};
  }
  return r;
}

class Genie : public ::testing::Test {
 protected:
  // Run again in the middle of a test, this puts "main" and the overlay window back to their first
  // state, but leaves the chip windows and the GenieOverlay object, with its counter, as they are.
  void SetUp() override {
    // The main window's page at (0, 0) on screen, 1000 physical pixels wide
    // showing 500 CSS pixels: (50, 50) in the page is (100, 100) on screen.
    FakeWindow main;
    main.visible = true;
    main.inner_width = 1000;
    main.size = {1000, 800};
    tk.windows["main"] = main;
    FakeWindow genie;
    // A scale other than 1, so that physical and logical pixels differ in the payload and a mix-up
    // of the two shows.
    genie.scale = 2;
    tk.windows["tovel-genie"] = genie;
  }
  void open(const std::string& chip, bool genie = true) { chips::build_plugin_window(tk, &overlay, chip_request(chip, genie)); }
  FakeToolkit tk;
  // Declared after tk, which it is built on, so it is also destroyed before it.
  chips::GenieOverlay overlay{tk};
};

}  // namespace

TEST(GenieRequests, ObjectOrArrayAndFaultsNamed) {
  // Array order is x, y, viewWidth, colors, values. A null in the last place is a value that is
  // present, unlike the missing `values` below, which is a fault.
  auto as_array = chips::genie_request_from_json(Json::array({1, 2.5, 0, kColors, nullptr}));
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(as_array->y, 2.5);
  EXPECT_EQ(as_array->colors.bg_rgb, (std::array<std::uint8_t, 3>{16, 16, 16}));
  EXPECT_EQ(as_array->colors.line, "#333");
  const Json good = {{"x", 1}, {"y", 2}, {"viewWidth", 3}, {"colors", kColors}, {"values", nullptr}, {"extra", 1}};
  ASSERT_TRUE(chips::genie_request_from_json(good));
  // A copy of the good request with one field replaced, so each fault has a single cause. `good`
  // itself also shows that an unknown key is ignored.
  auto with = [&](const char* key, Json v) {
    Json g = good;
    g[key] = std::move(v);
    return g;
  };
  Json no_values = good;
  no_values.erase("values");
  const std::pair<Json, std::string> bad[] = {
      {no_values, "missing field `values`"},
      {with("x", "1"), "field `x`: invalid type: string \"1\", expected f64"},
      {with("colors", {{"bg", "#fff"}}), "field `colors`: missing field `bgRgb`"},
      {with("colors", {"#fff", {1, 2}, "a", "b", "c"}), "field `colors.bgRgb`: invalid length 2, expected an array of length 3"},
      {with("colors", {"#fff", {1, 2, 256}, "a", "b", "c"}), "field `colors.bgRgb`: invalid value: integer `256`, expected u8"},
      {with("colors", {"#fff", {1, 2, 3}, "a", 5, "c"}), "field `colors.muted`: invalid type: integer `5`, expected a string"},
      {Json::array({1, 2}), "invalid length 2, expected struct GenieRequest with 5 elements"},
  };
  for (const auto& [v, want] : bad) {
    auto r = chips::genie_request_from_json(v);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error(), want) << v;
  }
}

TEST_F(Genie, BeforeReadyChipWindowsOpenAtOnce) {
  open("a");
  EXPECT_TRUE(tk.windows["pluginwin-a-chip"].visible);
  EXPECT_TRUE(tk.windows["pluginwin-a-chip"].focused);
  // The colour is taken from bgRgb even though no animation plays.
  EXPECT_EQ(tk.windows["pluginwin-a-chip"].background, (std::array<std::uint8_t, 3>{16, 16, 16}));
  // Before set_ready() no animation is even counted, so the first one after it gets the id 1.
  EXPECT_EQ(overlay.counter(), 0u);
  EXPECT_FALSE(tk.windows["tovel-genie"].visible);
  EXPECT_TRUE(tk.events.empty());
  // Without the animation's request a window opens visible with the default background.
  open("b", false);
  EXPECT_TRUE(tk.windows["pluginwin-b-chip"].visible);
  EXPECT_FALSE(tk.windows["pluginwin-b-chip"].background);
}

TEST_F(Genie, OpeningPlaysThenRevealsOnFinishedOrWatchdog) {
  overlay.set_ready();
  open("a");
  // Overlay over the point (100, 100) and the window at (400, 300) sized
  // 800 x 600, with 60 pixels to spare; the payload in its logical pixels.
  EXPECT_EQ(tk.windows["tovel-genie"].pos.x, 40);
  EXPECT_EQ(tk.windows["tovel-genie"].pos.y, 40);
  // The right edge is 400 + 800 + 60 = 1260 and the left one 100 - 60 = 40, which makes 1220.
  // Downwards it is 300 + 600 + 60 = 960, less 40, so 920.
  EXPECT_EQ(tk.windows["tovel-genie"].size.x, 1220);
  EXPECT_EQ(tk.windows["tovel-genie"].size.y, 920);
  EXPECT_TRUE(tk.windows["tovel-genie"].visible);
  ASSERT_EQ(tk.plays().size(), 1u);
  // Positions are taken from the overlay's corner and divided by its scale of 2: the source is
  // (100 - 40) / 2 = 30, the target (400 - 40) / 2 = 180 and (300 - 40) / 2 = 130, its size 400 x
  // 300. The text is compared as dumped, so the order of the keys counts too.
  EXPECT_EQ(tk.plays()[0].dump(),
            R"({"id":1,"closing":false,"title":"Chip a","source":{"x":30.0,"y":30.0},)"
            R"("target":{"x":180.0,"y":130.0,"width":400.0,"height":300.0},)"
            R"("colors":{"bg":"#101010","ink":"#eee","muted":"#999","line":"#333"},"values":{"slices":9}})");
  EXPECT_FALSE(tk.windows["pluginwin-a-chip"].visible) << "hidden while the page animates";

  overlay.finished(1);
  tk.run_jobs();
  EXPECT_TRUE(tk.windows["pluginwin-a-chip"].visible);
  EXPECT_TRUE(tk.windows["pluginwin-a-chip"].focused);
  overlay.finished(1);  // a second report changes nothing
  tk.run_jobs();
  EXPECT_FALSE(overlay.pending());
  EXPECT_TRUE(tk.windows["tovel-genie"].visible) << "the overlay waits a moment";
  // The delay must be the one the overlay asked for, because fire() runs only timers that match it
  // exactly.
  tk.fire(80ms);
  EXPECT_FALSE(tk.windows["tovel-genie"].visible);
  EXPECT_EQ(tk.events.back().first, "tovel-genie genie-clear");
  tk.fire(2500ms);  // the first play's watchdog finds nothing left
  EXPECT_FALSE(tk.windows["tovel-genie"].visible);

  // Without a report, the watchdog reveals the next one.
  open("b");
  EXPECT_EQ(tk.plays().back()["id"], 2);
  EXPECT_FALSE(tk.windows["pluginwin-b-chip"].visible);
  // The timer of the first play was used up above, so this one belongs to the second play. No
  // finished() was called, and the window appears all the same.
  tk.fire(2500ms);
  EXPECT_TRUE(tk.windows["pluginwin-b-chip"].visible);
}

TEST_F(Genie, NewAnimationEndsThePendingOne) {
  overlay.set_ready();
  open("a");
  // Opened while the first play is still pending: that play is ended and its window shown, so no
  // chip stays hidden because its animation was cut short.
  open("b");
  EXPECT_TRUE(tk.windows["pluginwin-a-chip"].visible) << "the first window is shown at once";
  EXPECT_FALSE(tk.windows["pluginwin-b-chip"].visible);
  EXPECT_EQ(overlay.pending()->label, "pluginwin-b-chip");
  // The pending play has the id 2 by now, so a report for 1 must not reveal the second window too
  // early.
  overlay.finished(1);  // late report of the first play
  tk.run_jobs();
  EXPECT_FALSE(tk.windows["pluginwin-b-chip"].visible);
  tk.fire(80ms);  // the first release's clearing leaves the overlay to the second
  EXPECT_TRUE(tk.windows["tovel-genie"].visible);
  overlay.finished(2);
  tk.run_jobs();
  EXPECT_TRUE(tk.windows["pluginwin-b-chip"].visible);
}

TEST_F(Genie, ClosingPlaysBackwardsAndDestroys) {
  overlay.set_ready();
  open("a");
  overlay.finished(1);
  tk.run_jobs();
  tk.close("pluginwin-a-chip");
  ASSERT_TRUE(tk.exists("pluginwin-a-chip")) << "the close is held";
  EXPECT_FALSE(tk.windows["pluginwin-a-chip"].visible);
  EXPECT_TRUE(overlay.closing("pluginwin-a-chip"));
  EXPECT_EQ(tk.plays().back()["closing"], true);
  EXPECT_EQ(tk.plays().back()["id"], 2);
  // The veto holds a window only once. While its closing animation is pending it lets the next
  // request through, so a user can always get rid of the window.
  tk.close("pluginwin-a-chip");  // a second close request goes through at once
  EXPECT_FALSE(tk.exists("pluginwin-a-chip"));
  // The window is already gone when the report comes. It still has to clear the closing mark and
  // the stored origin, or they would outlive the window.
  overlay.finished(2);
  tk.run_jobs();
  EXPECT_FALSE(overlay.closing("pluginwin-a-chip"));
  EXPECT_FALSE(overlay.has_origin("pluginwin-a-chip"));
  EXPECT_FALSE(tk.windows["tovel-genie"].visible) << "cleared at once after a close";
}

TEST_F(Genie, ClosingInterruptedByAnOpeningDestroysAtOnce) {
  overlay.set_ready();
  open("a");
  overlay.finished(1);
  tk.run_jobs();
  tk.close("pluginwin-a-chip");
  open("b");
  // The list is filled by destroy() alone, so the overlay itself finished off the interrupted
  // close and did not leave the window hidden.
  EXPECT_EQ(tk.destroyed, std::vector<std::string>{"pluginwin-a-chip"});
  EXPECT_TRUE(tk.windows["tovel-genie"].visible) << "the overlay goes on with the new animation";
  EXPECT_EQ(overlay.pending()->label, "pluginwin-b-chip");
}

TEST_F(Genie, ClosesWithoutAnimationWhenTheSourceCannotBeSeen) {
  overlay.set_ready();
  const std::function<void()> source_states[] = {
      [&] { tk.windows["main"].minimized = true; },
      [&] { tk.windows["main"].visible = false; },
      [&] { tk.windows.erase("main"); },
  };
  for (const auto& make : source_states) {
    // Brings "main" back after the previous round changed or erased it. The overlay's counter runs
    // on over the rounds, hence counter() and not a fixed id in the report below.
    SetUp();
    open("a");
    overlay.finished(overlay.counter());
    tk.run_jobs();
    make();
    // The opening has already played once, so the check is that the close adds no further play.
    // The window then goes at once and is not held.
    std::size_t plays = tk.plays().size();
    tk.close("pluginwin-a-chip");
    EXPECT_FALSE(tk.exists("pluginwin-a-chip"));
    EXPECT_EQ(tk.plays().size(), plays);
  }
  // A source minimised at the opening: shown at once, no animation.
  SetUp();
  tk.windows["main"].minimized = true;
  std::uint64_t before = overlay.counter();
  open("b");
  EXPECT_TRUE(tk.windows["pluginwin-b-chip"].visible);
  // The play is never started, so no id is used up and there is no watchdog to wait for.
  EXPECT_EQ(overlay.counter(), before);
}

TEST_F(Genie, ReopeningDuringTheCloseAbandonsIt) {
  overlay.set_ready();
  open("a");
  overlay.finished(1);
  tk.run_jobs();
  tk.close("pluginwin-a-chip");
  chips::PluginWindowRequest again = chip_request("a");
  // A route for the page of a window that is already open. It is sent as an event, since no new
  // page is loaded that could start with it.
  again.route_event = Json{{"chipId", "a"}, {"route", "/inbox"}};
  chips::build_plugin_window(tk, &overlay, again);
  EXPECT_TRUE(tk.windows["pluginwin-a-chip"].visible);
  EXPECT_TRUE(tk.windows["pluginwin-a-chip"].focused);
  EXPECT_FALSE(overlay.pending());
  EXPECT_FALSE(overlay.closing("pluginwin-a-chip"));
  EXPECT_FALSE(tk.windows["tovel-genie"].visible);
  EXPECT_EQ(tk.events[tk.events.size() - 2].first, "pluginwin-a-chip tovel-chip-route");
  // If the abandoned close still answered to its id, this report would destroy the window the user
  // has just brought back.
  overlay.finished(2);  // the abandoned close's report
  tk.run_jobs();
  ASSERT_TRUE(tk.exists("pluginwin-a-chip"));
  // Its next close plays the closing animation again.
  tk.close("pluginwin-a-chip");
  // Giving up one close must not use up the veto: the window is held again and its closing
  // animation plays from the start.
  EXPECT_TRUE(tk.exists("pluginwin-a-chip"));
  EXPECT_EQ(tk.plays().back()["closing"], true);
}

TEST_F(Genie, SourcePointScalesThePageToTheWindow) {
  tk.windows["main"].inner = {10, 20};
  // The scale is 1000 / 500 = 2, so 50.9 becomes 101.8 and is cut to 101, not rounded to 102. The
  // window's inner position is then added.
  EXPECT_EQ(overlay.source_point("main", 50.9, 25, 500)->x, 10 + 101);
  EXPECT_EQ(overlay.source_point("main", 50.9, 25, 500)->y, 20 + 50);
  // A view width of 0 counts as 1.
  EXPECT_EQ(overlay.source_point("main", 2, 3, 0)->x, 10 + 2000);
  // For a window that does not exist there is no point at all, rather than (0, 0).
  EXPECT_FALSE(overlay.source_point("nowhere", 1, 1, 1));
}
