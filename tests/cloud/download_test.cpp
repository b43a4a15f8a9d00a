// Verified downloads to a file against the loopback fake cloud and its
// storage: ranges, progress, resuming, retrying, cancelling, names in the
// Downloads folder, the save panel, the open-files cache and its purge.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>

#include "cloud/download.h"
#include "cloud/download_names.h"
#include "cloud/open_files.h"
#include "cloud/range_fetch.h"
#include "download_fixture.h"

namespace tovel {
namespace {

using testing_support::Answer;
using testing_support::DownloadTest;
using testing_support::FakeCloud;
using testing_support::FakeStorage;
using testing_support::pattern_bytes;
using testing_support::read_file;
using testing_support::TestHttpServer;
using testing_support::write_file;
namespace fs = std::filesystem;

// The 64-bit type keeps the size arithmetic in the tests from narrowing to int.
constexpr std::uint64_t MiB = 1024 * 1024;

// Checks a failed answer in full: code, exact message and the retry hint shown to the caller.
void expect_refusal(const Answer& a, const std::string& code, const std::string& message, bool retryable) {
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.value("code", ""), code) << a.value.dump();
  EXPECT_EQ(a.value.value("message", ""), message) << a.value.dump();
  // The fallback is the opposite of what is expected, so an answer without the field fails the
  // check instead of passing by luck.
  EXPECT_EQ(a.value.value("retryable", !retryable), retryable) << a.value.dump();
}

Json progress_of(std::uint64_t received, std::uint64_t total) { return {{"received", received}, {"total", total}}; }

bool executable(const fs::path& p) {
  struct stat st{};
  // Follows links, and a missing file counts as not executable; pair it with a check that the file
  // is there.
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

TEST_F(DownloadTest, SavesIntoDownloadsInExactRangesWithProgressThenNumbersTheName) {
  // 20971525 bytes make two full ranges of 8388608 and a last one of 4194309, ending at byte
  // 20971524 because range ends are inclusive.
  auto file = store_flow_file(pattern_bytes(20 * MiB + 5));
  Answer a = call("cloud_download_to_file", download_args(file, "../a:b.pdf"));
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The leading dots are dropped and the slash and the colon each become an underscore, so the
  // name can't climb out of the folder.
  EXPECT_EQ(a.value, (downloads() / "_a_b.pdf").string());
  EXPECT_EQ(ranges_asked(fake, file.path),
            (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-20971524"}));
  const std::uint64_t size = file.bytes.size();
  // Progress starts with 0 before the first range and then follows each finished range, giving
  // four messages for three ranges.
  EXPECT_EQ(progress(), (std::vector<Json>{progress_of(0, size), progress_of(8388608, size),
                                           progress_of(16777216, size), progress_of(size, size)}));
  EXPECT_EQ(read_file(downloads() / "_a_b.pdf"), file.bytes);
  EXPECT_FALSE(executable(downloads() / "_a_b.pdf"));
  EXPECT_FALSE(fs::exists(testing_support::fs::path(download_part_path(file.hash))));
  // Every range went to the project's storage with the user's token.
  for (auto& r : fake.requests_to("GET", "/storage/v1/object/authenticated/flow-files/" + file.path)) {
    EXPECT_EQ(r.header("apikey"), FakeCloud::kKey);
    EXPECT_FALSE(r.bearer().empty());
  }

  Answer again = call("cloud_download_to_file", download_args(file, "../a:b.pdf", {{"id", "dl-2"}}));
  ASSERT_TRUE(again.ok) << again.value.dump();
  // The number goes before the extension, and the first copy stays as it was.
  EXPECT_EQ(again.value, (downloads() / "_a_b (1).pdf").string());
  EXPECT_EQ(read_file(downloads() / "_a_b (1).pdf"), file.bytes);
  EXPECT_EQ(read_file(downloads() / "_a_b.pdf"), file.bytes);
}

TEST_F(DownloadTest, ResumesAfterTheCloudStoppedFetchingOnlyTheMissingRanges) {
  // 26214700 bytes need four ranges: three full ones, together 25165824 bytes, and a last one of
  // 1048876.
  auto file = store_flow_file(pattern_bytes(25 * MiB + 300));
  // The fourth range meets a failing storage, then none at all.
  std::atomic<int> ranges{0};
  fake.add_route([&](const testing_support::CloudRequest& r) -> std::optional<testing_support::TestResponse> {
    // The counter moves only for reads of this file, since the conditions before it stop the
    // evaluation. Just the fourth read gets the 503; the first three fall through to the storage.
    if (r.method == "GET" && r.path.ends_with(file.path) && ++ranges == 4) {
      return FakeCloud::json_reply(503, {{"message", "storage is restarting"}});
    }
    return std::nullopt;
  });
  // The server goes away in the first step of the back-off, so the retries meet a refused
  // connection instead of a status. The hook runs again at later steps, when the server is already
  // stopped.
  clock.on_sleep = [this] { fake.stop(); };
  Answer broken = call("cloud_download_to_file", download_args(file, "clip.mov"));
  ASSERT_FALSE(broken.ok);
  EXPECT_TRUE(message(broken).starts_with("cloud:network: couldn't reach Tovel Cloud (download): ")) << broken.value;
  // Lost connections are retried on the same schedule as storage failures, for about ten minutes
  // of virtual time.
  EXPECT_GT(clock.seconds(), 599.0);
  // The partial file keeps exactly the three full ranges. Unlike a cancel, running out of retries
  // leaves it in place for the next attempt.
  EXPECT_EQ(fs::file_size(download_part_path(file.hash)), 25165824u);
  EXPECT_FALSE(fs::exists(downloads() / "clip.mov"));

  // The cloud is back (a new server with the same file); the next request
  // for the same content picks up where the partial file ends.
  FakeCloud back;
  FakeStorage back_storage{back};
  // The object goes under the same path as before, although that path carries the first fake's
  // user, so that the second request names the same content.
  back_storage.put_object("flow-files", file.path, file.bytes);
  t->state->core->settings.value.cloudUrl = back.url();
  // Without this the old hook would still act on the first fake if the resumed download ever
  // waited.
  clock.on_sleep = nullptr;
  // The second fake hands out its own tokens, so the application has to sign in to it before it
  // can read there.
  Answer signed_in = call("cloud_verify_code", {{"email", back.email}, {"code", FakeCloud::kSignInCode}});
  ASSERT_TRUE(signed_in.ok) << signed_in.value;
  clear_progress();
  Answer resumed = call("cloud_download_to_file", download_args(file, "clip.mov", {{"id", "dl-2"}}));
  ASSERT_TRUE(resumed.ok) << resumed.value.dump();
  EXPECT_EQ(ranges_asked(back, file.path), std::vector<std::string>{"bytes=25165824-26214699"});
  const std::uint64_t size = file.bytes.size();
  // The first message reports the 25165824 bytes already on disk, not 0, and the single missing
  // range completes the total.
  EXPECT_EQ(progress(), (std::vector<Json>{progress_of(25165824, size), progress_of(size, size)}));
  EXPECT_EQ(read_file(downloads() / "clip.mov"), file.bytes);
}

// Records the virtual time of each read and compares the whole schedule. The times are exact
// because only sleeping moves the clock.
TEST_F(DownloadTest, RetriesStorageFailuresWithGrowingWaitsWithinSixHundredSeconds) {
  auto file = store_flow_file(pattern_bytes(1000));
  struct Case {
    unsigned status;
    std::size_t attempts;
    std::string code;
    // What the caller is told, not whether the download itself retries: a 429 is tried 25 times
    // here and still reported as not retryable.
    bool retryable;
  };
  // 503 at 0, 1, 3, 7, 15, 31, then every 30 s up to 601; 404 once.
  for (const Case& c : {Case{503, 25, "internal", true}, Case{429, 25, "invalidArgument", false},
                        Case{404, 1, "invalidArgument", false}}) {
    SCOPED_TRACE(c.status);
    fake.clear_requests();
    std::vector<double> at;
    std::mutex at_mu;
    // A case adds its route without removing the one before, so the newest must answer first;
    // otherwise the 429 case would still see 503. The status is copied into the lambda because the
    // route outlives the loop variable.
    fake.add_route([&, status = c.status](const testing_support::CloudRequest& r)
                       -> std::optional<testing_support::TestResponse> {
      if (r.method != "GET" || !r.path.ends_with(file.path)) return std::nullopt;
      std::lock_guard l(at_mu);
      at.push_back(clock.seconds());
      return FakeCloud::json_reply(status, {{"message", "try later"}});
    });
    // The clock runs on from case to case; resetting it makes the recorded times start at 0 again.
    clock.elapsed = std::chrono::milliseconds(0);
    Answer a = call("cloud_download_to_file", download_args(file, "a.bin"));
    expect_refusal(a, c.code, "storage:" + std::to_string(c.status) + ": try later", c.retryable);
    std::lock_guard l(at_mu);
    ASSERT_EQ(at.size(), c.attempts);
    // Waits of 1, 2, 4, 8 and 16 s give the first six times, and 30 s steps the rest. The try at
    // 571 s still lies within 600 s, so one more wait follows and the try at 601 s is the last.
    std::vector<double> expected = {0, 1, 3, 7, 15, 31};
    for (double s = 61; s <= 601; s += 30) expected.push_back(s);
    // 6 + 19 = 25 entries are built; the 404 case keeps only the first, the try at 0.
    expected.resize(c.attempts);
    EXPECT_EQ(at, expected);
  }
}

TEST_F(DownloadTest, CancelDuringABackOffEndsItAtOnceAndLeavesNoPartialFile) {
  auto file = store_flow_file(pattern_bytes(9 * MiB));
  fake.add_route([&](const testing_support::CloudRequest& r) -> std::optional<testing_support::TestResponse> {
    // Only ranges after the first fail, so the cancel arrives with 8 MiB already in the partial
    // file and its removal can be observed.
    if (r.method == "GET" && r.path.ends_with(file.path) && r.header("range") != "bytes=0-8388607") {
      return FakeCloud::json_reply(500, {{"message", "boom"}});
    }
    return std::nullopt;
  });
  std::size_t steps_at_cancel = 0;
  clock.on_sleep = [&] {
    // The 1 s wait is slept in steps of 250 ms, so the third step is 750 ms into the first
    // back-off. The zero check keeps the cancel from being sent twice.
    if (steps_at_cancel == 0 && clock.sleeps.size() == 3) {
      steps_at_cancel = clock.sleeps.size();
      cloud_download_cancel(app(), "dl-1");
    }
  };
  Answer a = call("cloud_download_to_file", download_args(file, "a.bin"));
  expect_refusal(a, "invalidArgument", kDownloadCancelled, false);
  EXPECT_EQ(clock.sleeps.size(), steps_at_cancel);  // not one more 250 ms step
  EXPECT_FALSE(fs::exists(download_part_path(file.hash)));
  EXPECT_FALSE(fs::exists(downloads() / "a.bin"));
  // The name is free again and the id is no longer registered.
  EXPECT_TRUE(download_state(app()).registry.empty());
  // A name or an id left behind would block later downloads: the name would be numbered needlessly
  // and the id would seem to be running.
  EXPECT_TRUE(download_state(app()).names->claimed.empty());
}

// Puts the real clock back, so the cancel has to reach a download that is truly asleep on another
// thread.
TEST_F(DownloadTest, CancelFromAnotherCallWhileWaitingForReal) {
  auto file = store_flow_file(pattern_bytes(3000));
  DownloadState& st = download_state(app());
  st.clock.now = [] { return std::chrono::steady_clock::now(); };
  st.clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  std::promise<void> first_try;
  std::atomic<bool> told{false};
  fake.add_route([&](const testing_support::CloudRequest& r) -> std::optional<testing_support::TestResponse> {
    if (r.method != "GET" || !r.path.ends_with(file.path)) return std::nullopt;
    // The route answers every retry, but a promise may be set only once; a second set_value would
    // throw.
    if (!told.exchange(true)) first_try.set_value();
    return FakeCloud::json_reply(502, {{"message", "bad gateway"}});
  });
  auto running = std::async(std::launch::async, [&] { return call("cloud_download_to_file", download_args(file, "x")); });
  // The cancel is held back until the first read has arrived. Sent earlier, it could find no such
  // id registered and, as the last check shows, change nothing.
  first_try.get_future().wait();
  Answer cancelled = call("cloud_download_cancel", {{"id", "dl-1"}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  // 20 s is far below the ten minutes of retrying, so a cancel that was ignored shows up as a
  // timeout here.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  expect_refusal(running.get(), "invalidArgument", kDownloadCancelled, false);
  EXPECT_FALSE(fs::exists(download_part_path(file.hash)));
  // Cancelling an id that runs nothing changes nothing.
  EXPECT_TRUE(call("cloud_download_cancel", {{"id", "nobody"}}).ok);
}

// A successful status whose body ends too early is an i/o failure and final, in contrast to a
// complete body of the wrong length, which is retried.
TEST_F(DownloadTest, ARangeWhoseBodyBreaksOffFailsAtOnce) {
  auto file = store_flow_file(pattern_bytes(3000));
  storage.cut_reads(true);
  fake.clear_requests();
  Answer a = call("cloud_download_to_file", download_args(file, "a.bin"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.value("code", ""), "io") << a.value.dump();
  EXPECT_TRUE(a.value.value("message", "").starts_with("download body: ")) << a.value.dump();
  EXPECT_EQ(a.value.value("retryable", true), false) << a.value.dump();
  // Not retried: one request, no wait.
  EXPECT_EQ(fake.count("GET", "/storage/v1/object/authenticated/flow-files/" + file.path), 1u);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(fs::exists(downloads() / "a.bin"));
}

// The file has 10 bytes and the error bodies are longer. If the length were judged first, a 404
// would be reported as a file of the wrong size.
TEST_F(DownloadTest, TheStatusDecidesBeforeTheLengthForAnswersOfAnyLength) {
  // Every refusal here is longer than the file.
  auto small = store_flow_file(pattern_bytes(10));
  const std::string read_path = "/storage/v1/object/authenticated/flow-files/" + small.path;
  struct Case {
    unsigned status;
    const char* code;
    const char* message;
  };
  for (const Case& c : {Case{404, "invalidArgument", "storage:404: Object not found"},
                        Case{403, "permissionDenied", "storage:403: The read is refused"}}) {
    SCOPED_TRACE(c.status);
    storage.refuse_reads(c.status);
    fake.clear_requests();
    expect_refusal(call("cloud_download_to_file", download_args(small, "a.bin")), c.code, c.message, false);
    EXPECT_EQ(fake.count("GET", read_path), 1u) << "not retried";
    EXPECT_TRUE(clock.sleeps.empty());
  }
  storage.refuse_reads(std::nullopt);

  // A long 503 page is a 503, even one that breaks off half-way: waited for
  // and tried again.
  std::atomic<int> busy{1};
  fake.add_route([&](const testing_support::CloudRequest& r) -> std::optional<testing_support::TestResponse> {
    if (r.method != "GET" || r.path != read_path || busy-- <= 0) return std::nullopt;
    auto page = TestHttpServer::reply(503, "<html>" + std::string(5000, ' ') + "</html>", "text/html");
    // Tells the fake to drop the connection half-way through the page, so the client knows the
    // status but never gets the full body.
    page.set(TestHttpServer::kDropHeader, "mid-body");
    return page;
  });
  ASSERT_TRUE(call("cloud_download_to_file", download_args(small, "busy.bin")).ok);
  EXPECT_EQ(clock.sleeps.size(), 4u) << "one wait of 1 s in 250 ms steps";
  EXPECT_EQ(read_file(downloads() / "busy.bin"), small.bytes);

  // An access token the storage no longer takes is renewed once and the
  // range asked again; a storage that keeps refusing it is answered with
  // its own 401.
  fake.revoke_all_access();
  fake.clear_requests();
  ASSERT_TRUE(call("cloud_download_to_file", download_args(small, "renewed.bin")).ok);
  // Two reads: the one refused for its token and the one after the renewal. The token endpoint is
  // asked once.
  EXPECT_EQ(fake.count("GET", read_path), 2u);
  EXPECT_EQ(fake.count("POST", "/auth/v1/token"), 1u);
  EXPECT_EQ(read_file(downloads() / "renewed.bin"), small.bytes);
  fake.add_route([&](const testing_support::CloudRequest& r) -> std::optional<testing_support::TestResponse> {
    if (r.method != "GET" || r.path != read_path) return std::nullopt;
    return FakeCloud::json_reply(401, {{"statusCode", "401"}, {"error", "Unauthorized"}, {"message", "invalid JWT"}});
  });
  fake.clear_requests();
  expect_refusal(call("cloud_download_to_file", download_args(small, "a.bin")), "permissionDenied",
                 "storage:401: invalid JWT", false);
  // The renewal is tried once per refused range, not in a loop: one read, one renewal, one more
  // read, and then the storage's 401 is the answer.
  EXPECT_EQ(fake.count("GET", read_path), 2u);
}

// Contrasts two files on a storage that ignores ranges. For 9 MiB the first range is only a part,
// so the whole object is wrong; for 10 bytes the range 0-9 is the whole object, so the same kind
// of answer is right.
TEST_F(DownloadTest, AWholeObjectAnsweredForARangeIsRefusedAtOnce) {
  auto large = store_flow_file(pattern_bytes(9 * MiB));
  auto small = store_flow_file(pattern_bytes(10, 3));
  storage.ignore_ranges(true);
  fake.clear_requests();
  expect_refusal(call("cloud_download_to_file", download_args(large, "a.bin")), "invalidArgument", kWrongStoredSize,
                 false);
  EXPECT_EQ(ranges_asked(fake, large.path), std::vector<std::string>{"bytes=0-8388607"});
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(fs::exists(downloads() / "a.bin"));
  // Asked for the whole object, the whole object is the answer.
  ASSERT_TRUE(call("cloud_download_to_file", download_args(small, "small.bin")).ok);
  EXPECT_EQ(read_file(downloads() / "small.bin"), small.bytes);
}

TEST_F(DownloadTest, RefusesFilesThatContradictTheirRecord) {
  auto file = store_flow_file(pattern_bytes(100));
  // The storage holds 100 bytes where the record says 120.
  Answer longer = call("cloud_download_to_file", download_args(file, "a.bin", {{"size", 120}}));
  expect_refusal(longer, "invalidArgument", kWrongStoredSize, false);
  EXPECT_FALSE(fs::exists(downloads() / "a.bin"));

  // Bytes that are not the ones the hash names: removed, partial file too.
  std::string other = pattern_bytes(100, 99);
  storage.put_object("flow-files", file.path, other);
  Answer wrong = call("cloud_download_to_file", download_args(file, "a.bin"));
  expect_refusal(wrong, "invalidArgument", "the downloaded file does not match its hash - removed", false);
  EXPECT_FALSE(fs::exists(download_part_path(file.hash)));
  EXPECT_FALSE(fs::exists(downloads() / "a.bin"));

  // Bodies shorter or longer than the range asked: retried, then given up.
  std::atomic<std::size_t> wrong_body{0};
  fake.add_route([&](const testing_support::CloudRequest& r) -> std::optional<testing_support::TestResponse> {
    if (wrong_body.load() == 0 || r.method != "GET" || !r.path.ends_with(file.path)) return std::nullopt;
    auto res = TestHttpServer::reply(206, std::string(wrong_body.load(), 'z'), "application/octet-stream");
    // The header describes the range correctly, so the length of the body is the only thing wrong.
    res.set("content-range", "bytes 0-99/100");
    return res;
  });
  for (std::size_t body : {99u, 101u, 5000u}) {
    SCOPED_TRACE(body);
    // Each length runs through the full retry schedule, which costs no real time under the virtual
    // clock. The partial file must not grow from any of these bodies.
    wrong_body = body;
    expect_refusal(call("cloud_download_to_file", download_args(file, "a.bin")), "internal",
                   "storage:502: the download stopped early", true);
  }
  EXPECT_FALSE(fs::exists(downloads() / "a.bin"));

  // A partial file longer than the file is emptied and the file fetched anew.
  wrong_body = 0;
  storage.put_object("flow-files", file.path, file.bytes);
  // 150 bytes can't be the beginning of a 100-byte file, so there is nothing to resume and the
  // fetch has to start again at byte 0.
  write_file(download_part_path(file.hash), pattern_bytes(150, 3));
  fake.clear_requests();
  Answer fresh = call("cloud_download_to_file", download_args(file, "a.bin"));
  ASSERT_TRUE(fresh.ok) << fresh.value.dump();
  EXPECT_EQ(ranges_asked(fake, file.path), std::vector<std::string>{"bytes=0-99"});
  EXPECT_EQ(read_file(downloads() / "a.bin"), file.bytes);
}

TEST_F(DownloadTest, ChecksTheReferenceBeforeAnyRequest) {
  auto file = store_flow_file(pattern_bytes(10));
  // A plugin path has a part between company and hash, a flow path may do without. This one is
  // well formed, so in its case only the size can be refused.
  const std::string plugin_path = std::string(kOrg) + "/chip.one/" + file.hash;
  struct Case {
    Json change;
    std::string message;
  };
  std::string upper = file.hash;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Case& c : {
           // Each change is laid over valid arguments, so one rule at a time is broken. The two
           // sizes lie one byte past 3 GiB and one byte past 2 GiB, the second for plugin files.
           Case{{{"bucket", "org-assets"}}, "cloud: not a file bucket"},
           Case{{{"orgId", "not-a-company"}}, "bad company id"},
           Case{{{"path", "8d2f1a3b-0c4e-4f5a-9b6c-7d8e9f0a1b2c/" + file.hash}}, "file path is not in this company"},
           Case{{{"path", std::string(kOrg) + "/" + file.hash + "/extra/more"}}, "bad file path"},
           Case{{{"bucket", "plugin-files"}, {"path", std::string(kOrg) + "/" + file.hash}}, "bad file path"},
           Case{{{"bucket", "plugin-files"}, {"path", std::string(kOrg) + "/../" + file.hash}}, "bad file path"},
           Case{{{"sha256", std::string(64, 'a')}}, "file path does not match its hash"},
           Case{{{"size", 3221225473ull}}, "bad file size"},
           Case{{{"bucket", "plugin-files"}, {"path", plugin_path}, {"size", 2147483649ull}}, "bad file size"},
       }) {
    SCOPED_TRACE(c.change.dump());
    expect_refusal(call("cloud_download_to_file", download_args(file, "a", c.change)), "invalidArgument", c.message,
                   false);
  }
  EXPECT_TRUE(fake.requests_to("GET", "/storage/v1/object/authenticated/flow-files/" + file.path).empty());
  // The hash in another letter case is the same hash.
  Answer ok = call("cloud_download_to_file", download_args(file, "a", {{"sha256", "  " + upper}}));
  EXPECT_TRUE(ok.ok) << ok.value.dump();
}

TEST_F(DownloadTest, WithoutADownloadsFolderOnlyTheOtherPlacesWork) {
  auto file = store_flow_file(pattern_bytes(10));
  // Replaces the file from SetUp with one that has no download entry, so the folder can't be found
  // although the home folder exists.
  write_file(dir / "home" / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  expect_refusal(call("cloud_download_to_file", download_args(file, "a")), "internal", "no Downloads folder", false);

  // The save panel: closed without a choice answers null and writes nothing.
  Answer closed = call("cloud_download_to_file", download_args(file, "re port.pdf", {{"ask", nullptr}}));
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  EXPECT_TRUE(closed.value.is_null());
  ASSERT_EQ(panel->asked.size(), 1u);
  EXPECT_EQ(panel->asked[0], (std::pair<std::string, std::string>{"re port.pdf", ""}));
  // Closing the panel ends the request before the cache folder is even created.
  EXPECT_FALSE(fs::exists(data() / "open-files"));
  EXPECT_TRUE(download_state(app()).registry.empty());

  // A chosen place: the file goes there, replacing what the person agreed to
  // replace in the panel, and never executable.
  fs::path chosen = dir / "elsewhere" / "mine.pdf";
  // The old file is made executable on purpose: the new content must not inherit its mode.
  write_file(chosen, "old");
  ::chmod(chosen.c_str(), 0755);
  panel->answer = chosen.string();
  Answer saved = call("cloud_download_to_file", download_args(file, "re port.pdf", {{"ask", true}}));
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value, chosen.string());
  EXPECT_EQ(read_file(chosen), file.bytes);
  EXPECT_FALSE(executable(chosen));
}

TEST_F(DownloadTest, TheSavePanelStartsInTheDownloadsFolder) {
  auto file = store_flow_file(pattern_bytes(10));
  panel->answer = std::nullopt;
  ASSERT_TRUE(call("cloud_download_to_file", download_args(file, "x.txt", {{"ask", true}})).ok);
  ASSERT_EQ(panel->asked.size(), 1u);
  // Compare the test before this one, where the same field is empty for want of a Downloads
  // folder.
  EXPECT_EQ(panel->asked[0].second, downloads().string());
}

TEST_F(DownloadTest, OpenModeReusesTheVerifiedCopyUntilItChanges) {
  auto file = store_flow_file(pattern_bytes(5000));
  // Opened files live in a folder named after the first 16 digits of their hash, so equal names
  // with different content don't meet.
  const fs::path cached = data() / "open-files" / file.hash.substr(0, 16) / "sheet.pdf";
  Answer first = call("cloud_download_to_file", download_args(file, "sheet.pdf", {{"open", true}}));
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value, cached.string());
  EXPECT_EQ(read_file(cached), file.bytes);
  // A small file beside the copy holds its fingerprint as it was when verified. Reuse depends on
  // this matching the file's present state.
  EXPECT_EQ(read_file(cached.string() + ".tovel-verified"), file_fingerprint(cached).value());
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0], file_uri(cached));

  clear_progress();
  Answer second = call("cloud_download_to_file", download_args(file, "sheet.pdf", {{"open", true}}));
  ASSERT_TRUE(second.ok);
  // Still the one range from the first call: 5000 bytes fit in one, and the reused copy neither
  // asks the storage nor reports progress.
  EXPECT_EQ(ranges_asked(fake, file.path).size(), 1u);
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(opener->opened.size(), 2u);

  // Someone changed the cached file: it is fetched again over it.
  write_file(cached, "scribbled over");
  Answer third = call("cloud_download_to_file", download_args(file, "sheet.pdf", {{"open", true}}));
  ASSERT_TRUE(third.ok);
  EXPECT_EQ(ranges_asked(fake, file.path).size(), 2u);
  EXPECT_EQ(read_file(cached), file.bytes);

  opener->fail = true;
  expect_refusal(call("cloud_download_to_file", download_args(file, "sheet.pdf", {{"open", true}})), "internal",
                 "open: no application for this file", false);
  // A failed opening is an error for the caller, but the verified copy stays and can serve the
  // next attempt.
  EXPECT_TRUE(fs::exists(cached));
}

TEST_F(DownloadTest, AnEmptyFileNeedsNoRequest) {
  auto file = store_flow_file("");
  Answer a = call("cloud_download_to_file", download_args(file, "empty.txt"));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(fs::file_size(downloads() / "empty.txt"), 0u);
  EXPECT_TRUE(ranges_asked(fake, file.path).empty());
  // A file of no bytes has no range to ask for; the start message, 0 of 0, is also the end.
  EXPECT_EQ(progress(), std::vector<Json>{progress_of(0, 0)});
}

TEST_F(DownloadTest, AFileThatAppearsUnderTheChosenNameIsNeverReplaced) {
  auto file = store_flow_file(pattern_bytes(64));
  // While the range waits for its retry, another program saves a file under
  // the name this download chose.
  fake.script_once("GET", "/storage/v1/object/authenticated/flow-files/" + file.path,
                   FakeCloud::json_reply(503, {{"message", "busy"}}));
  clock.on_sleep = [this] {
    // The hook runs in each 250 ms step, and the check makes it write only once. By then the
    // download has already chosen "notes", so the clash shows only when the finished file is put
    // in place.
    if (!fs::exists(downloads() / "notes")) write_file(downloads() / "notes", "theirs");
  };
  Answer a = call("cloud_download_to_file", download_args(file, "notes"));
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The finished download moves on to the next free name instead of failing or overwriting.
  EXPECT_EQ(a.value, (downloads() / "notes (1)").string());
  EXPECT_EQ(read_file(downloads() / "notes"), "theirs");
  EXPECT_EQ(read_file(downloads() / "notes (1)"), file.bytes);
}

// Pins the cleaning of names: control and reserved characters become underscores, outer blanks and
// dots go, and a name with nothing left becomes "download".
TEST(DownloadNames, SanitisedNames) {
  struct Case {
    std::string in, out;
  };
  // The literal is split after \x7f because a following c would be read as another hex digit. The
  // limit is 120 characters, not bytes: 119 x and one two-byte letter still fit, while a long name
  // loses its extension.
  for (const Case& c : {Case{"../a:b", "_a_b"}, Case{"  . . . ", "download"}, Case{"...", "download"},
                        Case{"", "download"}, Case{"a\tb\x7f" "c\u0085d.txt", "a_b_c_d.txt"},
                        Case{"report. . .", "report"}, Case{"\u3000 .hidden \u3000", "hidden"},
                        Case{"<a|b>*?\"\\", "_a_b_____"}, Case{std::string(130, 'x') + ".pdf", std::string(120, 'x')},
                        Case{std::string(119, 'x') + "\u00e9\u00e9", std::string(119, 'x') + "\u00e9"}}) {
    EXPECT_EQ(sanitize_download_name(c.in), c.out) << c.in;
  }
}

TEST(DownloadNames, FreeNamesSkipWhatExistsAndWhatOthersClaimed) {
  testing::TempDir dir;
  auto claims = std::make_shared<DownloadNameClaims>();
  write_file(dir / "report.pdf", "");
  write_file(dir / "report (1).pdf", "");
  write_file(dir / "archive.tar.gz", "");
  write_file(dir / "notes", "");
  write_file(dir / ".profile", "");
  // The link's target doesn't exist, so a check that follows links would call the name free; it
  // has to count as taken.
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
  struct Case {
    std::string name, chosen;
  };
  // Only the last extension is split off, so archive.tar.gz becomes archive.tar (1).gz, and a
  // leading dot starts no extension.
  for (const Case& c : {Case{"report.pdf", "report (2).pdf"}, Case{"archive.tar.gz", "archive.tar (1).gz"},
                        Case{"notes", "notes (1)"}, Case{".profile", ".profile (1)"},
                        Case{"dangling.txt", "dangling (1).txt"}, Case{"new.txt", "new.txt"}}) {
    auto claim = claim_free_download_path(claims, dir.path(), c.name);
    ASSERT_TRUE(claim) << c.name;
    EXPECT_EQ(claim->path(), dir / c.chosen);
  }
  // Two running downloads of the same name get different names; a released
  // name is free again.
  auto a = claim_free_download_path(claims, dir.path(), "same.bin");
  // Neither claim has created a file, so only the shared record of claims can keep the two names
  // apart.
  auto b = claim_free_download_path(claims, dir.path(), "same.bin");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->path(), dir / "same.bin");
  EXPECT_EQ(b->path(), dir / "same (1).bin");
  a->release();
  // `b` still holds the numbered name; the plain one is free again because release() gave it back.
  EXPECT_EQ(claim_free_download_path(claims, dir.path(), "same.bin")->path(), dir / "same.bin");
  // All 999 numbered names taken: a clear failure, nothing replaced.
  write_file(dir / "full.txt", "");
  // With the plain name this makes 1000 files, and the search has nothing left to offer.
  for (int n = 1; n <= 999; ++n) write_file(dir / ("full (" + std::to_string(n) + ").txt"), "");
  auto none = claim_free_download_path(claims, dir.path(), "full.txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ApiErrorCode::Io);
  EXPECT_EQ(none.error().message,
            "no free name for \"full.txt\" in the Downloads folder: it and its copies (1) to (999) all exist");
}

// Tests the judgement on a single answer without a server. The rows are tried against a 100-byte
// object.
TEST(RangeAnswers, OnlyExactlyTheAskedBytesOfTheRecordedSizeAreAccepted) {
  StoredObject object{"flow-files", "p", 100};
  auto answer = [](long status, std::optional<std::string> range, std::size_t body) {
    HttpResponse r;
    r.status = status;
    // No value leaves the header out altogether, which differs from sending an empty one.
    if (range) r.headers.emplace_back("content-range", *range);
    r.body = std::string(body, 'x');
    return r;
  };
  struct Case {
    long status;
    std::optional<std::string> range;
    std::uint64_t first, last;
    std::size_t body;
    std::string error;  // "" accepted
  };
  // A 200 passes only when the range covers the whole object, 0-99. A 206 needs a content-range
  // naming the same bytes and total; blanks around it are ignored, a doubled blank inside is not.
  // A body of the wrong length becomes a 502, which can be retried, and an error status keeps its
  // own number.
  for (const Case& c : {
           Case{200, std::nullopt, 0, 99, 100, ""},
           Case{206, "bytes 0-99/100", 0, 99, 100, ""},
           Case{206, " \tbytes 10-19/100 ", 10, 19, 10, ""},
           Case{206, "bytes 0-99/101", 0, 99, 100, kWrongStoredSize},
           Case{206, "bytes  10-19/100", 10, 19, 10, kWrongStoredSize},
           Case{206, std::nullopt, 10, 19, 10, kWrongStoredSize},
           Case{200, std::nullopt, 10, 19, 10, kWrongStoredSize},
           Case{204, std::nullopt, 0, 99, 100, kWrongStoredSize},
           Case{206, "bytes 0-99/100", 0, 99, 99, "storage:502: the download stopped early"},
           Case{200, std::nullopt, 0, 99, 101, "storage:502: the download stopped early"},
           Case{416, std::nullopt, 0, 99, 0, "storage:416: HTTP 416"},
       }) {
    SCOPED_TRACE(c.range.value_or("-") + " " + std::to_string(c.status));
    auto r = accept_range_answer(answer(c.status, c.range, c.body), object, c.first, c.last);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Sets the access and the modification time together. With `link` set, the time goes on the link
// itself; otherwise it goes on whatever the link points to.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t, bool link = false) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = secs.count();
  ts[0].tv_nsec = ts[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  // An ASSERT in a helper returns from the helper only; the test goes on, marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << p;
}

TEST(OpenFilesPurge, RemovesOldEntriesAndEmptiedFoldersWithoutFollowingLinks) {
  testing::TempDir dir;
  const fs::path cache = dir / "open-files";
  const fs::path outside = dir / "outside";
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::seconds(86400);
  write_file(cache / "parts" / "old.part", "x");
  write_file(cache / "parts" / "day.part", "x");
  write_file(cache / "aaaa" / "old.pdf", "x");
  write_file(cache / "bbbb" / "young.pdf", "x");
  write_file(cache / "future.txt", "x");
  write_file(outside / "keep" / "photo.jpg", "x");
  write_file(outside / "notes.txt", "x");
  fs::create_symlink(outside, cache / "link-to-outside");
  fs::create_symlink(outside / "notes.txt", cache / "bbbb" / "link-to-file");
  // One second past a day is old enough to go, while exactly a day is not: the limit is strictly
  // more than 86400 s.
  set_mtime(cache / "parts" / "old.part", now - day - std::chrono::seconds(1));
  set_mtime(cache / "parts" / "day.part", now - day);
  set_mtime(cache / "aaaa" / "old.pdf", now - 2 * day);
  // A time in the future, as after a clock change, must not count as old.
  set_mtime(cache / "future.txt", now + day);
  // Everything behind the links is three days old, folders included, so nothing there would
  // survive if the purge followed a link. The ageing comes after the files are written, since
  // adding entries renews a folder's time.
  for (auto p : {outside / "keep" / "photo.jpg", outside / "notes.txt", outside / "keep", outside}) {
    set_mtime(p, now - 3 * day);
  }
  // Ages the link and not its target, so the link is itself old enough to be removed.
  set_mtime(cache / "link-to-outside", now - 3 * day, true);

  // Gets the same `now` that the ages were counted from, which makes the one-day limit exact
  // however long the set-up took.
  purge_open_files(cache, now);

  EXPECT_FALSE(fs::exists(cache / "parts" / "old.part"));
  EXPECT_TRUE(fs::exists(cache / "parts" / "day.part"));
  EXPECT_FALSE(fs::exists(cache / "aaaa"));  // emptied, then removed
  // The young file also keeps its folder, since only folders that have become empty are removed.
  EXPECT_TRUE(fs::exists(cache / "bbbb" / "young.pdf"));
  EXPECT_TRUE(fs::exists(cache / "future.txt"));
  EXPECT_TRUE(fs::exists(cache));
  // The day-old link itself may go; what it points to stays whole.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "link-to-outside")));
  EXPECT_TRUE(fs::exists(outside / "keep" / "photo.jpg"));
  EXPECT_TRUE(fs::exists(outside / "notes.txt"));
  // A cache folder that is itself a link is left alone.
  fs::path linked = dir / "linked-cache";
  fs::create_symlink(outside, linked);
  purge_open_files(linked, now);
  // The files behind this link are old as well, so their survival shows that the purge stopped at
  // the link.
  EXPECT_TRUE(fs::exists(outside / "keep" / "photo.jpg"));
}

// The fingerprint is three lines: name, size in bytes and modification time. Changing any of them
// makes a cached copy count as altered.
TEST(OpenFilesFingerprint, NameSizeAndNineDigitNanoseconds) {
  testing::TempDir dir;
  write_file(dir / "abc.bin", "xyz");
  // 5 ns past the second must appear as .000000005; without the zero padding it would read like
  // half a second.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  set_mtime(dir / "abc.bin", t);
  EXPECT_EQ(file_fingerprint(dir / "abc.bin"), "abc.bin\n3\n1700000000.000000005");
  // A missing file has no fingerprint at all, so it can't match a stored one.
  EXPECT_FALSE(file_fingerprint(dir / "missing"));
}

}  // namespace
}  // namespace tovel
