// Downloads through the headless driver as a child process, the way the
// checks from outside run them: signed in through a real secret service,
// progress on a channel, a cancel sent while the download waits to retry,
// and the start-up purge of the open-files cache.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud/sha256.h"
#include "fake_cloud.h"
#include "invoke_driver.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using testing_support::CloudRequest;
using testing_support::DriverProcess;
using testing_support::FakeCloud;
using testing_support::FakeStorage;
using testing_support::TestResponse;

constexpr const char* kOrg = "3f0c9d2e-8b1a-4c5d-9e7f-a1b2c3d4e5f6";

std::string hex_sha256(const std::string& bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class DriverDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-driver-dl-XXXXXX";
    // mkdtemp writes the final name into its argument, which is why the template is a writable
    // array and not a string constant.
    dir_ = mkdtemp(tmpl);
    data_ = dir_ / "data";
    write_text(data_ / "settings.json", fake_.settings_json().dump());
    write_text(dir_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (dir_ / "Fetched").string() + "\"\n");
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts the bytes into the fake storage under company/hash and returns a ready request for them,
  // reporting on channel 3. Tests edit the returned JSON to vary a single argument.
  nlohmann::json stored(const std::string& bytes, const std::string& name, const std::string& id) {
    std::string path = std::string(kOrg) + "/" + hex_sha256(bytes);
    storage_.put_object("flow-files", path, bytes);
    return {{"cmd", "cloud_download_to_file"},
            {"args",
             {{"id", id}, {"orgId", kOrg}, {"bucket", "flow-files"}, {"path", path}, {"sha256", hex_sha256(bytes)},
              {"size", bytes.size()}, {"name", name}, {"open", false}, {"ask", false},
              {"onProgress", "__CHANNEL__:3"}}}};
  }

  FakeCloud fake_;
  // Built from `fake_`, so it must stay declared after it.
  FakeStorage storage_{fake_};
  fs::path dir_, data_;
};

using KeyringDownloads = DriverDownloads;

