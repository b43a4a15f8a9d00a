// cloud_upload_plugin_file, the native road of plug-in files into the
// cloud: hash, check, put (whole or resumable), register, sweep, team access.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "cloud/plugin_files.h"
#include "storage_fixture.h"
#include "temp_dir.h"
#include "tovel/core/log.h"

namespace tovel {
namespace {

using testing_support::CloudRequest;
using testing_support::FakeCloud;
using testing_support::StorageTest;
using testing_support::TestResponse;

// Each upload here runs against the fake cloud with one extra route that notes every RPC name and
// body in `calls` and answers from `replies`. A test sets `replies`, writes a file, calls
// upload(), then compares the recorded RPCs with what landed in storage. `mu` guards `calls`,
// which the route fills and the helpers read.
class PluginFileUpload : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // The call is recorded before a reply is looked up, so an RPC without a canned reply still
    // shows in names(). Returning nullopt declines the request and leaves its answer to the fake.
    fake.add_route([this](const CloudRequest& r) -> std::optional<TestResponse> {
      const std::string rpc = "/rest/v1/rpc/";
      // rfind with position 0 can match only at the start, so this is a prefix test.
      if (r.path.rfind(rpc, 0) != 0) return std::nullopt;
      std::string name = r.path.substr(rpc.size());
      std::lock_guard l(mu);
      calls.emplace_back(name, r.body);
      if (auto it = replies.find(name); it != replies.end()) return FakeCloud::json_reply(200, it->second);
      return std::nullopt;
    });
  }
  // Every call overwrites the same file.bin, so a test holds one source file at a time. The
  // temporary stream closes at the end of its statement, so the bytes are on disk before the path
  // is returned.
  std::filesystem::path write(const std::string& bytes) {
    auto p = dir.path() / "file.bin";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::vector<std::string> names() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& [n, _] : calls) out.push_back(n);
    return out;
  }
  // Gives the body of the first call with that name; later calls of the same name stay hidden
  // behind it. An empty string means there was no such call.
  std::string body_of(const std::string& name) {
    std::lock_guard l(mu);
    for (auto& [n, b] : calls) {
      if (n == name) return b;
    }
    return "";
  }
  // The company id carries a leading blank and capitals, and the file name has blanks around it:
  // the tests expect the id to reach the RPCs as passed, but the name to arrive trimmed. The
  // nullopt is the note, registered as null.
  std::expected<Json, ApiError> upload(const std::filesystem::path& p, bool team = false) {
    return cloud_upload_plugin_file(app(), " 0B1C2D3E-4F50-4617-8A9B-0C1D2E3F4A5B", "vault", "assets", "f1", p,
                                    std::string("  name.png "), std::nullopt, team);
  }
  // Starts with kOrg, not with the padded id that upload() passes. The last part is the content
  // hash, so equal content under the same user gives the same key.
  std::string key(const std::string& content) {
    return std::string(kOrg) + "/vault/" + fake.user_id + "/" + sha(content);
  }

  tovel::testing::TempDir dir;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  std::map<std::string, nlohmann::json> replies;
};

TEST_F(PluginFileUpload, SmallFileGoesInOneRequestAndIsRegistered) {
  // 6291456 is 6 * 1024 * 1024, the largest size that still goes in one request; the next test
  // adds one byte and gets the resumable road.
  const std::string content = file_bytes(6291456);
  replies["pf_register"] = {{"fileId", "f1"}, {"version", 3}, {"gcPending", false}};
  auto r = upload(write(content), true);
  ASSERT_TRUE(r) << r.error().message;
  // gcPending steers the sweep only, so it is taken out of the answer even when it is false.
  EXPECT_EQ(*r, (Json{{"fileId", "f1"}, {"version", 3}}));
  EXPECT_EQ(storage.object("plugin-files", key(content)), content);
  EXPECT_EQ(fake.count("POST", "/storage/v1/upload/resumable"), 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"pf_upload_check", "pf_register", "pf_set_acl"}));
  // Keys in ascending order; the company id exactly as passed.
  EXPECT_EQ(body_of("pf_upload_check"), R"({"p_collection":"assets","p_file_id":"f1","p_org":" 0B1C2D3E-4F50-4617-8A9B-0C1D2E3F4A5B","p_plugin":"vault","p_sha256":")" + sha(content) + R"(","p_size":6291456})");
  EXPECT_EQ(nlohmann::json::parse(body_of("pf_register"))["p_name"], "name.png");
  EXPECT_TRUE(nlohmann::json::parse(body_of("pf_register"))["p_note"].is_null());
  EXPECT_EQ(nlohmann::json::parse(body_of("pf_set_acl"))["p_acl"], nlohmann::json({{"mode", "team"}}));
}

