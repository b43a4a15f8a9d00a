// A scan through the headless driver, as the program starts: stores opened
// at start-up, the device clock caught up with the library, the index on
// disk afterwards.
#include <regex>

#include "../support/invoke_driver.h"
#include "tovel/stores/index_entry.h"
#include "tovel/stores/vault_manifest.h"
#include "tovel/stores/vault_store.h"
#include "vault_fixture.h"

using namespace tovel;

class InvokeScan : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-vault-invoke-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(InvokeScan, ScanFromAFreshStartUp) {
  const fs::path data = dir_ / "data";
  const fs::path art = dir_ / "art";
  Json m = {{"schemaVersion", 1},         {"id", "vault"},
            {"version", "1.0.0"},         {"engineApiRange", "0.25.0"},
            {"entry", {{"ui", "ui.js"}}}, {"capabilities", {{"grants", {"files:library"}}}}};
  write_file(data / "plugins/vault/1.0.0/manifest.json", m.dump());
  write_file(data / "plugins/vault/1.0.0/ui.js", "export default {};\n");
  write_file(data / "artistvault/scopes/vault/roots.json",
             Json::array({{{"id", "r1"}, {"path", art.string()}, {"kind", "library"}, {"addedAtMs", 1}}}).dump());
  // Other devices' documents: one far ahead of this clock, one still arriving.
  write_file(state_doc_path(art, "peer"),
             R"({"v":1,"deviceId":"peer","user":"u","hlc":5000000000000,"activity":[{"op":"x","e":"a","hlc":5000000000007,"ts":1}]})");
  write_file(state_doc_path(art, "late"), R"({"v":1,"deviceId":"late")");

  write_file(art / "Wood/wood_nrm.png", tiny_png());
  write_file(art / "cloud/far.png", tiny_png());
  write_file(art / "a.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  write_file(art / ".hidden/h.png", tiny_png());
  write_file(art / "~$lock.png", tiny_png());
  write_file(art / "readme.txt", "x");
  for (auto& e : fs::recursive_directory_iterator(art)) {
    if (e.is_regular_file()) age(e.path());
  }
  write_file(art / "just-now.png", tiny_png());

  auto r = testing_support::run_tovel_invoke(TOVEL_INVOKE_BIN, dir_, data,
                                       R"({"cmd":"caps_files_scan","args":{"pluginId":"vault"}})"
                                       "\n",
                                       {"--linger-ms", "4000"}, {{"TOVEL_VAULT_FAKE_PLACEHOLDER", "/cloud/"}});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  std::vector<std::string> labels;
  Json answer;
  for (const auto& line : r.out) {
    if (line.contains("ok")) answer = line["ok"];
    if (line.value("event", "") == "engine-event" && line["payload"]["type"] == "taskProgress") {
      labels.push_back(line["payload"]["task"]["label"]);
    }
  }
  EXPECT_EQ(answer["label"], "Scanning…");
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.front(), "Scanning…");
  EXPECT_EQ(labels.back(), "Scan complete");

  auto list = parse_vault_index(read_file(data / "artistvault/scopes/vault/index/r1.json"));
  ASSERT_TRUE(list) << list.error();
  std::map<std::string, IndexEntry> by;
  for (auto& e : *list) by[e.relPath] = e;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["Wood/wood_nrm.png"].id, "blake3:" + b3sum(art / "Wood/wood_nrm.png"));
  EXPECT_EQ(by["Wood/wood_nrm.png"].channelRole, "normal");
  EXPECT_EQ(by["Wood/wood_nrm.png"].materialKey, "wood/wood");
  EXPECT_TRUE(fs::exists(library_thumbs_dir(art) / *by["Wood/wood_nrm.png"].thumbRel));
  EXPECT_EQ(by["a.obj"].id, "blake3:" + b3sum(art / "a.obj"));
  EXPECT_TRUE(by["cloud/far.png"].id.starts_with("pv1:"));
  EXPECT_TRUE(by["cloud/far.png"].fileIdHint->starts_with("ino:"));

  // The clock was raised at start-up; the unreadable foreign document stays.
  const std::string device = read_file(data / "artistvault/scopes/vault/device.json");
  EXPECT_TRUE(std::regex_match(device, std::regex("\\{\n  \"deviceId\": \"[0-9a-f-]{36}\",\n  \"fingerprint\": \"[^\"]+\",\n"
                                                  "  \"hlc\": 5000000000007,\n  \"displayName\": \"[^\"]*\"\n\\}")))
      << device;
  EXPECT_TRUE(fs::exists(state_doc_path(art, "late")));
  EXPECT_NE(r.err.find("late.json is corrupt"), std::string::npos) << r.err;
}

TEST_F(InvokeScan, TwoMachinesSharingALibraryFolder) {
  const fs::path lib = dir_ / "shared";
  fs::create_directories(lib);
  Json m = {{"schemaVersion", 1},         {"id", "vault"},
            {"version", "1.0.0"},         {"engineApiRange", "0.25.0"},
            {"entry", {{"ui", "ui.js"}}}, {"capabilities", {{"grants", {"files:library"}}}}};
  for (const char* side : {"a", "b"}) {
    write_file(dir_ / side / "data/plugins/vault/1.0.0/manifest.json", m.dump());
    write_file(dir_ / side / "data/plugins/vault/1.0.0/ui.js", "export default {};\n");
  }
  const std::string add = R"({"cmd":"caps_files_add_root","args":{"pluginId":"vault","path":")" + lib.string() + "\"}}\n";
  // B joins the library first and keeps listening.
  testing_support::DriverRun b;
  std::thread other([&] {
    b = testing_support::run_tovel_invoke(TOVEL_INVOKE_BIN, dir_ / "b", dir_ / "b/data", add, {"--linger-ms", "7000"});
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto a = testing_support::run_tovel_invoke(
      TOVEL_INVOKE_BIN, dir_ / "a", dir_ / "a/data",
      add + R"({"cmd":"caps_files_set_asset_meta","args":{"pluginId":"vault","id":"blake3:x","rating":4}})" "\n");
  other.join();
  ASSERT_TRUE(WIFEXITED(a.status) && WEXITSTATUS(a.status) == 0) << a.err;
  ASSERT_TRUE(WIFEXITED(b.status) && WEXITSTATUS(b.status) == 0) << b.err;
  ASSERT_EQ(a.out.back(), (Json{{"ok", nullptr}}));

  // A's edit's stamp: the last its clock issued.
  auto a_id = parse_device_identity(read_file(dir_ / "a/data/artistvault/scopes/vault/device.json"));
  ASSERT_TRUE(a_id);
  const std::int64_t stamp = a_id->hlc;
  ASSERT_GT(stamp, 0);
  // B heard of it (storeChanged after its own add) and caught its clock up.
  int b_changes = 0;
  for (const auto& line : b.out) b_changes += line.value("event", "") == "engine-event" && line["payload"]["type"] == "storeChanged";
  EXPECT_GE(b_changes, 2) << "its own add, then a sync";
  auto b_id = parse_device_identity(read_file(dir_ / "b/data/artistvault/scopes/vault/device.json"));
  ASSERT_TRUE(b_id);
  EXPECT_GE(b_id->hlc, stamp) << "only A's document carries that stamp";
}
