// A scan through the headless driver, as the program starts: stores opened
// at start-up, the device clock caught up with the library, the index on
// disk afterwards.
#include <regex>

#include "../support/invoke_driver.h"
#include "tovel/core/state_doc.h"
#include "tovel/core/time.h"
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
  const std::int64_t ahead = static_cast<std::int64_t>(now_ms()) + 3'600'000;
  write_file(state_doc_path(art, "peer"), R"({"v":1,"deviceId":"peer","user":"u","hlc":)" + std::to_string(ahead) +
                                              R"(,"activity":[{"op":"x","e":"a","hlc":)" + std::to_string(ahead + 7) +
                                              R"(,"ts":1}]})");
  write_file(state_doc_path(art, "late"), R"({"v":1,"deviceId":"late")");

  write_file(art / "Wood/wood_nrm.png", tiny_png());
  write_file(art / "cloud/far.png", tiny_png());
  write_file(art / "a.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  write_file(art / ".hidden/h.png", tiny_png());
  write_file(art / "~$lock.png", tiny_png());
  write_file(art / "readme.txt", "x");
  // librsvg aborts on this text drawn at the vault's thumbnail size; the
  // scan goes on past it.
  write_file(art / "huge-text.svg",
             R"(<svg width="880" height="240" viewBox="0 0 80 240"><circle cx="5.0" r="3.333333" fill="#e0a030"/>)"
             R"(<text x="2" y="28" font-size="52000000" fill="white">Tovel</text></svg>)");
  for (auto& e : fs::recursive_directory_iterator(art)) {
    if (e.is_regular_file()) age(e.path());
  }
  write_file(art / "just-now.png", tiny_png());

  // The scan goes on after its answer; the driver stays until its last
  // progress event, however long a loaded machine takes.
  ::setenv("TOVEL_VAULT_FAKE_PLACEHOLDER", "/cloud/", 1);
  testing_support::DriverProcess driver(TOVEL_INVOKE_BIN, dir_, data);
  ::unsetenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
  auto progress_label = [](const Json& line) -> std::string {
    if (line.value("event", "") != "engine-event" || !line.contains("payload")) return {};
    const Json& p = line["payload"];
    if (p.value("type", "") != "taskProgress" || !p.contains("task")) return {};
    return p["task"].value("label", "");
  };
  auto answered = driver.request(R"({"cmd":"caps_files_scan","args":{"pluginId":"vault"}})");
  ASSERT_TRUE(answered) << "no answer";
  auto ended = driver.wait_for([&](const Json& line) { return progress_label(line) == "Scan complete"; },
                               std::chrono::minutes(5));
  ASSERT_TRUE(ended) << "the scan never ended";
  const int status = driver.finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << driver.err;
  std::vector<std::string> labels;
  Json answer;
  // This scan's labels (a later look at a file still being written may
  // follow).
  for (const auto& line : driver.seen) {
    if (line.contains("ok")) answer = line["ok"];
    if (auto label = progress_label(line); !label.empty()) labels.push_back(label);
    if (!labels.empty() && labels.back() == "Scan complete") break;
  }
  EXPECT_EQ(answer["label"], "Scanning…");
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.front(), "Scanning…");
  EXPECT_EQ(labels.back(), "Scan complete");

  auto list = parse_vault_index(read_file(data / "artistvault/scopes/vault/index/r1.json"));
  ASSERT_TRUE(list) << list.error();
  std::map<std::string, IndexEntry> by;
  for (auto& e : *list) by[e.relPath] = e;
  ASSERT_EQ(by.size(), 4u);
  EXPECT_EQ(by["huge-text.svg"].thumbState, ThumbState::failed);
  EXPECT_EQ(by["huge-text.svg"].error, "thumb: make_thumb: svg render: stopped by SIGABRT");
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
                                                  "  \"hlc\": " + std::to_string(ahead + 7) +
                                                  ",\n  \"displayName\": \"[^\"]*\"\n\\}")))
      << device;
  EXPECT_TRUE(fs::exists(state_doc_path(art, "late")));
  EXPECT_NE(driver.err.find("late.json is corrupt"), std::string::npos) << driver.err;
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
  const std::string add = R"({"cmd":"caps_files_add_root","args":{"pluginId":"vault","path":")" + lib.string() + "\"}}";
  // B joins the library first and keeps listening while A edits.
  testing_support::DriverProcess b(TOVEL_INVOKE_BIN, dir_ / "b", dir_ / "b/data");
  auto b_add = b.request(add);
  ASSERT_TRUE(b_add && b_add->contains("ok")) << (b_add ? b_add->dump() : "no answer");
  // A joins, and its clock is set an hour ahead of every wall clock (within
  // the lead a clock follows), so that only a B that received A's edit can
  // stamp above it.
  auto a = testing_support::run_tovel_invoke(TOVEL_INVOKE_BIN, dir_ / "a", dir_ / "a/data", add + "\n");
  ASSERT_TRUE(a.exited_zero()) << a.err;
  const fs::path a_device = dir_ / "a/data/artistvault/scopes/vault/device.json";
  Json ident = Json::parse(read_file(a_device));
  const std::int64_t ahead = static_cast<std::int64_t>(now_ms()) + 3'600'000;
  ident["hlc"] = ahead;
  write_file(a_device, ident.dump());
  a = testing_support::run_tovel_invoke(
      TOVEL_INVOKE_BIN, dir_ / "a", dir_ / "a/data",
      R"({"cmd":"caps_files_set_asset_meta","args":{"pluginId":"vault","id":"blake3:x","rating":4}})" "\n");
  ASSERT_TRUE(a.exited_zero()) << a.err;
  ASSERT_EQ(a.out.back(), (Json{{"ok", nullptr}}));
  auto a_id = parse_device_identity(read_file(a_device));
  ASSERT_TRUE(a_id);
  const std::int64_t stamp = a_id->hlc;
  ASSERT_GT(stamp, ahead);

  // B hears of it through the folder (a storeChanged) and catches its clock up.
  const fs::path b_device = dir_ / "b/data/artistvault/scopes/vault/device.json";
  bool caught_up = false;
  for (int i = 0; i < 60 && !caught_up; ++i) {
    b.wait_for([](const auto& j) {
      return j.is_object() && j.value("event", "") == "engine-event" && j["payload"]["type"] == "storeChanged";
    }, std::chrono::seconds(1));
    auto id = parse_device_identity(read_file(b_device));
    caught_up = id && id->hlc >= stamp;
  }
  ASSERT_TRUE(caught_up) << "B never synced A's edit";
  // Its status then carries the sync's time.
  bool synced = false;
  for (int i = 0; i < 100 && !synced; ++i) {
    auto st = b.request(R"({"cmd":"caps_files_status","args":{"pluginId":"vault"}})");
    ASSERT_TRUE(st && st->contains("ok")) << (st ? st->dump() : "no answer");
    synced = (*st)["ok"].contains("lastSyncedMs") && (*st)["ok"]["lastSyncedMs"].get<std::int64_t>() > 0;
    if (!synced) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(synced) << "caps_files_status in B has no lastSyncedMs";
  // B's next edit is stamped above the one it received.
  auto b_edit = b.request(R"({"cmd":"caps_files_set_asset_meta","args":{"pluginId":"vault","id":"blake3:x","rating":2}})");
  ASSERT_TRUE(b_edit && b_edit->contains("ok")) << (b_edit ? b_edit->dump() : "no answer");
  ASSERT_TRUE(b.finish() == 0) << b.err;

  auto b_id = parse_device_identity(read_file(dir_ / "b/data/artistvault/scopes/vault/device.json"));
  ASSERT_TRUE(b_id);
  EXPECT_GT(b_id->hlc, stamp);
  auto b_doc = state_doc_deserialize(read_file(state_doc_path(lib, b_id->deviceId)));
  ASSERT_TRUE(b_doc) << b_doc.error();
  ASSERT_TRUE(b_doc->assets.contains("blake3:x") && b_doc->assets.at("blake3:x").fields.rating);
  EXPECT_GT(b_doc->assets.at("blake3:x").fields.rating->hlc, stamp) << "B's edit is stamped above A's";
}
