// The plug-in file requests against a loopback team server, the reply
// errors, the download names and the route of a chip's files.
#include <gtest/gtest.h>

#include "fake_team_server.h"
#include "ingest/server_files.h"
#include "ingest_env.h"
#include "plugins/plugins_app.h"
#include "test_app.h"

using namespace tovel;
using namespace tovel::ingest;
using namespace tovel::ingest::testing;
using tovel::testing_support::FakeTeamServer;

namespace {

// Sets retryable to false. Errors expected to be retryable are written out in full where they are
// needed.
ApiError err(ApiErrorCode c, std::string m) { return ApiError{c, std::move(m), false}; }

}  // namespace

// White space around the base goes first and then its closing slash, while its own path stays.
// Each segment is encoded by bytes, so the letter é becomes %C3%A9.
TEST(PluginFileUrl, EncodesEachSegmentAndChecksIdentifiers) {
  EXPECT_EQ(plugin_file_url(" http://h:1/base/ \n", "vault", "my coll", "caf\xc3\xa9~x").value(),
            "http://h:1/base/v1/plugin-files/vault/my%20coll/caf%C3%A9~x");
  // Letters, digits, dash, dot, underscore and tilde pass through. The percent sign is encoded as
  // well, so text that is already encoded would be encoded twice.
  EXPECT_EQ(encode_path_segment("a-._~Z9+%/"), "a-._~Z9%2B%25%2F");
  EXPECT_EQ(encode_path_segment(""), "");
  EXPECT_EQ(plugin_file_url("http://h", "", "c", "f").error(), err(ApiErrorCode::InvalidArgument, "invalid plugin id ''"));
  EXPECT_EQ(plugin_file_url("http://h", "p", "a/b", "f").error(),
            err(ApiErrorCode::InvalidArgument, "invalid collection 'a/b'"));
  // Encoding wouldn't change two dots, and they would climb a level in the path, so such a name
  // has to be refused.
  EXPECT_EQ(plugin_file_url("http://h", "p", "c", "..").error(), err(ApiErrorCode::InvalidArgument, "invalid fileId '..'"));
}

TEST(ServerReplyError, ByStatusWithTheServersDetail) {
  // Two spaces lead the body to show the order of steps: it is cut to 300 characters and then
  // trimmed, which leaves the 298 expected below.
  std::string html = "  <html>" + std::string(1000, 'x');
  // The detail comes from the error key when that is a string; a number there makes the whole body
  // the detail. 413 ignores the body, and 507 drops the area from its message.
  struct Case {
    std::string area;
    long status;
    std::string body;
    ApiError want;
  } cases[] = {
      {"upload", 400, R"({"error":"bad name"})", err(ApiErrorCode::InvalidArgument, "upload: bad name")},
      {"upload", 401, "", err(ApiErrorCode::PermissionDenied, "upload: not signed in or session expired")},
      {"set acl", 403, R"({"error":"not yours"})", err(ApiErrorCode::PermissionDenied, "set acl: server refused — not yours")},
      {"upload", 404, R"({"error":"gone"})", err(ApiErrorCode::NotFound, "upload: no such file — gone")},
      {"upload", 413, "too big", err(ApiErrorCode::InvalidArgument, "upload: file too large for the server (cap 512 MB)")},
      {"upload", 507, R"({"error":"disk full"})", err(ApiErrorCode::Io, "storage quota exceeded — disk full")},
      {"download", 502, html, err(ApiErrorCode::Internal, "download: server HTTP 502: " + html.substr(2, 298))},
      {"download", 500, R"({"error":5})", err(ApiErrorCode::Internal, R"(download: server HTTP 500: {"error":5})")},
  };
  for (const auto& c : cases) EXPECT_EQ(server_reply_error(c.area, c.status, c.body), c.want) << c.status;
}

// Numbering starts at 2 and goes before the extension. .TAR.GZ counts as one extension, a.b.c has
// only .c, and .env has none because its dot leads the name. With x.png and x (2).png both taken,
// the next is 3.
TEST(UniqueDownloadPath, CountsPastTakenNames) {
  IngestEnv env;
  fs::path d = env.root() / "dl";
  for (const char* taken : {"Foo.TAR.GZ", ".env", "a.b.c", "plain", "x.png", "x (2).png"}) write_file(d / taken, "");
  EXPECT_EQ(unique_download_path(d, "Foo.TAR.GZ"), d / "Foo (2).TAR.GZ");
  EXPECT_EQ(unique_download_path(d, ".env"), d / ".env (2)");
  EXPECT_EQ(unique_download_path(d, "a.b.c"), d / "a.b (2).c");
  EXPECT_EQ(unique_download_path(d, "plain"), d / "plain (2)");
  EXPECT_EQ(unique_download_path(d, "x.png"), d / "x (3).png");
  EXPECT_EQ(unique_download_path(d, "new.png"), d / "new.png");
}