TEST_F(PluginFileUpload, LargeFileGoesResumableInSixMebibyteChunks) {
  const std::string content = file_bytes(6291457);
  auto r = upload(write(content));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(storage.object("plugin-files", key(content)), content);
  auto patches = fake.requests();
  std::vector<std::size_t> sizes;
  for (auto& q : patches) {
    if (q.method == "PATCH") sizes.push_back(q.body.size());
  }
  // 6291457 bytes are cut into one full chunk of 6291456 and a last one of 1.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{6291456, 1}));
  EXPECT_EQ(fake.count("GET", "/storage/v1/object/authenticated/plugin-files/" + key(content)), 0u);
}

TEST_F(PluginFileUpload, ChunksTakenWithoutMovingOnAskTheOffsetAndThreeInARowEndTheUpload) {
  const std::string content = file_bytes(6291457);
  auto patch_sizes = [&] {
    std::vector<std::size_t> sizes;
    for (auto& q : fake.requests()) {
      if (q.method == "PATCH") sizes.push_back(q.body.size());
    }
    return sizes;
  };
  auto heads = [&] {
    std::size_t n = 0;
    for (auto& q : fake.requests()) n += q.method == "HEAD";
    return n;
  };
  // One chunk answered with success but kept at its offset: asked, resent,
  // and the upload matches its hash without a read-back.
  storage.accept_only_next(0);
  auto recovered = upload(write(content));
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(storage.object("plugin-files", key(content)), content);
  // The first full chunk moved nothing, so one HEAD asks for the offset, gets 0, and the same
  // chunk goes out again before the last byte: three PATCH requests in all.
  EXPECT_EQ(patch_sizes(), (std::vector<std::size_t>{6291456, 6291456, 1}));
  EXPECT_EQ(heads(), 1u);
  EXPECT_EQ(fake.count("GET", "/storage/v1/object/authenticated/plugin-files/" + key(content)), 0u);

  // A storage that never takes a byte: three chunks, then the upload ends,
  // and nothing is registered.
  const std::string other = file_bytes(6291457, 9);
  storage.take_no_bytes(true);
  // Requests and recorded calls both pile up over a test, so both are emptied here; otherwise the
  // counts below would include the first upload.
  fake.clear_requests();
  {
    std::lock_guard l(mu);
    calls.clear();
  }
  auto stuck = upload(write(other));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), (ApiError{ApiErrorCode::Internal,
                                     "cloud:upload_stalled: the storage took none of 3 chunks in a row at byte 0 - "
                                     "the upload stopped",
                                     false}));
  EXPECT_EQ(patch_sizes(), (std::vector<std::size_t>{6291456, 6291456, 6291456}));
  // Three chunks but two offset requests: the third chunk without progress ends the upload instead
  // of asking once more.
  EXPECT_EQ(heads(), 2u);
  EXPECT_EQ(names(), std::vector<std::string>{"pf_upload_check"});
}

