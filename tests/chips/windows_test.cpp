// The requests that caps_window_open and chip_window_open hand to the
// window host.
#include "chip_fixture.h"
#include "chips/windows.h"

using namespace chip_tests;
using tovel::Json;
namespace chips = tovel::chips;

namespace {

// Keeps each request in place of opening a window, so a test can look at exactly what a command
// asked for. The position in `opened` is the order in which requests arrived. Take `mu` before
// reading it, as open() does before writing.
class RecordingWindows final : public chips::ChipWindowHost {
 public:
  // The empty braces are the success value, so a refusal seen by a test comes from the command and
  // not from this host.
  std::expected<void, std::string> open(chips::PluginWindowRequest r) override {
    std::lock_guard l(mu);
    opened.push_back(std::move(r));
    return {};
  }
  std::mutex mu;
  std::vector<chips::PluginWindowRequest> opened;
};

// Installs two chips that differ in what matters here: com.acme.notes holds the window:open grant
// and plain does not. The recording host takes the place of the window host.
class Windows : public ChipApp {
 protected:
  void SetUp() override {
    ChipApp::SetUp();
    write_file(path("plugins/notes/1.0.0/manifest.json"),
               web_manifest("com.acme.notes", "1.0.0", {{"grants", {"window:open"}}}).dump());
    // Moves the package to a folder named after the id in its manifest. This must happen before
    // ui.js is written to the new place, because a rename onto a folder that already has content
    // fails.
    fs::rename(path("plugins/notes"), path("plugins/com.acme.notes"));
    write_file(path("plugins/com.acme.notes/1.0.0/ui.js"), "export {};\n");
    write_file(path("plugins/plain/1.0.0/manifest.json"), web_manifest("plain", "1.0.0").dump());
    write_file(path("plugins/plain/1.0.0/ui.js"), "export {};\n");
    // The base SetUp has already started the application, so the registry has to read the folders
    // again to see the manifests written above.
    tovel::plugin_registry(*app_->app)->reload();
    // Registered under the interface type, which is how the commands look it up, while the fixture
    // keeps the concrete type to read the recording.
    app_->app->manage<chips::ChipWindowHost>(host);
  }
  std::shared_ptr<RecordingWindows> host = std::make_shared<RecordingWindows>();
};

}  // namespace