class ServerTransfers : public ::testing::Test {
 protected:
  // The closing slash is deliberate: the request targets checked below would contain a double
  // slash if it weren't removed.
  ServerSession session() { return {server.url() + "/", server.token}; }
  IngestEnv env;
  FakeTeamServer server;
};

// The body is checked byte for byte along with its declared length.
TEST_F(ServerTransfers, UploadStreamsTheFileWithItsHeaders) {
  fs::path f = env.root() / "b.tar.gz";
  std::string bytes(200000, 'q');
  write_file(f, bytes);
  auto r = upload_to_studio_server(session(), "vault", "bundles", "shot-0a1b2c3d", "sh\xc3\xb6t.exr", "a\nnote", f);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["v"], 1);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/plugin-files/vault/bundles/shot-0a1b2c3d");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer team-token");
  EXPECT_EQ(seen[0].headers["content-type"], "application/octet-stream");
  EXPECT_EQ(seen[0].headers["content-length"], "200000");
  // Characters a header can't carry become underscores. The letter ö is two bytes but gives a
  // single underscore, so replacement goes by character. In the note, the newline would otherwise
  // end the header.
  EXPECT_EQ(seen[0].headers["x-tovel-name"], "sh_t.exr");
  EXPECT_EQ(seen[0].headers["x-tovel-note"], "a_note");
  EXPECT_EQ(seen[0].body, bytes);
}

TEST_F(ServerTransfers, UploadRefusals) {
  fs::path empty = env.root() / "empty";
  write_file(empty, "");
  EXPECT_EQ(upload_to_studio_server(session(), "p", "c", "f", "n", "", empty).error(),
            internal_error("empty bundle archive"));
  // The empty archive is refused before a connection is made.
  EXPECT_TRUE(server.seen().empty());
  auto missing = upload_to_studio_server(session(), "p", "c", "f", "n", "", env.root() / "none");
  EXPECT_EQ(missing.error().code, ApiErrorCode::Io);

  fs::path f = env.root() / "b";
  write_file(f, "data");
  // A 200 alone isn't success: the reply has to be JSON, and an empty body isn't.
  server.script("POST", {200, ""});
  auto blank = upload_to_studio_server(session(), "p", "c", "f", "n", "", f);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, ApiErrorCode::Internal);
  EXPECT_TRUE(blank.error().message.starts_with("upload response: ")) << blank.error().message;
  // The parser has to stop at its depth limit instead of recursing 100,000 levels and exhausting
  // the stack. Column 128 is the 128th bracket.
  server.script("POST", {200, std::string(100'000, '[') + std::string(100'000, ']')});
  auto deep = upload_to_studio_server(session(), "p", "c", "f", "n", "", f);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), internal_error("upload response: recursion limit exceeded at line 1 column 128"));
  server.script("POST", {403, R"({"error":"read-only"})"});
  EXPECT_EQ(upload_to_studio_server(session(), "p", "c", "f", "n", "", f).error(),
            err(ApiErrorCode::PermissionDenied, "upload: server refused — read-only"));
  // The prefix tells a request that got no reply, "upload send", from a reply that couldn't be
  // read, "upload response".
  auto unreachable = upload_to_studio_server({"http://127.0.0.1:1", "t"}, "p", "c", "f", "n", "", f);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, ApiErrorCode::Io);
  EXPECT_TRUE(unreachable.error().message.starts_with("upload send: ")) << unreachable.error().message;
}

// The file's URL gains /acl, and errors use the area "set acl" in place of "upload".
TEST_F(ServerTransfers, AclIsAJsonPut) {
  ASSERT_TRUE(set_server_file_acl(session(), "vault", "c", "f", "team"));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/v1/plugin-files/vault/c/f/acl");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"mode":"team"})");
  server.script("PUT", {500, "boom"});
  EXPECT_EQ(set_server_file_acl(session(), "vault", "c", "f", "team").error(),
            err(ApiErrorCode::Internal, "set acl: server HTTP 500: boom"));
}

