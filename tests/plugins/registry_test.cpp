// The registry built from real plug-in folders: version choice, statuses,
// side-loaded and development chips.
#include "fixtures.h"
#include "tovel/plugins/registry.h"

using namespace tovel::plugins;
using tovel::Json;

// Builds folders for installed, side-loaded and development chips, scans them and checks which
// version of an id wins and what is reported about it. The first test goes through the registry
// object and its lookups, the second calls the folder scan directly, and the third repeats the
// scan under different values of an environment variable. A chip that cannot be used is still
// listed with its reason, but lookups do not return it. The status helper returns null for an id
// that is not listed.
class Registry : public TempDataDir {
 protected:
  fs::path installed(const std::string& rel) const { return path("plugins/" + rel); }
  Json status_of(const Json& list, const std::string& id) {
    for (const auto& s : list) {
      if (s["id"] == id) return s;
    }
    return nullptr;
  }
};

TEST_F(Registry, StatusesOfInstalledAndSideloadedChips) {
  write_chip(installed("alpha/1.2.0"), chip_manifest("alpha", "1.2.0"));
  write_chip(installed("alpha/1.3.0"), chip_manifest("alpha", "1.3.0"));
  // Names the lower of the two versions on purpose: without this file the scan would pick 1.3.0.
  write_file(installed("alpha/current"), R"({"version":"1.2.0"})");
  Json newer = chip_manifest("Zeta", "0.1.0");
  newer["engineApiRange"] = "0.29.0";
  write_chip(installed("Zeta/0.1.0"), newer);
  write_chip(installed("broken/1.0.0"), chip_manifest("other"));
  // "latest" is not a version, so this chip has no folder to load and is missing from the list
  // altogether, unlike a corrupt one.
  fs::create_directories(installed("noversion/latest"));
  // The manifest is good and matches its folder, so only the leading dot keeps this chip out of
  // the list.
  write_chip(installed(".hidden/1.0.0"), chip_manifest(".hidden"));
  // The same id is also installed as 1.0.0 below. One entry is expected, and it is the side-loaded
  // one.
  write_chip(path("plugins-sideload/side/2.0.0"), chip_manifest("side", "2.0.0"));
  write_chip(installed("side/1.0.0"), chip_manifest("side", "1.0.0"));

  PluginRegistry reg;
  reg.reload();
  Json list = reg.list_plugin_status();
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s["id"]);
  // Capital letters come before small ones in byte order, so "Zeta" is ahead of "alpha". The exact
  // list also shows that each id appears once.
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta", "alpha", "broken", "side"}));  // byte order

  Json alpha = status_of(list, "alpha");
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(alpha.dump(), Json::object({{"id", "alpha"},
                                         {"version", "1.2.0"},
                                         {"status", "ok"},
                                         {"uiUrl", "tovel-plugin://localhost/alpha/1.2.0/ui.js"},
                                         {"manifest", chip_manifest("alpha", "1.2.0")},
                                         {"sideload", false}})
                              .dump());
  // An incompatible chip carries a reason in place of the manifest and the URL, so the page has
  // nothing to load for it.
  EXPECT_EQ(status_of(list, "Zeta").dump(),
            R"({"id":"Zeta","version":"0.1.0","status":"incompatible","reason":"requires engine API 0.29.0 but this build is 0.28.0","sideload":false})");
  EXPECT_EQ(status_of(list, "broken")["reason"], "manifest id other != dir name broken");
  Json side = status_of(list, "side");
  EXPECT_EQ(side["version"], "2.0.0");
  EXPECT_EQ(side["sideload"], true);
  // The extra path part keeps a side-loaded chip's files apart from an installed chip of the same
  // id and version.
  EXPECT_EQ(side["uiUrl"], "tovel-plugin://localhost/side/__side__/2.0.0/ui.js");

  EXPECT_TRUE(reg.find_installed_plugin("alpha"));
  EXPECT_FALSE(reg.find_installed_plugin("broken"));
  EXPECT_FALSE(reg.find_installed_plugin("Zeta"));
  // Ids are matched in exact case; "alpha" was found just above.
  EXPECT_FALSE(reg.find_installed_plugin("ALPHA"));
  EXPECT_TRUE(reg.plugin_mcp_actions("broken").empty());
  // No value at all, which a caller can tell from a usable chip that was granted nothing.
  EXPECT_EQ(reg.usable_plugin_grants("Zeta"), std::nullopt);
}

