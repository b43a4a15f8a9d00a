// The manifest record, the version rule and the loader of one version folder.
#include "fixtures.h"
#include "tovel/plugins/manifest.h"

using namespace tovel::plugins;
using tovel::Json;

// Holds the text rules of a manifest and what is derived from it. Version texts are parsed first,
// because both the engine check and the folder loader depend on them. The loader cases then start
// from one good manifest, change it, write it to disk and compare the kind of outcome and its
// reason. The last test skips the disk and turns a JSON manifest into its set of grants and its
// list of HTTP hosts.
TEST(Manifest, ParseVersion) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"1", Version{1, 0, 0}},        {"1.2", Version{1, 2, 0}},          {"1.2.3", Version{1, 2, 3}},
      {"1.2.3-beta", Version{1, 2, 3}}, {"1.2.3+build.7", Version{1, 2, 3}}, {"1.2.3.4", Version{1, 2, 3}},
      {"", std::nullopt},             {"v1.2.3", std::nullopt},           {"1..2", std::nullopt},
      {"1.2.", std::nullopt},         {"1. 2", std::nullopt},             {"18446744073709551616", std::nullopt},
      {"18446744073709551615", Version{UINT64_MAX, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

// The range text is a plain version that acts as a minimum, measured against the build's 0.28.0.
// "0.25.0" passes as lower within major 0, while "0.28.1" asks for more than the build has.
// Operators such as "^" and ">=" are refused even when the version behind them would fit, and so
// is "0.25.x".
TEST(Manifest, EngineApiRangeIsTheLowestVersionWithinOneMajor) {
  struct Case {
    const char* range;
    bool ok;
  } cases[] = {{"0.28.0", true}, {"0.25.0", true}, {"0.28", true},   {"0", true},     {"0.28.0-rc1", true},
               {"0.28.1", false}, {"0.29.0", false}, {"1.0.0", false}, {"^0.25.0", false}, {">=0.25.0", false},
               {"0.25.x", false}};
  for (const auto& c : cases) EXPECT_EQ(engine_api_compatible(c.range), c.ok) << c.range;
}

class LoadPluginDir : public TempDataDir {};

// Some manifests break two rules at once to pin the order of checks: with schemaVersion 3 and id
// "other", the reason has to name the schema. A reordering in the loader would change the texts
// that users see, and this test would fail.
TEST_F(LoadPluginDir, OutcomesAndReasonsInCheckOrder) {
  // The order must match the alternatives of LoadOutcome, because the kind is compared with the
  // variant's index() as a number.
  enum Kind { Ok, Incompatible, Corrupt };
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;  // applied to a good manifest
    Kind kind;
    std::string reason;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"good with extra key", [](Json& m) { m["label"] = "Notes"; }, Ok, ""},
      {"no engineApiRange", [](Json& m) { m.erase("engineApiRange"); }, Corrupt,
       "manifest missing required fields: missing field `engineApiRange`"},
      {"schema 2", [](Json& m) { m["schemaVersion"] = 2; }, Corrupt, "unsupported schemaVersion 2"},
      {"schema as text", [](Json& m) { m["schemaVersion"] = "1"; }, Corrupt, "manifest missing required fields: field `schemaVersion`: invalid type*"},
      {"schema and id wrong", [](Json& m) { m["schemaVersion"] = 3; m["id"] = "other"; }, Corrupt,
       "unsupported schemaVersion 3"},
      {"id differs", [](Json& m) { m["id"] = "other"; }, Corrupt, "manifest id other != dir name chip"},
      {"ui missing", [](Json& m) { m["entry"]["ui"] = "nope.js"; }, Corrupt, "UI entry nope.js missing from package"},
      {"ui above the folder", [](Json& m) { m["entry"]["ui"] = "../outside.js"; }, Corrupt,
       "UI entry ../outside.js missing from package"},
      {"ui absolute", [](Json& m) { m["entry"]["ui"] = "/etc/hostname"; }, Corrupt,
       "UI entry /etc/hostname missing from package"},
      {"memoryMaxMb negative", [](Json& m) { m["wasm"] = {{"memoryMaxMb", -1}}; }, Corrupt,
       "manifest missing required fields: *"},
      {"memoryMaxMb fraction", [](Json& m) { m["wasm"] = {{"memoryMaxMb", 1.5}}; }, Corrupt,
       "manifest missing required fields: *"},
      {"wasm null is absent", [](Json& m) { m["wasm"] = nullptr; m["capabilities"] = nullptr; }, Ok, ""},
      {"newer engine", [](Json& m) { m["engineApiRange"] = "0.29.0"; }, Incompatible,
       "requires engine API 0.29.0 but this build is 0.28.0"},
  };
  write_file(path("outside.js"), "x");
  for (const auto& c : cases) {
    // Each case gets its own parent folder, so the last path part can stay "chip", the name that
    // the manifest id is compared with.
    fs::path folder = path(std::string("c/") + c.name + "/chip");
    Json m = chip_manifest("chip");
    c.edit(m);
    write_chip(folder, m, "");
    LoadOutcome out = load_plugin_dir(folder, "chip");
    // A fatal check, since the reason read below only makes sense for the right kind of outcome.
    ASSERT_EQ(static_cast<int>(out.index()), static_cast<int>(c.kind)) << c.name;
    std::string reason;
    if (auto* inc = std::get_if<LoadIncompatible>(&out)) {
      reason = inc->reason;
      EXPECT_EQ(inc->document["id"], "chip") << "an incompatible chip keeps its manifest";
    }
    if (auto* cor = std::get_if<LoadCorrupt>(&out)) reason = cor->reason;
    // Only the case that adds a label reaches this check. It shows that a key the loader does not
    // know is no error and survives in the kept document.
    if (auto* ok = std::get_if<LoadOk>(&out); ok && m.contains("label")) {
      EXPECT_EQ(ok->document["label"], "Notes");
    }
    // The star is a mark of this table and not part of the reason. For a pattern of n characters,
    // the first n - 1 of both texts are compared, so the parser's own wording after the prefix
    // stays free.
    if (!c.reason.empty() && c.reason.back() == '*') {
      EXPECT_EQ(reason.substr(0, c.reason.size() - 1), c.reason.substr(0, c.reason.size() - 1)) << c.name;
    } else {
      EXPECT_EQ(reason, c.reason) << c.name;
    }
  }
}