// On success the caller owns the file and has to delete it; on failure there is nothing to delete.
TEST_F(ServerTransfers, FetchWritesAPrivateTemporaryFileOrNothing) {
  std::string bytes(100000, 'z');
  server.put_file("/v1/plugin-files/vault/c/f", bytes);
  auto got = fetch_server_file(session(), "vault", "c", "f", 3);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(server.seen().back().target, "/v1/plugin-files/vault/c/f?v=3");
  EXPECT_EQ(got->parent_path(), env.tmp());
  EXPECT_TRUE(got->filename().string().starts_with("tovel-sf-download-"));
  EXPECT_TRUE(got->filename().string().ends_with(".tar.gz"));
  // Readable and writable by the owner alone, since the shared temporary folder may be open to
  // other users.
  EXPECT_EQ(mode_of(*got), 0600u);
  EXPECT_EQ(read_file(*got), bytes);
  // Removed here so that the last check sees only what the failed downloads left.
  fs::remove(*got);

  EXPECT_EQ(fetch_server_file(session(), "vault", "c", "other", std::nullopt).error(),
            err(ApiErrorCode::NotFound, "download: no such file — gone"));
  // Without a version the query is left out entirely.
  EXPECT_EQ(server.seen().back().target, "/v1/plugin-files/vault/c/other");
  EXPECT_EQ(fetch_server_file({server.url(), "wrong"}, "vault", "c", "f", std::nullopt).error(),
            err(ApiErrorCode::PermissionDenied, "download: not signed in or session expired"));
  auto unreachable = fetch_server_file({"http://127.0.0.1:1", "t"}, "vault", "c", "f", std::nullopt);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("download send: ")) << unreachable.error().message;
  // Covers a missing file, a refused token and a server that can't be reached.
  EXPECT_TRUE(env.temp_names().empty());
}

class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    env.chip("vault", {"files:library"});
    env.chip("nogrant", {"data:doc"});
    env.company_chip("studio", {"files:library"});
    install_plugin_services(*app.app);
  }
  // Passing nullopt signs out; the routes are worked out afresh on each call, so a change takes
  // effect at once.
  void team(std::optional<ServerSession> s) { *app.state->server_session = std::move(s); }
  void company(std::optional<ServerSession> s) { *app.state->storage_session = std::move(s); }
  std::expected<FileServerRoute, ApiError> route(const std::string& chip, std::optional<std::string> org = {}) {
    return company_file_server_for_plugin(*app.app, chip, org);
  }
  IngestEnv env;
  testing_support::TestApp app;
};

// Sessions are added one at a time, so each block shows what the new one overrides.
TEST_F(FileRoutes, TeamServerThenCompanyThenCloud) {
  const ApiError signed_out{ApiErrorCode::InvalidState, "not signed in to a team server", true};
  EXPECT_EQ(route("vault").error(), signed_out);
  // A blank organisation counts as none, and the one below is trimmed before use.
  EXPECT_EQ(route("vault", "  ").error(), signed_out);
  EXPECT_EQ(std::get<CloudRoute>(route("vault", " org-1 ").value()).company_id, "org-1");
  // A company chip doesn't fall back to the cloud, even when an organisation is given.
  EXPECT_EQ(route("studio", "org-1").error(),
            (ApiError{ApiErrorCode::InvalidState, "the company file server is not connected", true}));
  // The grant is checked before a route is chosen, so this chip gets no cloud route either.
  EXPECT_EQ(route("nogrant", "org-1").error().code, ApiErrorCode::PermissionDenied);

  company(ServerSession{"http://company", "c-token"});
  EXPECT_EQ(std::get<CompanyRoute>(route("studio").value()).session.server_url, "http://company");
  // The company's session serves company chips only; this chip still goes to the cloud.
  EXPECT_TRUE(std::holds_alternative<CloudRoute>(route("vault", "org-1").value()));

  // A team server session wins over both the organisation and the company session, which is still
  // set.
  team(ServerSession{"http://team", "t-token"});
  EXPECT_EQ(std::get<TeamServerRoute>(route("vault", "org-1").value()).session.token, "t-token");
  EXPECT_EQ(std::get<TeamServerRoute>(route("studio").value()).session.server_url, "http://team");
}