TEST_F(Registry, VersionFolderChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    // An empty optional means that no `current` file is written, which is a different case from a
    // file holding only blanks.
    std::optional<std::string> current;
    // Without a usable `current`, the highest version wins by number: 1.10.0 beats 1.9.0 although
    // it sorts lower as text, and "2.0" counts as 2.0.0 and beats 1.99.99. "1.3.0.staging" is read
    // as 1.3.0, since text after the third number is ignored.
    std::optional<std::string> want;
  } cases[] = {
      {"bare current", {"1.2.0", "1.3.0"}, "1.2.0\n", "1.2.0"},
      {"current names nothing", {"1.9.0", "1.10.0"}, R"({"version":"3.0.0"})", "1.10.0"},
      {"empty current", {"1.99.99", "2.0"}, "  ", "2.0"},
      {"no current", {"1.9.0", "1.10.0"}, std::nullopt, "1.10.0"},
      {"staging counts as its version", {"1.2.0", "1.3.0.staging"}, std::nullopt, "1.3.0.staging"},
      {"no version folder", {"latest", "dev"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Folders of the previous case would otherwise compete for the highest version.
    fs::remove_all(path("plugins"));
    for (const auto& f : c.folders) write_chip(installed("chip/" + f), chip_manifest("chip", f), "");
    if (c.current) write_file(installed("chip/current"), *c.current);
    auto list = scan_installed_plugins(default_plugin_folders());
    if (!c.want) {
      EXPECT_TRUE(list.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].version, *c.want) << c.name;
  }
}

// The same id lies in all three places, so the version in the list tells which place won. With
// development mode off it is the side-loaded copy, with it on the development copy.
TEST_F(Registry, DevelopmentChipsFollowTheEnvironment) {
  write_chip(installed("notes/1.0.0"), chip_manifest("notes"));
  write_chip(path("plugins-sideload/notes/1.1.0"), chip_manifest("notes", "1.1.0"));
  write_chip(path("plugins-dev/notes"), chip_manifest("notes", "9.9.9"));
  write_file(path("plugins-dev/bad/manifest.json"), "not json");
  fs::create_directories(path("plugins-dev/nomanifest"));

  struct Case {
    // Only an unset variable, an empty one and exactly "0" switch the mode off. Words such as "no"
    // and "false" switch it on, because the value is not interpreted.
    const char* value;  // nullptr: unset
    bool dev;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", true}, {"no", true}, {"false", true}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("TOVEL_PLUGIN_DEV", c.value, 1);
    } else {
      unsetenv("TOVEL_PLUGIN_DEV");
    }
    EXPECT_EQ(plugin_dev_mode(), c.dev) << (c.value ? c.value : "unset");
    // A new registry for each value, so that no entry from the mode before can be left in the
    // list.
    PluginRegistry reg;
    reg.reload();
    Json list = reg.list_plugin_status();
    Json notes = status_of(list, "notes");
    if (!c.dev) {
      // With the mode off the whole development folder is ignored, so the broken chip in it does
      // not show up either.
      EXPECT_EQ(list.size(), 1u);
      EXPECT_EQ(notes["version"], "1.1.0");
      continue;
    }
    EXPECT_EQ(list.size(), 2u) << "nomanifest is not listed";
    EXPECT_EQ(notes["version"], "9.9.9");
    EXPECT_EQ(notes["sideload"], false);
    // The URL of a development chip has a fixed part where the version would stand, so it does not
    // change when the manifest's version does.
    EXPECT_EQ(notes["uiUrl"], "tovel-plugin://localhost/notes/__dev__/ui.js");
    Json bad = status_of(list, "bad");
    // The manifest could not be parsed and the folder name holds no version, so "dev" stands in
    // for it.
    EXPECT_EQ(bad["version"], "dev");
    EXPECT_EQ(bad["status"], "corrupt");
    EXPECT_FALSE(bad.contains("uiUrl"));
  }
}
