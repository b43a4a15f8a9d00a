/*
 * Checks how the settings and modules stores read, write and protect their files. A file that
 * can't be used is moved to a .corrupt name and the store starts from defaults, so a later save
 * writes a fresh file beside the old bytes. A missing modules file is written at once, with its
 * content taken from the knowledge folder, while a readable one is left untouched.
 */
#include "test_dir.h"
#include "tovel/stores/modules_store.h"
#include "tovel/stores/settings_store.h"

using namespace tovel;

class SettingsModules : public TempDataDir {};

TEST_F(SettingsModules, SettingsRoundTripInTheirExactForm) {
  // A null address reads as none, an unknown key is dropped on saving, and the missing
  // launchAtLogin becomes false and is written out.
  write(settings_file_path(), R"({"serverUrl":"http://s:8787","unknown":1,"cloudUrl":null})");
  SettingsStore s = load_settings(settings_file_path());
  EXPECT_FALSE(s.value.launchAtLogin);
  EXPECT_EQ(s.value.serverUrl, "http://s:8787");
  EXPECT_FALSE(s.value.cloudUrl);
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(read(settings_file_path()), "{\n  \"launchAtLogin\": false,\n  \"serverUrl\": \"http://s:8787\"\n}");
}

TEST_F(SettingsModules, UnparsableStoresAreQuarantinedWithTheStderrLine) {
  // Empty and blank files count as corrupt too, and so do a wrong type, a repeated key, text after
  // the object, and an array.
  const char* bad[] = {"", "  \n", "{", R"({"launchAtLogin":"yes"})", R"({"launchAtLogin":true,"launchAtLogin":false})",
                       "{} trailing", "[]"};
  for (const char* text : bad) {
    fs::remove(settings_file_path().string() + ".corrupt");
    write(settings_file_path(), text);
    testing::internal::CaptureStderr();
    SettingsStore s = load_settings(settings_file_path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.value, Settings{}) << text;
    // The start and end of the message are fixed; the parser's own reason stands between them and
    // is not compared.
    EXPECT_TRUE(err.starts_with("[tovel-stores] " + settings_file_path().string() + " is corrupt (")) << err;
    EXPECT_TRUE(err.ends_with("); quarantining\n")) << err;
    EXPECT_TRUE(fs::exists(settings_file_path().string() + ".corrupt")) << text;
    EXPECT_FALSE(fs::exists(settings_file_path())) << text;
  }
}

TEST_F(SettingsModules, UnreadableStoresAreKeptAsideSoASaveCannotOverwriteThem) {
  // These bytes aren't UTF-8, so the file is reported as unreadable instead of corrupt, but it is
  // kept in the same way.
  write(settings_file_path(), "{\"serverUrl\":\"\xFF\xFE\"}");
  testing::internal::CaptureStderr();
  SettingsStore s = load_settings(settings_file_path());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is unreadable"), std::string::npos) << err;
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(read(settings_file_path().string() + ".corrupt"), "{\"serverUrl\":\"\xFF\xFE\"}");
}

TEST_F(SettingsModules, ReplaceSettingsKeepsTheOldValueWhenTheWriteFails) {
  SettingsStore s{path("blocked/settings.json"), {}};
  // A plain file stands where the folder has to be, so the settings file can't be created.
  write(path("blocked"), "a file where the folder should be");
  Settings next;
  next.launchAtLogin = true;
  EXPECT_FALSE(replace_settings(s, next));
  EXPECT_FALSE(s.value.launchAtLogin);
}

TEST_F(SettingsModules, MissingModulesFileIsWrittenAtOnceInItsDefaultForm) {
  // An empty knowledge folder gives no module; any entry, hidden ones too, gives "graph".
  fs::create_directories(knowledge_dir());
  ModulesStore m = load_modules_file(modules_file_path());
  EXPECT_TRUE(m.value.modules.empty());
  EXPECT_EQ(read(modules_file_path()), "{\n  \"modules\": [],\n  \"source\": \"local\",\n  \"updatedAt\": 0\n}");

  // A file that exists is used as it is, so the first one has to go before the folder is looked at
  // again.
  fs::remove(modules_file_path());
  write(knowledge_dir() / ".hidden", "");
  m = load_modules_file(modules_file_path());
  ASSERT_EQ(m.value.modules.size(), 1u);
  EXPECT_EQ(read(modules_file_path()),
            "{\n  \"modules\": [\n    {\n      \"id\": \"graph\"\n    }\n  ],\n  \"source\": \"local\",\n"
            "  \"updatedAt\": 0\n}");
}

TEST_F(SettingsModules, ModulesFileReadingRules) {
  // A module may be an object or an array of id and config. A null config reads as none, and a
  // missing updatedAt as 0.
  write(modules_file_path(), R"({"modules":[{"id":"graph","config":null},["chip.a",{"x":1}]],"source":"catalog"})");
  ModulesStore m = load_modules_file(modules_file_path());
  ASSERT_EQ(m.value.modules.size(), 2u);
  EXPECT_FALSE(m.value.modules[0].config);
  EXPECT_EQ(m.value.modules[1].config, (Json{{"x", 1}}));
  EXPECT_EQ(m.value.updatedAt, 0u);
  EXPECT_FALSE(m.value.catalogRevision);
  // A parsable file is used as it is and never rewritten at start-up.
  EXPECT_EQ(read(modules_file_path()), R"({"modules":[{"id":"graph","config":null},["chip.a",{"x":1}]],"source":"catalog"})");
  EXPECT_TRUE(module_is_active(m.value.modules, "graph"));
  EXPECT_FALSE(module_is_active(m.value.modules, "Graph"));
  auto view = to_json(modules_state_view(m.value));
  EXPECT_EQ(view.dump(), R"({"active":["graph","chip.a"],"source":"catalog","updatedAt":0})");

  // The source is required even though updatedAt isn't, so this file is moved aside and a default
  // one takes its place, which is why both exist at the end.
  write(modules_file_path(), R"({"modules":[]})");
  testing::internal::CaptureStderr();
  m = load_modules_file(modules_file_path());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("missing field `source`"), std::string::npos);
  EXPECT_EQ(m.value.source, "local");
  EXPECT_TRUE(fs::exists(modules_file_path()));
  EXPECT_TRUE(fs::exists(modules_file_path().string() + ".corrupt"));

  // Just the first 16 characters are compared, the length of the expected text. An array of two
  // loads above, and three values are too many.
  EXPECT_EQ(active_module_from_json(Json::parse(R"(["a","b","c"])")).error().substr(0, 16), "invalid length 3");
  EXPECT_EQ(active_module_from_json(Json::parse(R"({"config":1})")).error(), "missing field `id`");
}
