// The two plug-in file commands through the real command table: a library
// asset packed with extras and uploaded with its ACL, and plug-in files
// saved whole or as one member into the Downloads folder.
#include <gtest/gtest.h>

#include "artist_vault/asset_lookup.h"
#include "artist_vault/vault_commands.h"
#include "fake_team_server.h"
#include "handler.h"
#include "ingest/bundle.h"
#include "ingest/job_table.h"
#include "ingest_env.h"
#include "plugins/plugins_app.h"
#include "test_app.h"
#include "tovel/core/base64.h"
#include "tovel/core/log.h"
#include "tovel/stores/vault_index.h"
#include "tovel/stores/vault_store.h"

using namespace tovel;
using namespace tovel::ingest;
using namespace tovel::ingest::testing;
using tovel::testing_support::FakeTeamServer;

namespace {

// Fixture whose tests send commands through the real command table to an app signed in to a fake
// server. Requests the server receives are read back with server.seen(), and files on disk are
// looked up through env. Members are destroyed in reverse order, so the table and the app go
// before the server and the folders they use.
class TransferCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    init_logging();
    env.chip("vault", {"files:library"});
    env.chip("nogrant", {"data:doc"});
    install_plugin_services(*app.app);
    install_vault_services(*app.app);
    table = build_command_table();
    *app.state->server_session = ServerSession{server.url(), server.token};
  }
  // One asset "a1" of the "vault" scope, the file shot.exr under a root.
  fs::path asset(const std::string& bytes) {
    fs::path root = env.root() / "lib";
    write_file(root / "shots" / "shot.exr", bytes);
    auto h = app.app->core().vault_scopes.scope_store("vault");
    // The store stays locked until both the roots and the index are saved. The root id "r1" ties
    // the two together: the index entry's relPath is relative to that root's folder.
    std::lock_guard lock(h->mu);
    h->store.roots.push_back({"r1", root.string(), "content", 1, std::nullopt});
    EXPECT_TRUE(save_roots(h->store));
    IndexEntry e;
    e.id = "a1";
    e.relPath = "shots/shot.exr";
    e.ext = "exr";
    EXPECT_TRUE(save_vault_index(h->store, "r1", {e}));
    return root / "shots" / "shot.exr";
  }
  // The answer is dereferenced unchecked. Its ok flag tells success from failure, and value holds
  // either the result or the error object.
  testing_support::Answer call(const std::string& cmd, Json args) { return *app.call(*table, cmd, std::move(args)); }
  // Every upload goes to the same place, which the server sees as
  // /v1/plugin-files/vault/bundles/shot. Tests change single arguments afterwards to reach the
  // other refusals.
  Json upload(Json opts, Json org = nullptr) {
    return Json({{"pluginId", "vault"}, {"assetId", "a1"}, {"coll", "bundles"}, {"fileId", "shot"},
                 {"opts", std::move(opts)}, {"cloudOrg", std::move(org)}});
  }
  Json download(Json opts, std::string file_id = "shot") {
    return Json({{"pluginId", "vault"}, {"coll", "bundles"}, {"fileId", file_id}, {"opts", std::move(opts)},
                 {"cloudOrg", nullptr}});
  }
  // A bundle on the server: the asset and the extras.
  void stored_bundle(const std::string& file_id, const std::vector<ExtraMember>& extras) {
    fs::path src = env.root() / "src" / "Shot.EXR";
    write_file(src, "exr bytes");
    auto b = pack_bundle(src, extras);
    // In a helper a failed ASSERT leaves only the helper, which must return void for that; the
    // calling test goes on without the stored file.
    ASSERT_TRUE(b);
    server.put_file("/v1/plugin-files/vault/bundles/" + file_id, read_file(*b));
    // The packed file belongs to the caller, who has to delete it once the bytes are on the
    // server.
    fs::remove(*b);
  }

  IngestEnv env;
  FakeTeamServer server;
  testing_support::TestApp app;
  std::shared_ptr<CommandTable> table;
};

}  // namespace

