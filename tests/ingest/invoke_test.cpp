// The headless driver as a real child process, killed with SIGKILL while an
// item uploads: the next run finds the item queued and runs nothing until
// it is resumed; the job file stays readable throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "fake_team_server.h"
#include "ingest_env.h"
#include "invoke_driver.h"
#include "tovel/core/json.h"

using namespace tovel;
using namespace tovel::ingest::testing;
using tovel::testing_support::DriverProcess;
using tovel::testing_support::FakeTeamServer;

namespace {

std::string line(const std::string& cmd, const Json& args) { return Json({{"cmd", cmd}, {"args", args}}).dump(); }

}  // namespace

TEST(IngestInvoke, KilledWhileUploadingThenResumed) {
  IngestEnv env;
  env.chip("vault", {"files:library"});
  FakeTeamServer server;
  server.hold_uploads();
  Json items = Json::array();
  for (const char* n : {"a.png", "b.exr", "c.glb"}) {
    fs::path p = env.root() / "in" / n;
    write_file(p, std::string("content of ") + n);
    items.push_back({{"path", p.string()}, {"fileIdBase", fs::path(n).stem().string()}});
  }
  const fs::path work1 = env.root() / "run1", work2 = env.root() / "run2";
  fs::create_directories(work1);
  fs::create_directories(work2);
  const Json session = {{"serverUrl", server.url()}, {"token", server.token}};

  DriverProcess first(TOVEL_INVOKE_BIN, work1, env.data());
  ASSERT_TRUE(first.request(line("set_server_session", session)).value().contains("ok"));
  auto started = first.request(line("caps_ingest_start",
                                    {{"pluginId", "vault"}, {"req", {{"items", items}, {"coll", "bundles"}, {"lanes", 1}}}}));
  ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
  const std::string id = (*started)["ok"]["id"];
  const fs::path job_file = env.data() / "plugins-data" / "vault" / "ingest" / (id + ".json");

  // Reads the job file over and over while the runs go on.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, unreadable{0};
  std::thread reader([&] {
    while (!stop) {
      std::error_code ec;
      if (fs::exists(job_file, ec)) {
        auto j = parse_json_strict(read_file(job_file));
        ++reads;
        if (!j || !j->is_object() || !j->contains("items")) ++unreadable;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  ASSERT_EQ(server.wait_requests(1), 1u);  // the first upload is under way, unanswered
  std::string on_disk = read_file(job_file);
  EXPECT_NE(on_disk.find("\"uploading\""), std::string::npos) << on_disk;
  const pid_t first_pid = first.pid();
  first.kill_hard();
  EXPECT_TRUE(WIFSIGNALED(first.finish()));
  server.release();
  // The killed process left its bundle in the temporary folder.
  const std::string dead_bundle = "tovel-sf-bundle-" + std::to_string(first_pid) + "-";
  bool left = false;
  for (const auto& name : env.temp_names()) left = left || name.starts_with(dead_bundle);
  EXPECT_TRUE(left);

  DriverProcess second(TOVEL_INVOKE_BIN, work2, env.data());
  ASSERT_TRUE(second.request(line("set_server_session", session)).value().contains("ok"));
  auto listed = second.request(line("caps_ingest_list", {{"pluginId", "vault"}}));
  ASSERT_TRUE(listed && listed->contains("ok"));
  ASSERT_EQ((*listed)["ok"].size(), 1u);
  const Json job = (*listed)["ok"][0];
  for (const auto& it : job["items"]) {
    EXPECT_EQ(it["state"], "queued") << it.dump();
    EXPECT_FALSE(it.contains("error"));
  }
  EXPECT_EQ(job["items"][0]["attempts"], 1);
  // Nothing runs until resumed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.seen().size(), 1u);
  for (const auto& name : env.temp_names()) EXPECT_FALSE(name.starts_with("tovel-sf-bundle-")) << name;

  auto resumed = second.request(line("caps_ingest_resume", {{"pluginId", "vault"}}));
  ASSERT_TRUE(resumed && resumed->contains("ok"));
  Json last;
  for (int i = 0; i < 300; ++i) {
    last = second.request(line("caps_ingest_list", {{"pluginId", "vault"}})).value()["ok"][0];
    bool all = true;
    for (const auto& it : last["items"]) all = all && it["state"] == "uploaded";
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& it : last["items"]) EXPECT_EQ(it["state"], "uploaded") << it.dump();
  EXPECT_EQ(server.files().size(), 3u);
  // The final progress of the job reached the interface.
  bool final_event = false;
  for (int i = 0; i < 100 && !final_event; ++i) {
    for (const auto& l : second.seen) {
      if (l.value("event", "") == "engine-event" && l["payload"]["type"] == "taskProgress" &&
          l["payload"]["task"]["id"] == "ingest:" + id && l["payload"]["task"]["label"] == "Uploaded 3 of 3" &&
          l["payload"]["task"]["state"] == "done") {
        final_event = true;
      }
    }
    if (!final_event) second.next(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(final_event);
  second.finish();
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_TRUE(parse_json_strict(read_file(job_file)).has_value());
}

// Job files nested past the reader's limit (a deep `meta`, one whose stored
// form grew with the square of its depth) are moved aside whole; the other
// jobs list, and rewriting one keeps its stored form in proportion.
TEST(IngestInvoke, DeepJobFilesAreMovedAsideAndTheRestServes) {
  IngestEnv env;
  env.chip("vault", {"files:library"});
  const fs::path dir = env.data() / "plugins-data" / "vault" / "ingest";
  const std::string deep = read_file(TOVEL_FINDINGS_DIR "/ingest_job/ingest-job-deep-meta.json");
  const std::string grows = read_file(TOVEL_FINDINGS_DIR "/ingest_job/ingest-job-meta-grows.json");
  ASSERT_GT(deep.size(), 200'000u);
  ASSERT_GT(grows.size(), 20'000u);
  write_file(dir / "j.json", deep);
  write_file(dir / "g.json", grows);
  // A job whose stored form reaches the limit exactly: the job is level 1.
  auto job = [](const std::string& id, std::size_t meta_levels) {
    return R"({"id":")" + id + R"(","scope":"vault","coll":"c","items":[],"createdAt":1,"updatedAt":2,"meta":)" +
           std::string(meta_levels, '[') + "0" + std::string(meta_levels, ']') + "}";
  };
  write_file(dir / "ok.json", job("ok", 2));
  write_file(dir / "edge.json", job("edge", kJsonMaxDepth - 1));
  const fs::path work = env.root() / "run";
  fs::create_directories(work);

  DriverProcess driver(TOVEL_INVOKE_BIN, work, env.data());
  auto listed = driver.request(line("caps_ingest_list", {{"pluginId", "vault"}}));
  ASSERT_TRUE(listed && listed->contains("ok")) << (listed ? listed->dump() : read_file(work / "err"));
  std::set<std::string> ids;
  for (const auto& j : (*listed)["ok"]) ids.insert(j["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"ok", "edge"}));
  EXPECT_FALSE(fs::exists(dir / "j.json"));
  EXPECT_FALSE(fs::exists(dir / "g.json"));
  EXPECT_EQ(read_file(dir / "j.json.corrupt"), deep);
  EXPECT_EQ(read_file(dir / "g.json.corrupt"), grows);
  const std::string err = read_file(work / "err");
  EXPECT_NE(err.find("g.json is corrupt (recursion limit exceeded at line 1 column"), std::string::npos) << err;

  auto gone = driver.request(line("caps_ingest_cancel", {{"pluginId", "vault"}, {"jobId", "g"}}));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->contains("err")) << gone->dump();
  EXPECT_EQ(read_file(dir / "g.json.corrupt"), grows);
  for (const char* id : {"ok", "edge"}) {
    auto cancelled = driver.request(line("caps_ingest_cancel", {{"pluginId", "vault"}, {"jobId", id}}));
    ASSERT_TRUE(cancelled && cancelled->contains("ok")) << id << ": " << (cancelled ? cancelled->dump() : "");
    const std::string stored = read_file(dir / (std::string(id) + ".json"));
    auto reread = parse_json_strict(stored);
    ASSERT_TRUE(reread) << id << ": " << reread.error();
    EXPECT_TRUE((*reread)["cancelled"].get<bool>());
    // Two spaces per level on lines of their own: the deepest job stays
    // within tens of kilobytes.
    EXPECT_LT(stored.size(), 40'000u) << id;
  }
  EXPECT_TRUE(driver.request(line("caps_ingest_list", {{"pluginId", "vault"}})).value().contains("ok"));
}
