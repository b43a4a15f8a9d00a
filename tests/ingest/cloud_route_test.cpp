// The cloud route of ingest jobs and of the plug-in file commands, against
// the loopback fake cloud with its storage: bundles go up as plug-in files,
// downloads are refused when their bytes do not match the stored hash.
#include <gtest/gtest.h>

#include "artist_vault/vault_commands.h"
#include "ingest/ingest_commands.h"
#include "ingest/job_table.h"
#include "ingest_env.h"
#include "plugins/plugins_app.h"
#include "storage_fixture.h"
#include "tovel/stores/vault_index.h"
#include "tovel/stores/vault_store.h"

using namespace tovel;
using namespace tovel::ingest;
using namespace tovel::ingest::testing;
using tovel::testing_support::Answer;
using tovel::testing_support::FakeCloud;

namespace {

// Joins the fake cloud and its storage with a private IngestEnv. The route added in SetUp plays
// the cloud's file functions and records each call in rpcs, so a test can check both what the
// command answered and what was sent. The environment is a member, so its variables are set before
// SetUp installs the services.
class CloudRoute : public testing_support::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    env.chip("vault", {"files:library"});
    install_plugin_services(app());
    install_vault_services(app());
    install_ingest_services(app());
    // Pauses return at once, so a test does not spend real time on them.
    ingest_state(app())->wait = [](std::chrono::milliseconds) {};
    register_ingest_commands(table);
    // Answers only POSTs to the functions named below; for others the empty result says that this
    // route has no answer.
    fake.add_route([this](const testing_support::CloudRequest& r) -> std::optional<testing_support::TestResponse> {
      const std::string rpc = "/rest/v1/rpc/";
      if (r.method != "POST" || !r.path.starts_with(rpc)) return std::nullopt;
      const std::string name = r.path.substr(rpc.size());
      Json body = Json::parse(r.body);
      // Requests are handled while the test or a job's runner goes on, so rpcs is touched only
      // under this lock, here and in calls().
      std::lock_guard l(mu);
      rpcs.emplace_back(name, body);
      // Saying that the content is not already there makes the upload go ahead.
      if (name == "pf_upload_check") return FakeCloud::json_reply(200, {{"unchanged", false}});
      if (name == "pf_register") {
        // Echoes the id and hash that were sent, so the row kept in the job can be compared with
        // the request.
        return FakeCloud::json_reply(200, {{"fileId", body["p_file_id"]}, {"v", 1}, {"gcPending", false},
                                           {"sha256", body["p_sha256"]}});
      }
      if (name == "pf_set_acl") return FakeCloud::json_reply(200, nullptr);
      if (name == "pf_download") return FakeCloud::json_reply(200, download_reply);
      return std::nullopt;
    });
  }
  // Runners use the application and this fixture, so they must be idle before either is taken
  // apart.
  void TearDown() override { EXPECT_TRUE(ingest_state(app())->wait_runners_idle(std::chrono::seconds(60))); }
  // Returns copies in order of arrival, which the caller can read without holding the lock.
  std::vector<std::pair<std::string, Json>> calls(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& c : rpcs) {
      if (c.first == name) out.push_back(c);
    }
    return out;
  }
  // The key of a stored object: organization, plug-in, user and the hash of the bytes, joined by
  // slashes. Equal bytes of one user therefore share a key.
  std::string key_of(const std::string& bytes) { return std::string(kOrg) + "/vault/" + fake.user_id + "/" + sha(bytes); }

  IngestEnv env;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> rpcs;
  nlohmann::json download_reply;
};

}  // namespace