TEST_F(TransferCommands, UploadPacksTheAssetWithExtrasAndSetsTheTeamAcl) {
  fs::path src = asset(std::string(30000, 'e'));
  // The odd input checks clean-up of values: " team " is trimmed to "team", and
  // "./meta//info\a.json" loses its "./" and its empty part and has the backslash turned into a
  // slash, which gives meta/info/a.json.
  auto a = call("caps_files_upload_asset_to_server",
                upload({{"name", "Shot one"},
                        {"note", "first"},
                        {"acl", " team "},
                        {"extra", {{{"name", "./meta//info\\a.json"}, {"dataB64", base64_encode("{\"k\":1}")}}}}}));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["v"], 1);
  auto seen = server.seen();
  // The file goes up first and the ACL follows as a request of its own, so the order of the two
  // entries matters here.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/plugin-files/vault/bundles/shot");
  EXPECT_EQ(seen[0].headers["x-tovel-name"], "Shot one");
  EXPECT_EQ(seen[0].headers["x-tovel-note"], "first");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/v1/plugin-files/vault/bundles/shot/acl");
  EXPECT_EQ(seen[1].body, R"({"mode":"team"})");
  fs::path got = env.root() / "got.tar.gz";
  write_file(got, seen[0].body);
  // The asset comes first under its bare file name, without the "shots" folder, and the extras
  // follow.
  EXPECT_EQ(run("tar -tzf '" + got.string() + "'"), "shot.exr\nmeta/info/a.json\n");
  EXPECT_EQ(run("tar -xOzf '" + got.string() + "' meta/info/a.json"), "{\"k\":1}");
  EXPECT_TRUE(env.temp_names().empty());

  // Private sends no ACL request; a failing ACL only logs.
  ASSERT_TRUE(call("caps_files_upload_asset_to_server", upload({{"name", "n"}, {"acl", "private"}})).ok);
  // Two requests from the first upload and one from this one make three.
  EXPECT_EQ(server.seen().size(), 3u);
  // By the time the PUT fails the file is already stored, so the command still reports success and
  // leaves a single line in the log.
  server.script("PUT", {500, "acl down"});
  auto warned = call("caps_files_upload_asset_to_server", upload({{"name", "n"}, {"acl", "team"}}));
  EXPECT_TRUE(warned.ok) << warned.value.dump();
  int warnings = 0;
  for (const auto& e : log_ring_snapshot()) {
    warnings += e.message == "upload shot: team acl not applied: set acl: server HTTP 500: acl down" ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1);
}

// The asset swapped for a link right after the check: the bundle holds the
// checked file's bytes, never the link target's.
TEST_F(TransferCommands, UploadPacksTheCheckedFileNotALinkSwappedInAfter) {
  fs::path src = asset("the asset's own bytes");
  write_file(env.root() / "secret.txt", "outside bytes");
  // Clears the hook even when an ASSERT leaves the test early. The hook captures this test's
  // fixture by reference, so one left in place would run later against a destroyed object.
  struct Unhook {
    ~Unhook() { vault::set_asset_opened_hook(nullptr); }
  } unhook;
  // Replaces the asset's path with a link to another file. Only a command that keeps reading the
  // file it has already opened gets the right bytes; opening the path again would follow the link
  // to "outside bytes".
  vault::set_asset_opened_hook([&](const std::string& p) {
    fs::remove(p);
    fs::create_symlink(env.root() / "secret.txt", p);
  });
  auto a = call("caps_files_upload_asset_to_server", upload({{"name", "n"}}));
  ASSERT_TRUE(a.ok) << a.value.dump();
  // Proves that the hook ran; without this check the test would also pass if no swap had taken
  // place.
  ASSERT_TRUE(fs::is_symlink(src));
  fs::path got = env.root() / "got.tar.gz";
  write_file(got, server.seen().at(0).body);
  EXPECT_EQ(run("tar -tzf '" + got.string() + "'"), "shot.exr\n");
  EXPECT_EQ(run("tar -xOzf '" + got.string() + "' shot.exr"), "the asset's own bytes");
}