TEST_F(LoadPluginDir, UnreadableOrInvalidManifestFile) {
  // The folder exists but holds no manifest.json, so the failure comes from reading the file and
  // not from a missing folder.
  fs::create_directories(path("none"));
  auto none = load_plugin_dir(path("none"), "none");
  ASSERT_TRUE(std::holds_alternative<LoadCorrupt>(none));
  // rfind with position 0 can only match at the start, which makes it a prefix test. The rest of
  // the text is left open.
  EXPECT_EQ(std::get<LoadCorrupt>(none).reason.rfind("manifest.json unreadable: ", 0), 0u);

  // Repeating a key is well-formed JSON syntax, and a lenient parser would quietly keep one of the
  // values. The loader has to refuse it, even though both values here are the same and match the
  // folder.
  write_file(path("dup/manifest.json"), R"({"id":"dup","id":"dup"})");
  auto dup = load_plugin_dir(path("dup"), "dup");
  ASSERT_TRUE(std::holds_alternative<LoadCorrupt>(dup));
  EXPECT_EQ(std::get<LoadCorrupt>(dup).reason, "manifest.json invalid JSON: duplicate field `id`");
}

// Grants under `wasm` and `grants` pass through unchanged, while the other parts get a prefix:
// scope "team" becomes "notify:team", topic "scan.done" becomes "bus:pub:scan.done" and the
// exported action "search" becomes "mcp-export:search".
TEST(Grants, DerivedFromEveryPartOfTheManifest) {
  Json m = chip_manifest("p");
  m["wasm"] = {{"capabilities", {"http:*", "fs:read:docs", "http"}}};
  m["capabilities"] = {{"grants", {"data:doc"}},
                       {"notify", {{"scopes", {"team"}}}},
                       {"bus", {{"serves", {"thumbs"}}, {"topics", {"scan.done"}}}},
                       {"mcpExport", {{{"id", "search"}}}}};
  auto manifest = manifest_from_json(m);
  ASSERT_TRUE(manifest) << manifest.error();
  std::set<std::string> want{"http:*",        "fs:read:docs",       "http",          "data:doc",
                             "notify:team",   "bus:serve:thumbs",   "bus:pub:scan.done", "mcp-export:search"};
  EXPECT_EQ(granted_capabilities(*manifest), want);
  // The host list comes from the part behind "http:". The bare "http" grant adds no entry of its
  // own.
  EXPECT_EQ(allowed_hosts(*manifest), std::vector<std::string>{"*"});
  EXPECT_TRUE(plugin_serves(*manifest, "thumbs"));
  // Service names must match whole and in the same case; neither a shorter name nor another
  // capital will do.
  EXPECT_FALSE(plugin_serves(*manifest, "thumb"));
  EXPECT_FALSE(plugin_serves(*manifest, "Thumbs"));

  Json bare = chip_manifest("p");
  auto none = manifest_from_json(bare);
  EXPECT_TRUE(granted_capabilities(*none).empty());
  // No HTTP grant at all gives no list, which differs from a list without a usable host.
  EXPECT_EQ(allowed_hosts(*none), std::nullopt);

  Json only_wasm = chip_manifest("p");
  // "http:" with nothing behind the colon still counts as an HTTP grant. It yields a list with one
  // empty pattern, where the bare manifest above yields no list.
  only_wasm["wasm"] = {{"capabilities", {"kv", "http:"}}};
  auto w = manifest_from_json(only_wasm);
  EXPECT_EQ(granted_capabilities(*w), (std::set<std::string>{"kv", "http:"}));
  EXPECT_EQ(allowed_hosts(*w), std::vector<std::string>{""});
}