TEST_F(CloudRoute, AJobForACloudCompanyUploadsEachBundleAsAPluginFile) {
  fs::path a = env.root() / "in" / "a.png";
  write_file(a, "cloud picture");
  Answer started = call("caps_ingest_start", {{"pluginId", "vault"},
                                              {"req", {{"items", {{{"path", a.string()}, {"fileIdBase", "a"}}}},
                                                       {"coll", "bundles"}, {"note", "n"}}},
                                              {"cloudOrg", std::string(" ") + kOrg + " "}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  // The organization was passed with a space on either side and comes back trimmed.
  EXPECT_EQ(started.value["cloudOrg"], kOrg);
  // The start command answers before the uploads are done, so the list is read only once the
  // runners are idle.
  ASSERT_TRUE(ingest_state(app())->wait_runners_idle(std::chrono::seconds(60)));
  Json j = call("caps_ingest_list", {{"pluginId", "vault"}}).value[0];
  Json it = j["items"][0];
  ASSERT_EQ(it["state"], "uploaded") << it.dump();
  EXPECT_EQ(it["row"]["v"], 1);
  // The cloud sent gcPending as false, and a false flag is left out of the row.
  EXPECT_FALSE(it["row"].contains("gcPending"));
  auto reg = calls("pf_register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].second["p_collection"], "bundles");
  // The id in the job and the one registered in the cloud must be the same, or the uploaded file
  // could not be found from the job.
  EXPECT_EQ(reg[0].second["p_file_id"], it["fileId"]);
  EXPECT_EQ(reg[0].second["p_name"], "a.png");
  EXPECT_EQ(reg[0].second["p_note"], "n");
  // The stored object is the bundle, and no team access was asked.
  auto stored = storage.object("plugin-files", std::string(kOrg) + "/vault/" + fake.user_id + "/" +
                                                   reg[0].second["p_sha256"].get<std::string>());
  ASSERT_TRUE(stored);
  fs::path got = env.root() / "got.tar.gz";
  write_file(got, *stored);
  EXPECT_EQ(run("tar -xOzf '" + got.string() + "' a.png"), "cloud picture");
  EXPECT_TRUE(calls("pf_set_acl").empty());
  EXPECT_TRUE(env.temp_names().empty());
}

TEST_F(CloudRoute, DownloadsAreCheckedAgainstTheStoredHash) {
  const std::string bytes = "stored bundle bytes";
  storage.put_object("plugin-files", key_of(bytes), bytes);
  // The spaces around the hash are on purpose: it has to be trimmed before it is compared.
  download_reply = {{"storage", {{"path", key_of(bytes)}, {"sha256", " " + sha(bytes) + " "}}}};
  Json args = {{"pluginId", "vault"}, {"coll", "bundles"}, {"fileId", "f"}, {"opts", {{"toDownloads", true}, {"v", 4}}},
               {"cloudOrg", kOrg}};
  Answer ok = call("caps_files_download_server_file", args);
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  // No name was given, so the file id "f" plus ".tar.gz" names the download.
  EXPECT_EQ(ok.value["path"], (env.downloads() / "f.tar.gz").string());
  EXPECT_EQ(read_file(env.downloads() / "f.tar.gz"), bytes);
  // Version 4 from the options must arrive as p_v. The order of the keys does not matter in this
  // comparison.
  EXPECT_EQ(calls("pf_download").back().second,
            Json({{"p_collection", "bundles"}, {"p_file_id", "f"}, {"p_org", kOrg}, {"p_plugin", "vault"}, {"p_v", 4}}));

  // Bytes that are not what their hash says are refused and not kept.
  storage.put_object("plugin-files", key_of(bytes), "tampered bytes");
  Answer bad = call("caps_files_download_server_file", args);
  testing_support::expect_refusal(bad, "invalidArgument", "the stored file does not match its hash - refusing it", false);
  // Now the key ends in one hash and the reply names another. The stored bytes fit neither, so
  // this message shows that the path is compared before the content.
  download_reply = {{"storage", {{"path", key_of(bytes)}, {"sha256", sha("other")}}}};
  testing_support::expect_refusal(call("caps_files_download_server_file", args), "invalidArgument",
                                  "file path does not match its hash", false);
  download_reply = {{"file", 1}};
  testing_support::expect_refusal(call("caps_files_download_server_file", args), "internal",
                                  "cloud: pf_download sent no storage", false);
  EXPECT_TRUE(env.temp_names().empty());
  // "f.tar.gz" is taken by the first download, so another one kept by mistake would have received
  // this numbered name.
  EXPECT_FALSE(fs::exists(env.downloads() / "f (2).tar.gz"));
}

TEST_F(CloudRoute, AnAssetGoesUpAsAPluginFileWithTeamAccess) {
  fs::path root = env.root() / "lib";
  write_file(root / "shot.exr", "exr for the cloud");
  {
    // The block lets go of the store's lock before the upload command runs, which has to look up
    // the asset in the same store.
    auto h = app().core().vault_scopes.scope_store("vault");
    std::lock_guard lock(h->mu);
    h->store.roots.push_back({"r1", root.string(), "content", 1, std::nullopt});
    ASSERT_TRUE(save_roots(h->store));
    // The entry is saved under root "r1" and holds only a relative path; together they lead to
    // lib/shot.exr, the file written above.
    IndexEntry e;
    e.id = "a1";
    e.relPath = "shot.exr";
    e.ext = "exr";
    ASSERT_TRUE(save_vault_index(h->store, "r1", {e}));
  }
  Answer a = call("caps_files_upload_asset_to_server",
                  {{"pluginId", "vault"}, {"assetId", "a1"}, {"coll", "bundles"}, {"fileId", "shot"},
                   {"opts", {{"name", "Shot"}, {"acl", "team"}}}, {"cloudOrg", kOrg}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["fileId"], "shot");
  auto acl = calls("pf_set_acl");
  // The "team" option leads to exactly one access call, made for the id that was just uploaded.
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0].second["p_file_id"], "shot");
  // The name from the options wins over the file's own name, shot.exr.
  EXPECT_EQ(calls("pf_register").at(0).second["p_name"], "Shot");
  EXPECT_TRUE(env.temp_names().empty());
}