TEST_F(TransferCommands, UploadRefusals) {
  asset("x");
  // The message is compared as a prefix because the base64 errors end in a detail. The ACL is
  // case-sensitive, and "./" is refused because nothing is left once it is cleaned up. The decoder
  // is strict: "YQ" lacks its padding, "Y-==" uses a character outside the standard alphabet, and
  // in "YR==" the R stands for 17, or 010001, whose last four bits are unused and must be zero.
  struct Case {
    Json opts;
    std::string message;
  } cases[] = {
      {{{"name", "n"}, {"acl", "Team"}}, "unsupported acl 'Team' (team | private)"},
      {{{"name", "n"}, {"extra", {{{"name", "/etc/passwd"}, {"dataB64", ""}}}}}, "invalid extra member name (absolute)"},
      {{{"name", "n"}, {"extra", {{{"name", "a/../b"}, {"dataB64", ""}}}}}, "invalid extra member name"},
      {{{"name", "n"}, {"extra", {{{"name", "C:x"}, {"dataB64", ""}}}}}, "invalid extra member name"},
      {{{"name", "n"}, {"extra", {{{"name", "./"}, {"dataB64", ""}}}}}, "invalid extra member name"},
      {{{"name", "n"}, {"extra", {{{"name", "m.txt"}, {"dataB64", "YQ"}}}}}, "extra 'm.txt': bad base64: "},
      {{{"name", "n"}, {"extra", {{{"name", "m.txt"}, {"dataB64", "YR=="}}}}}, "extra 'm.txt': bad base64: "},
      {{{"name", "n"}, {"extra", {{{"name", "m.txt"}, {"dataB64", "Y-=="}}}}}, "extra 'm.txt': bad base64: "},
  };
  for (const auto& c : cases) {
    auto a = call("caps_files_upload_asset_to_server", upload(c.opts));
    ASSERT_FALSE(a.ok) << c.message;
    EXPECT_EQ(a.value["code"], "invalidArgument") << c.message;
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with(c.message)) << a.value.dump();
  }
  // Each of these is refused before anything is sent, so a bad extra can't leave a half-made
  // upload on the server.
  EXPECT_TRUE(server.seen().empty());
  Json args = upload({{"name", "n"}});
  args["assetId"] = "zz";
  // The whole error object is compared, so this one must carry no "retryable" key, unlike the
  // sign-in error below.
  EXPECT_EQ(call("caps_files_upload_asset_to_server", args).value,
            Json::parse(R"({"code":"notFound","message":"no asset zz"})"));
  args = upload({{"name", "n"}});
  // The collection becomes one segment of the request path, and a slash in it would add another.
  args["coll"] = "a/b";
  EXPECT_EQ(call("caps_files_upload_asset_to_server", args).value["message"], "invalid collection 'a/b'");
  // Signing out comes last because both commands fail from here on, whatever their arguments. The
  // error is marked retryable, since the same call can work after signing in.
  app.state->server_session->reset();
  for (const char* cmd : {"caps_files_upload_asset_to_server", "caps_files_download_server_file"}) {
    Json a = call(cmd, std::string(cmd).find("upload") != std::string::npos ? upload({{"name", "n"}}) : download(nullptr)).value;
    EXPECT_EQ(a, Json::parse(R"({"code":"invalidState","message":"not signed in to a team server","retryable":true})")) << cmd;
  }
  EXPECT_TRUE(env.temp_names().empty());
}

