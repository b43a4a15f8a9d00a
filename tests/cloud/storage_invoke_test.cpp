// The storage commands through the headless driver (tovel-invoke), with the
// session in a real secret service: raw bodies in, raw answers out as
// {"ok": BASE64, "raw": true}.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud/session.h"
#include "fake_cloud.h"
#include "invoke_driver.h"
#include "tovel/core/base64.h"
#include "tovel/plugins/digest.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::DriverProcess;
using testing_support::FakeCloud;
using testing_support::FakeStorage;

// This id leads each object key built in this file. Flow file keys continue with the signed-in
// user's id and the hash of the content.
constexpr const char* kOrg = "0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b";

// Repeatable filler: the same length and seed give the same bytes, so the expected hash and key
// can be worked out beside the upload. The seeds differ between uploads because the key contains
// the content's hash, and equal contents would land on one key.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator modulo a power of two repeat after
    // very short periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Each test gets its own driver process over a fresh temporary directory, while the fake cloud
// lives in the test process and can be inspected directly.
class KeyringStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-storage-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    dir = mkdtemp(tmpl);
    data = dir / "data";
    fs::create_directories(data);
    // The temporary stream closes at the end of this statement, so the settings are complete on
    // disk before the driver is started on the next line.
    std::ofstream(data / "settings.json") << fake.settings_json().dump();
    driver = std::make_unique<DriverProcess>(TOVEL_INVOKE_BIN, dir, data);
    // The sign-in goes through the driver too, since that process runs the later commands. A
    // failed assertion in SetUp keeps the test body from running.
    auto signed_in = ask({{"cmd", "cloud_verify_code"}, {"args", {{"email", fake.email}, {"code", "123456"}}}});
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  }
  void TearDown() override {
    // The driver was given this directory, so it goes before the directory is removed.
    driver.reset();
    fs::remove_all(dir);
  }
  // One JSON line out, one answer back. After 60 seconds without an answer the result is a plain
  // JSON string, on which contains("ok") is false, so the assertions fail and print it.
  Json ask(const Json& line) {
    auto a = driver->request(line.dump(), std::chrono::seconds(60));
    return a.value_or(Json("no answer"));
  }
  Json raw(const std::string& cmd, const std::string& bytes, const Json& headers) {
    return ask({{"cmd", cmd}, {"raw", base64_encode(bytes)}, {"headers", headers}});
  }

  FakeCloud fake;
  // Holds on to the fake cloud and must be declared after it.
  FakeStorage storage{fake};
  fs::path dir, data;
  std::unique_ptr<DriverProcess> driver;
};