// Characters outside the label alphabet each become one underscore: the dots in com.acme.notes and
// the space in "a b". Slash, colon, underscore and hyphen stay.
TEST(WindowLabels, SanitisedToTheLabelAlphabet) {
  // In the third case ü and ß take two bytes each, yet give two underscores and not four: the
  // replacement goes by character. The literal is split before "e" because e is a hex digit and
  // would otherwise be read as part of the \x9F escape.
  const std::pair<const char*, const char*> cases[] = {
      {"pluginwin-com.acme.notes-main", "pluginwin-com_acme_notes-main"},
      {"pluginwin-a-a b", "pluginwin-a-a_b"},
      {"pluginwin-a-gr\xC3\xBC\xC3\x9F" "e", "pluginwin-a-gr__e"},
      {"a/b:c_d-e", "a/b:c_d-e"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(chips::sanitize_window_label(in), out) << in;
}

TEST(WindowRequests, FieldsOfTheWrongTypeTakeTheirDefaults) {
  const Json defaults = {{"plugin", "notes"}, {"surface", "main"}, {"params", Json::object()}};
  // A request that is no object, one with fields of the wrong type (width as a string, key as a
  // number) and an empty one must all give the same window.
  for (const Json& req : {Json(5), Json{{"width", "800"}, {"key", 7}}, Json::object()}) {
    auto r = chips::caps_window_request("notes", req);
    EXPECT_EQ(r.label, "pluginwin-notes-main") << req;
    EXPECT_EQ(r.title, "Tovel");
    EXPECT_EQ(r.width, 560);
    EXPECT_EQ(r.height, 640);
    EXPECT_EQ(r.init, defaults);
  }
  // Values that are present and acceptable are kept even when they look empty: the title stays ""
  // and params stays null, where a missing field would give "Tovel" and {}.
  auto r = chips::caps_window_request(
      "notes", {{"key", "a.b"}, {"title", ""}, {"width", 800}, {"surface", "settings"}, {"params", nullptr}});
  // The dot in "a.b" becomes an underscore, so the keys "a.b" and "a_b" name the same window.
  EXPECT_EQ(r.label, chips::caps_window_request("notes", {{"key", "a_b"}}).label);
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.width, 800.0);
  EXPECT_EQ(r.init, (Json{{"plugin", "notes"}, {"surface", "settings"}, {"params", nullptr}}));
  // The exact text also fixes the key order: plugin, surface, params is the order of insertion,
  // not the alphabetical one.
  EXPECT_EQ(chips::plugin_window_init_script(defaults),
            R"(window.__tovelPluginWin = {"plugin":"notes","surface":"main","params":{}};)");
}

// Four calls are accepted and reach the host; the refused ones must leave nothing there. The
// checks at the end address the requests by position, so adding or moving a call that succeeds
// shifts the indexes.
TEST_F(Windows, CommandsCheckTheGrantAndTheRoute) {
  EXPECT_EQ(call("caps_window_open", {{"pluginId", "plain"}, {"req", Json::object()}}).value["code"],
            "permissionDenied");
  EXPECT_TRUE(call("caps_window_open", {{"pluginId", "com.acme.notes"}, {"req", {{"key", "main"}}}}).ok);
  ASSERT_TRUE(call("chip_window_open", {{"chipId", "notes"}, {"title", "Notes"}, {"route", "/inbox"}}).ok);
  // A route of 501 characters does not fail the call; the window opens as if no route had been
  // given, just as with the empty route below.
  ASSERT_TRUE(call("chip_window_open", {{"chipId", "notes"}, {"title", "Notes"}, {"route", std::string(501, 'r')}}).ok);
  // With the animation's request the window's source is the calling window.
  const Json genie = {{"x", 10}, {"y", 20.5}, {"viewWidth", 1000},
                      {"colors", {"#fff", {255, 255, 255}, "#000", "#888", "#ccc"}}, {"values", nullptr}};
  auto with_genie = call("chip_window_open", {{"chipId", "notes"}, {"title", "Notes"}, {"route", ""}, {"genie", genie}});
  ASSERT_TRUE(with_genie.ok) << with_genie.value;
  // Three malformed requests: a colour component of 256, above the 255 that a byte holds; a
  // missing `values`, although null is accepted for it; and a number where an object belongs.
  Json bad_rgb = genie;
  bad_rgb["colors"][1] = {255, 256, 0};
  Json no_values = genie;
  no_values.erase("values");
  for (const Json& g : {bad_rgb, no_values, Json(5)}) {
    auto a = call("chip_window_open", {{"chipId", "notes"}, {"title", "Notes"}, {"genie", g}});
    EXPECT_FALSE(a.ok) << g;
    EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `genie` for command `chip_window_open`: "))
        << a.value;
  }
  // The overlay's commands answer null (there is no overlay here to tell).
  EXPECT_EQ(call("genie_ready").value, Json(nullptr));
  EXPECT_EQ(call("genie_finished", {{"id", 7}}).value, Json(nullptr));
  EXPECT_EQ(call("genie_finished").value, Json("command genie_finished missing required key id"));
  std::lock_guard l(host->mu);
  // In order: the caps window, the chip with its route, the chip with the overlong route, and the
  // one with the animation. The denied call and the three malformed ones added nothing.
  ASSERT_EQ(host->opened.size(), 4u);
  ASSERT_TRUE(host->opened[3].source);
  EXPECT_EQ(host->opened[3].source->window, "main") << "the calling window is the animation's source";
  EXPECT_EQ(host->opened[3].source->genie.y, 20.5);
  EXPECT_FALSE(host->opened[2].source);
  EXPECT_EQ(host->opened[0].label, "pluginwin-com_acme_notes-main");
  const auto& chip = host->opened[1];
  EXPECT_EQ(chip.label, "pluginwin-notes-chip");
  EXPECT_EQ(chip.width, 1200);
  EXPECT_EQ(chip.min_height, 480);
  EXPECT_EQ(chip.init, (Json{{"plugin", "notes"}, {"surface", "chip"}, {"params", {{"route", "/inbox"}}}}));
  // The route travels twice: in the init params, which a new window reads, and as an event for a
  // window that is already open.
  EXPECT_EQ(chip.route_event, (Json{{"chipId", "notes"}, {"route", "/inbox"}}));
  for (int i : {2, 3}) {
    EXPECT_FALSE(host->opened[i].route_event) << i;
    EXPECT_EQ(host->opened[i].init["params"], Json::object()) << i;
  }
}