TEST_F(PluginFileUpload, AFailingChunkIsSentAgainFromTheOffsetThreeTimesInARow) {
  const std::string content = file_bytes(6291457);
  // The second chunk is refused with 409 four times, each refusal followed
  // by an offset request, and then gets through on the fifth try only when
  // `refusals` allows it.
  std::atomic<int> refusals{0};
  fake.add_route([&](const CloudRequest& r) -> std::optional<TestResponse> {
    // Chunks at offset 0 pass through, so only the second chunk can use up a refusal.
    if (r.method != "PATCH" || r.header("upload-offset") == std::string("0") || refusals.load() == 0) {
      return std::nullopt;
    }
    --refusals;
    return FakeCloud::json_reply(409, {{"statusCode", "409"}, {"error", "conflict"}, {"message", "locked"}});
  });
  auto count = [&](const char* method) {
    std::size_t n = 0;
    for (auto& q : fake.requests()) n += q.method == std::string(method);
    return n;
  };
  refusals = 3;
  auto through = upload(write(content));
  ASSERT_TRUE(through) << through.error().message;
  // One first chunk, three refused tries of the second and the one that gets through make five
  // PATCH requests, with a HEAD after each refusal.
  EXPECT_EQ(count("PATCH"), 5u);
  EXPECT_EQ(count("HEAD"), 3u);

  const std::string other = file_bytes(6291457, 11);
  refusals = 4;
  fake.clear_requests();
  auto refused = upload(write(other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "storage:409: locked");
  // Again five: the first chunk and four refused tries. The fourth refusal in a row ends the
  // upload without another HEAD, so the request counts match the successful case and only the
  // result differs.
  EXPECT_EQ(count("PATCH"), 5u);
  EXPECT_EQ(count("HEAD"), 3u);
}

TEST_F(PluginFileUpload, UnchangedContentSkipsTransferButStillOpensToTheTeam) {
  replies["pf_upload_check"] = {{"unchanged", true}, {"version", 2}};
  auto r = upload(write("same"), true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Json{{"unchanged", true}, {"version", 2}}));
  // Registration is left out because the version already exists, but the team access asked for
  // must still be set.
  EXPECT_EQ(names(), (std::vector<std::string>{"pf_upload_check", "pf_set_acl"}));
  EXPECT_EQ(storage.object_count(), 0u);
  // "unchanged" as a string is no skip.
  replies["pf_upload_check"] = {{"unchanged", "true"}};
  ASSERT_TRUE(upload(write("same")));
  EXPECT_EQ(storage.object_count(), 1u);
}

TEST_F(PluginFileUpload, PendingGarbageIsSweptFromTheFirstHundredPaths) {
  // Two entries that are no paths stand in front of the 150 real ones, so the sweep meets them
  // first and has to cope with them.
  nlohmann::json paths = nlohmann::json::array({1, nullptr});
  for (int i = 0; i < 150; ++i) {
    std::string p = std::string(kOrg) + "/vault/" + sha(std::to_string(i));
    storage.put_object("plugin-files", p, "x");
    paths.push_back(p);
  }
  replies["pf_register"] = {{"gcPending", true}, {"ok", true}};
  replies["pf_gc"] = {{"paths", paths}};
  auto r = upload(write("new content"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Json{{"ok", true}}));
  EXPECT_EQ(nlohmann::json::parse(body_of("pf_gc")), nlohmann::json({{"p_org", " 0B1C2D3E-4F50-4617-8A9B-0C1D2E3F4A5B"}}));
  auto del = fake.requests_to("DELETE", "/storage/v1/object/plugin-files");
  // The sweep is one DELETE with at most a hundred paths; the remaining ones are not sent in a
  // second request.
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].json()["prefixes"].size(), 100u);
  // A path outside the company skips the whole sweep; the upload succeeds.
  replies["pf_gc"] = {{"paths", {"11111111-2222-4333-8444-555555555555/vault/" + sha("a")}}};
  fake.clear_requests();
  ASSERT_TRUE(upload(write("newer content")));
  EXPECT_EQ(fake.count("DELETE", "/storage/v1/object/plugin-files"), 0u);
}

TEST_F(PluginFileUpload, RefusalsAfterHashing) {
  auto empty = upload(write(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty upload body");
  auto missing = upload(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ApiErrorCode::Io);
  // Both refusals come before anything is sent, even the upload check. Signing out follows only
  // after this line, so whatever it sends cannot disturb the assertion.
  EXPECT_TRUE(fake.requests().empty());
  call("cloud_sign_out");
  auto out = upload(write("x"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "cloud:not_signed_in: sign in to Tovel Cloud");
}

}  // namespace
}  // namespace tovel