TEST_F(KeyringStorage, UploadsAndDownloadsThroughTheDriver) {
  // A 13 MiB flow file in chunks, one of them acknowledged in part.
  const std::string content = bytes_of(13 * 1048576, 4);
  const std::string hash = sha256_hex(content);
  const std::string key = std::string(kOrg) + "/" + fake.user_id + "/" + hash;
  Json file = {{"orgId", kOrg}, {"bucket", "flow-files"}, {"sha256", hash}, {"size", content.size()}};
  Json created = ask({{"cmd", "cloud_upload_create"}, {"args", file}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string url = created["ok"]["url"];
  // The first chunk carries 6291456 bytes but counts for 1000. The loop continues from the
  // answered offset, not from what it sent: 1000, 6292456, 12583912, 13631488.
  storage.accept_only_next(1000);
  std::uint64_t at = 0;
  std::vector<std::uint64_t> answered;
  while (at < content.size()) {
    Json a = raw("cloud_upload_chunk", content.substr(at, 6291456),
                 {{"x-tovel-upload-url", url}, {"x-tovel-upload-offset", std::to_string(at)}});
    ASSERT_TRUE(a.contains("ok")) << a.dump();
    at = a["ok"].get<std::uint64_t>();
    answered.push_back(at);
  }
  EXPECT_EQ(answered.front(), 1000u);
  EXPECT_EQ(storage.object("flow-files", key), content);
  // No GET of the object means the verdict came from the bytes hashed while they were sent, even
  // with one chunk taken in part.
  EXPECT_EQ(fake.count("GET", "/storage/v1/object/authenticated/flow-files/" + key), 0u);

  // A wrong byte ends in a DELETE of the key.
  const std::string second = bytes_of(7 * 1048576, 8);
  Json file2 = {{"orgId", kOrg}, {"bucket", "flow-files"}, {"sha256", sha256_hex(second)}, {"size", second.size()}};
  const std::string url2 = ask({{"cmd", "cloud_upload_create"}, {"args", file2}})["ok"]["url"];
  std::string sent = second;
  // The flipped byte is the very last one, while the upload was created with the hash of the
  // unchanged content. The first chunk therefore still succeeds, and the mismatch shows on the
  // chunk that completes the file.
  sent[7 * 1048576 - 1] ^= 1;
  ASSERT_TRUE(raw("cloud_upload_chunk", sent.substr(0, 6291456),
                  {{"x-tovel-upload-url", url2}, {"x-tovel-upload-offset", "0"}})
                  .contains("ok"));
  Json mismatch = raw("cloud_upload_chunk", sent.substr(6291456),
                      {{"x-tovel-upload-url", url2}, {"x-tovel-upload-offset", "6291456"}});
  EXPECT_EQ(mismatch["err"]["message"], "the uploaded bytes do not match the file's hash - removed");
  const std::string key2 = std::string(kOrg) + "/" + fake.user_id + "/" + sha256_hex(second);
  ASSERT_EQ(fake.count("DELETE", "/storage/v1/object/flow-files"), 1u);
  // The bucket is in the request path and the key in the body's "prefixes" list.
  EXPECT_EQ(fake.requests_to("DELETE", "/storage/v1/object/flow-files")[0].json()["prefixes"][0], key2);
  EXPECT_FALSE(storage.object("flow-files", key2));

  // Small uploads: exactly 6 MiB, then one byte more.
  const std::string six = bytes_of(6291456, 5);
  Json small = raw("cloud_upload_small", six, {{"x-tovel-org", kOrg}, {"x-tovel-bucket", "flow-files"}});
  ASSERT_TRUE(small.contains("ok")) << small.dump().substr(0, 300);
  // The caller sends no hash here, so the answer has to supply it. Comparing the dumped text also
  // fixes the order of the fields.
  EXPECT_EQ(small["ok"].dump(), "{\"sha256\":\"" + sha256_hex(six) + "\",\"size\":6291456,\"path\":\"" + kOrg + "/" +
                                    fake.user_id + "/" + sha256_hex(six) + "\"}");
  Json over = raw("cloud_upload_small", six + "x", {{"x-tovel-org", kOrg}, {"x-tovel-bucket", "flow-files"}});
  EXPECT_EQ(over["err"]["message"], "a file over 6 MiB goes up as a resumable upload");

  // Another host's URL is refused before any request.
  fake.clear_requests();
  // A copy of valid arguments with the address added, so the address is what the refusal is about.
  Json other = file;
  other["url"] = "https://elsewhere.test/storage/v1/upload/resumable/abc";
  Json refused = ask({{"cmd", "cloud_upload_offset"}, {"args", other}});
  EXPECT_EQ(refused["err"]["message"], "cloud: not an upload of this project");
  EXPECT_TRUE(fake.requests().empty());

  // Downloads answer the stored bytes raw.
  Json down = ask({{"cmd", "cloud_flow_file_download"}, {"args", {{"orgId", kOrg}, {"path", key}, {"sha256", hash}}}});
  // The "raw" mark tells a caller that "ok" is base64 of bytes and not a JSON value.
  ASSERT_EQ(down.value("raw", false), true) << down.dump().substr(0, 200);
  EXPECT_EQ(down["ok"], base64_encode(content));
  const std::string plugin = std::string(kOrg) + "/vault/" + sha256_hex("chip file");
  storage.put_object("plugin-files", plugin, "chip file");
  Json chip = ask({{"cmd", "cloud_plugin_file_download"},
                   {"args", {{"orgId", kOrg}, {"path", plugin}, {"sha256", sha256_hex("chip file")}}}});
  EXPECT_EQ(chip.dump(), "{\"ok\":\"" + base64_encode("chip file") + "\",\"raw\":true}");
  // Path and hash stay the same while the storage answers other bytes, so the refusal comes from
  // hashing what was received.
  storage.serve_body("not the chip file");
  Json wrong = ask({{"cmd", "cloud_plugin_file_download"},
                    {"args", {{"orgId", kOrg}, {"path", plugin}, {"sha256", sha256_hex("chip file")}}}});
  EXPECT_EQ(wrong["err"]["message"], "the stored file does not match its hash - refusing it");
}

}  // namespace
}  // namespace tovel