// One driver process serves the whole test, and the numbering of its replies matters further down:
// adding or removing a request shifts the `seq` that the last wait looks for.
TEST_F(KeyringDownloads, SavesIntoDownloadsWithProgressAndCancelsDuringABackOff) {
  // The cancel near the end is sent while the download before it is still unanswered; the other
  // driver test works one request at a time and does without --parallel.
  DriverProcess driver(TOVEL_INVOKE_BIN, dir_, data_, {"--parallel"});
  auto signed_in = driver.request(R"({"cmd":"cloud_verify_code","args":{"email":"ana@studio.test","code":"123456"}})");
  ASSERT_TRUE(signed_in && signed_in->contains("ok")) << (signed_in ? signed_in->dump() : driver.err);

  // The size is 9437184 + 17 = 9437201 bytes, just over one 8 MiB range. The download therefore
  // takes two ranges, 0-8388607 and 8388608-9437200, and reports three times: at the start and
  // after each range.
  std::string bytes(9 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < bytes.size(); i += 4099) bytes[i] = static_cast<char>(i);
  auto saved = driver.request(stored(bytes, "Q3 report.pdf", "dl-a").dump());
  ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : driver.err);
  EXPECT_EQ((*saved)["ok"], (dir_ / "Fetched" / "Q3 report.pdf").string());
  std::vector<nlohmann::ordered_json> progress;
  // `seen` also holds lines that are not progress, so those of channel 3 are picked out.
  for (auto& line : driver.seen) {
    if (line.contains("channel") && line["channel"] == 3) progress.push_back(line["message"]);
  }
  ASSERT_EQ(progress.size(), 3u);
  // The messages are kept as ordered JSON, so comparing the dumped text also pins the order of the
  // keys.
  EXPECT_EQ(progress.front().dump(), R"({"received":0,"total":9437201})");
  EXPECT_EQ(progress[1].dump(), R"({"received":8388608,"total":9437201})");
  EXPECT_EQ(progress.back().dump(), R"({"received":9437201,"total":9437201})");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "Fetched" / "Q3 report.pdf").c_str(), &st), 0);
  // None of the three execute bits may be set on a downloaded file.
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // The save panel answers with the request's "pick": a place, or closed.
  auto asked = stored("chosen", "c.txt", "dl-c");
  // With `ask` left out the panel is shown; the false that stored() puts there would send the file
  // straight into the Downloads folder.
  asked["args"].erase("ask");
  asked["pick"] = (dir_ / "picked.txt").string();
  auto picked = driver.request(asked.dump());
  ASSERT_TRUE(picked && picked->contains("ok")) << (picked ? picked->dump() : driver.err);
  EXPECT_EQ((*picked)["ok"], (dir_ / "picked.txt").string());
  // A null pick closes the panel, and the request then succeeds with null instead of a path.
  asked["pick"] = nullptr;
  auto closed = driver.request(asked.dump());
  ASSERT_TRUE(closed && closed->contains("ok"));
  EXPECT_TRUE((*closed)["ok"].is_null());

  // A second file whose second range keeps failing: the download waits to
  // retry until the cancel comes.
  std::string other(9 * 1024 * 1024, 'y');
  auto request = stored(other, "later.bin", "dl-b");
  const std::string path = request["args"]["path"];
  // Atomic because the fake's route counts while this thread polls.
  std::atomic<int> failures{0};
  fake_.add_route([&](const CloudRequest& r) -> std::optional<TestResponse> {
    // The first range is left to the storage, so 8 MiB already lie in the partial file when the
    // second range starts failing. The later check that this file is gone thus has something to
    // prove.
    if (r.method != "GET" || !r.path.ends_with(path) || r.header("range") == "bytes=0-8388607") return std::nullopt;
    ++failures;
    return FakeCloud::json_reply(503, {{"message", "unavailable"}});
  });
  driver.send(request.dump());
  // Waits at most 400 x 25 ms = 10 s for the first failure. Cancelling earlier could end the
  // download before it ever reached a back-off.
  for (int i = 0; i < 400 && failures.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_GT(failures.load(), 0);
  driver.send(R"({"cmd":"cloud_download_cancel","args":{"id":"dl-b"}})");
  // Replies are matched by request number, counted from 0: sign-in 0, first save 1, picked 2,
  // closed 3, this download 4, the cancel 5.
  auto ended = driver.wait_for(
      [](const nlohmann::ordered_json& j) { return j.contains("err") && j.value("seq", -1) == 4; },
      std::chrono::seconds(30));
  ASSERT_TRUE(ended) << driver.err;
  EXPECT_EQ((*ended)["err"]["message"], "cloud:cancelled: the download was cancelled");
  // The partial file is named after the content hash, not after the request id or the file name.
  EXPECT_FALSE(fs::exists(data_ / "open-files" / "parts" / (hex_sha256(other) + ".part")));
  EXPECT_FALSE(fs::exists(dir_ / "Fetched" / "later.bin"));
  driver.finish();
}