TEST_F(TransferCommands, DownloadsSaveWholeFilesAndMembersUnderFreeNames) {
  stored_bundle("shot", {{"textures/x/y/albedo.png", "albedo bytes"}, {"notes.txt", "n"}});
  fs::create_directories(env.downloads());
  // Takes the wanted name, so the download must pick another. The number goes before the whole
  // ".tar.gz" and not just before ".gz", giving "Shot (2).tar.gz".
  write_file(env.downloads() / "Shot.tar.gz", "already here");
  auto whole = call("caps_files_download_server_file", download({{"toDownloads", true}, {"fileName", " Shot.tar.gz "}}));
  ASSERT_TRUE(whole.ok) << whole.value.dump();
  EXPECT_EQ(whole.value["path"], (env.downloads() / "Shot (2).tar.gz").string());
  EXPECT_EQ(whole.value["bytes"], fs::file_size(env.downloads() / "Shot (2).tar.gz"));
  EXPECT_EQ(read_file(env.downloads() / "Shot.tar.gz"), "already here");

  // Without a name: the file id; a hostile name stays inside the folder.
  auto named = call("caps_files_download_server_file", download({{"toDownloads", true}}));
  // The id "shot" gets ".tar.gz" added. It needs no number, because on a case-sensitive file
  // system it doesn't clash with "Shot.tar.gz".
  EXPECT_EQ(named.value["path"], (env.downloads() / "shot.tar.gz").string());
  auto hostile = call("caps_files_download_server_file", download({{"toDownloads", true}, {"fileName", "../../etc/passwd"}}));
  // Just the last part of the path is kept, so the steps upwards are dropped.
  EXPECT_EQ(hostile.value["path"], (env.downloads() / "passwd").string());
  auto reserved = call("caps_files_download_server_file", download({{"toDownloads", true}, {"fileName", "CON.txt"}}));
  // CON is a device name on Windows even with an extension, so it gets an underscore in front.
  EXPECT_EQ(reserved.value["path"], (env.downloads() / "_CON.txt").string());

  // One member, matched by its last name without regard to ASCII case.
  write_file(env.downloads() / "what--now.png", "taken");
  // The folder in the request is ignored: "textures/Albedo.PNG" finds textures/x/y/albedo.png. In
  // the file name "?" and ":" each become "-", giving "what--now.png", which is taken, so the
  // number 2 is added.
  auto member = call("caps_files_download_server_file",
                     download({{"toDownloads", true}, {"member", "textures/Albedo.PNG"}, {"fileName", "what?:now.png"}}));
  ASSERT_TRUE(member.ok) << member.value.dump();
  EXPECT_EQ(member.value["path"], (env.downloads() / "what--now (2).png").string());
  EXPECT_EQ(member.value["bytes"], 12);
  EXPECT_EQ(read_file(env.downloads() / "what--now (2).png"), "albedo bytes");

  // Not into Downloads: the fetched file itself, or a private member folder.
  auto temp = call("caps_files_download_server_file", download(nullptr));
  ASSERT_TRUE(temp.ok);
  fs::path t = temp.value["path"].get<std::string>();
  // The fetched file lies directly in the temp folder, readable by its owner alone. The command
  // leaves it for the caller, so the test deletes it to keep the last check on temp names
  // meaningful.
  EXPECT_EQ(t.parent_path(), env.tmp());
  EXPECT_EQ(mode_of(t), 0600u);
  fs::remove(t);
  auto in_temp = call("caps_files_download_server_file", download({{"member", "notes.txt"}}));
  ASSERT_TRUE(in_temp.ok);
  fs::path m = in_temp.value["path"].get<std::string>();
  EXPECT_EQ(m.filename(), "notes.txt");
  // A member keeps its own file name, so it gets a fresh folder to itself, and that folder is what
  // has to be removed afterwards.
  EXPECT_EQ(mode_of(m.parent_path()), 0700u);
  EXPECT_TRUE(m.parent_path().filename().string().starts_with("tovel-sf-member-"));
  fs::remove_all(m.parent_path());

  // "dir/" has nothing after its last slash, so no name is left to look for, whether or not the
  // file is meant for Downloads.
  struct Case {
    Json opts;
    std::string code, message;
  } cases[] = {
      {{{"member", "nothere.png"}}, "notFound", "member 'nothere.png' is not in the bundle"},
      {{{"member", "dir/"}}, "invalidArgument", "empty member name"},
      {{{"member", "dir/"}, {"toDownloads", true}}, "invalidArgument", "empty member name"},
  };
  for (const auto& c : cases) {
    auto a = call("caps_files_download_server_file", download(c.opts));
    EXPECT_EQ(a.value, Json({{"code", c.code}, {"message", c.message}, {"retryable", false}})) << c.opts.dump();
  }
  auto gone = call("caps_files_download_server_file", download(nullptr, "gone"));
  EXPECT_EQ(gone.value["message"], "download: no such file — gone");
  // Covers the failed calls too: the bundle fetched to look for "nothere.png" must be gone as
  // well.
  EXPECT_TRUE(env.temp_names().empty());
  for (const auto& e : fs::directory_iterator(env.downloads())) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

TEST_F(TransferCommands, AShortMemberIsRefusedAndNothingIsLeft) {
  // A bundle whose member's header claims more bytes than follow it.
  fs::path src = env.root() / "src" / "big.exr";
  std::string bytes(300000, '\0');
  // Fills the file with a varying pattern: each byte is the low eight bits of a product shifted
  // right by 13. For i = 1 that is 324027, whose low byte is 187.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(src, bytes);
  auto b = pack_bundle(src);
  ASSERT_TRUE(b);
  fs::path cut = env.root() / "cut.tar.gz";
  // The cut is made in the unpacked tar stream, which is then compressed again, so the gzip layer
  // is complete and only the member is short. Its header claims 300000 bytes, but at most 99488
  // can follow the 512-byte header. The shell reports the status of the last gzip, so the first
  // one may be stopped by head without failing the check.
  ASSERT_EQ(std::system(("gzip -dc '" + b->string() + "' | head -c 100000 | gzip -1 > '" + cut.string() + "'").c_str()), 0);
  fs::remove(*b);
  server.put_file("/v1/plugin-files/vault/bundles/cut", read_file(cut));
  auto a = call("caps_files_download_server_file", download({{"member", "big.exr"}, {"toDownloads", true}}, "cut"));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "io");
  EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("truncated bundle: member has ")) << a.value.dump();
  // The shortfall shows only while the member is being copied, so neither the final name nor the
  // partial file may remain.
  EXPECT_FALSE(fs::exists(env.downloads() / "big.exr"));
  EXPECT_FALSE(fs::exists(env.downloads() / "big.exr.part"));
  EXPECT_TRUE(env.temp_names().empty());
}