TEST_F(KeyringDownloads, RefusalsOfAnyLengthEndAtOnceAndAnExpiredTokenIsRenewedOnce) {
  DriverProcess driver(TOVEL_INVOKE_BIN, dir_, data_);
  auto signed_in = driver.request(R"({"cmd":"cloud_verify_code","args":{"email":"ana@studio.test","code":"123456"}})");
  ASSERT_TRUE(signed_in && signed_in->contains("ok")) << (signed_in ? signed_in->dump() : driver.err);
  // Counts the reads of one stored file since the requests were last cleared.
  auto reads = [&](const nlohmann::json& request) {
    const std::string path = request["args"]["path"];
    return fake_.count("GET", "/storage/v1/object/authenticated/flow-files/" + path);
  };

  // A 10-byte file the storage no longer has: its own 404, with no retry.
  auto small = stored("ten bytes!", "small.txt", "dl-404");
  storage_.refuse_reads(404);
  auto missing = driver.request(small.dump());
  ASSERT_TRUE(missing && missing->contains("err")) << (missing ? missing->dump() : driver.err);
  EXPECT_EQ((*missing)["err"]["message"], "storage:404: Object not found");
  EXPECT_EQ((*missing)["err"]["retryable"], false);
  EXPECT_EQ(reads(small), 1u);

  // An access token the storage stopped taking: one renewal, one more read.
  storage_.refuse_reads(std::nullopt);
  fake_.revoke_all_access();
  // Forgets the sign-in and the earlier read, so the counts below cover just this download: the
  // refused read, one renewal and the read that follows it.
  fake_.clear_requests();
  small["args"]["id"] = "dl-401";
  auto renewed = driver.request(small.dump());
  ASSERT_TRUE(renewed && renewed->contains("ok")) << (renewed ? renewed->dump() : driver.err);
  EXPECT_EQ((*renewed)["ok"], (dir_ / "Fetched" / "small.txt").string());
  EXPECT_EQ(reads(small), 2u);
  EXPECT_EQ(fake_.count("POST", "/auth/v1/token"), 1u);

  // A storage that answers the first 8 MiB range with the whole object.
  auto large = stored(std::string(9 * 1024 * 1024, 'z'), "large.bin", "dl-200");
  storage_.ignore_ranges(true);
  fake_.clear_requests();
  // The object has 9437184 bytes and the first range asks for 8388608 of them. An answer with the
  // whole object does not fit the range, and a single read shows that it is not tried again.
  auto whole = driver.request(large.dump());
  ASSERT_TRUE(whole && whole->contains("err")) << (whole ? whole->dump() : driver.err);
  EXPECT_EQ((*whole)["err"]["message"], "the stored file is not the size its record says - refusing it");
  EXPECT_EQ((*whole)["err"]["code"], "invalidArgument");
  EXPECT_EQ(reads(large), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "Fetched" / "large.bin"));
  driver.finish();
}

// Runs the real start-up path with no requests on its input, so whatever disappears was removed by
// the start itself.
TEST_F(DriverDownloads, AStartPurgesOldCacheEntriesButNeverFollowsALinkOut) {
  const fs::path cache = data_ / "open-files";
  const fs::path outside = dir_ / "outside";
  write_text(cache / "parts" / "old.part", "x");
  write_text(cache / "0123456789abcdef" / "young.pdf", "x");
  write_text(outside / "day-old.jpg", "x");
  write_text(outside / "inner" / "day-old.txt", "x");
  // The link sits inside the cache and leads to a folder whose files are old enough to purge;
  // following it would delete them.
  fs::create_symlink(outside, cache / "planted");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // Just these three files are aged to 48 hours, one in the cache and two behind the link.
  // young.pdf keeps its fresh time and must survive.
  for (auto p : {cache / "parts" / "old.part", outside / "day-old.jpg", outside / "inner" / "day-old.txt"}) {
    fs::last_write_time(p, old);
  }
  // The linger keeps the process alive for 1.5 s after its empty input, which leaves the purge
  // time to finish before the checks.
  testing_support::DriverRun r =
      testing_support::run_tovel_invoke(TOVEL_INVOKE_BIN, dir_, data_, "", {"--linger-ms", "1500"});
  ASSERT_TRUE(r.exited_zero()) << r.err;
  EXPECT_FALSE(fs::exists(cache / "parts" / "old.part"));
  EXPECT_TRUE(fs::exists(cache / "0123456789abcdef" / "young.pdf"));
  EXPECT_TRUE(fs::exists(outside / "day-old.jpg"));
  EXPECT_TRUE(fs::exists(outside / "inner" / "day-old.txt"));
}

}  // namespace
}  // namespace tovel
