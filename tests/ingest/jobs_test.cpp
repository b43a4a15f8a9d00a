// Ingest jobs through the real command table against a loopback team
// server: the runner's lanes, retries, refusals, cancel, retry, ack and
// remove, and jobs read back from hand-written files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "fake_team_server.h"
#include "handler.h"
#include "ingest/job_record.h"
#include "ingest/job_table.h"
#include "ingest/runner.h"
#include "ingest_env.h"
#include "plugins/plugins_app.h"
#include "test_app.h"
#include "tovel/core/log.h"

using namespace tovel;
using namespace tovel::ingest;
using namespace tovel::ingest::testing;
using tovel::testing_support::FakeTeamServer;

namespace {

// Takes the expected digest from the b3sum tool rather than from the code under test, so a hashing
// mistake can't agree with itself. A BLAKE3 digest prints as 64 hex digits; the cut drops the
// newline after them. The path sits inside single quotes for the shell, so a name may hold spaces
// but no single quote.
std::string b3(const fs::path& f) {
  std::string out = run("b3sum --no-names '" + f.string() + "'");
  return out.substr(0, 64);
}

// Gives each test its own folders, loopback server, app and command table. Tests drive jobs
// through commands and look at the results only after idle(), because the runner works on other
// threads.
class IngestJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    init_logging();
    env.chip("vault", {"files:library"});
    env.chip("other", {"files:library"});
    env.chip("nogrant", {"data:doc"});
    env.company_chip("studio", {"files:library"});
    install_plugin_services(*app.app);
    install_ingest_services(*app.app);
    st = ingest_state(*app.app);
    // Replaces the pause between attempts with a note of its length, so five attempts cost no real
    // time. Lanes call this from runner threads, hence the lock.
    st->wait = [this](std::chrono::milliseconds d) {
      std::lock_guard l(waits_mu);
      waits.push_back(d);
    };
    table = build_command_table();
    *app.state->server_session = ServerSession{server.url(), server.token};
  }
  // Releases held uploads before waiting: a test that stopped early after hold_uploads() would
  // otherwise leave a lane blocked until the timeout. The wait must end before the members go,
  // because runner threads use the server and the wait hook, which captures this fixture.
  void TearDown() override {
    server.release();
    EXPECT_TRUE(st->wait_runners_idle(std::chrono::seconds(60)));
  }
  testing_support::Answer call(const std::string& cmd, Json args) { return *app.call(*table, cmd, std::move(args)); }
  // A refused command is recorded as a failure but doesn't stop the test; the caller then gets the
  // error value in place of the answer.
  Json ok(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  Json err(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = env.root() / "in" / name;
    write_file(p, bytes);
    return p;
  }
  // Merges the keys of extra into the request last, so they sit beside items and coll and would
  // replace them if they had the same name. For example, {"lanes", 1} becomes req.lanes.
  Json start(const std::vector<std::pair<fs::path, std::string>>& items, Json extra = Json::object(),
             const std::string& chip = "vault") {
    Json req = {{"items", Json::array()}, {"coll", "bundles"}};
    for (const auto& [p, base] : items) req["items"].push_back({{"path", p.string()}, {"fileIdBase", base}});
    for (auto& [k, v] : extra.items()) req[k] = v;
    return ok("caps_ingest_start", {{"pluginId", chip}, {"req", req}});
  }
  // A fatal assertion in a helper leaves only the helper. After a timeout the test is marked
  // failed, yet its next lines still run.
  void idle() { ASSERT_TRUE(st->wait_runners_idle(std::chrono::seconds(60))); }
  // Looks the job up through the list command, so it sees what a chip would see. An id that isn't
  // listed gives JSON null.
  Json job(const std::string& id, const std::string& chip = "vault") {
    for (const auto& j : ok("caps_ingest_list", {{"pluginId", chip}})) {
      if (j["id"] == id) return j;
    }
    return nullptr;
  }
  // Copies the matching tasks under the sink's lock, in the order they were sent. The id filter
  // keeps jobs apart when one test starts several.
  std::vector<Json> progress(const std::string& id) {
    std::lock_guard l(app.sink->mu);
    std::vector<Json> out;
    for (const auto& [name, payload] : app.sink->events) {
      if (name == "engine-event" && payload["type"] == "taskProgress" && payload["task"]["id"] == "ingest:" + id) {
        out.push_back(payload["task"]);
      }
    }
    return out;
  }
  fs::path job_file(const std::string& id, const std::string& chip = "vault") {
    return env.data() / "plugins-data" / chip / "ingest" / (id + ".json");
  }
  // Matches a part of the message, so a needle can leave out what varies. Tests check the size of
  // the result to show that a line was logged exactly once.
  std::vector<std::string> logged(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& e : log_ring_snapshot()) {
      if (e.message.find(needle) != std::string::npos) out.push_back(e.message);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the environment, declared first, outlives the
  // server and the app that work in its folders.
  IngestEnv env;
  FakeTeamServer server;
  testing_support::TestApp app;
  std::shared_ptr<IngestState> st;
  std::shared_ptr<CommandTable> table;
  // Guards waits while lanes append to it. Tests read or clear the vector without the lock, but
  // only while no runner is active.
  std::mutex waits_mu;
  std::vector<std::chrono::milliseconds> waits;
};

}  // namespace

// Two lanes share three files. The names also show that upper-case extensions are accepted, that a
// space in a name survives, and that a .MOV which isn't a movie is still uploaded.
TEST_F(IngestJobs, StartUploadsEachFileAsItsOwnBundle) {
  fs::path a = file("shot 01.PNG", std::string(5000, 'a'));
  fs::path b = file("mesh.glb", std::string(70000, 'b'));
  fs::path c = file("CLIP.MOV", "not really a movie");
  Json started = start({{a, "  shot "}, {b, "mesh"}, {c, "clip"}},
                       {{"note", "Upload from the desktop"}, {"meta", {{"kind", "vault-drop"}}}, {"lanes", 2}});
  const std::string id = started["id"];
  // The prefix takes 4 characters, which leaves 36 for the unique part. The cancel test uses the
  // first eight of those to find the runner's thread.
  EXPECT_EQ(id.size(), 40u);
  EXPECT_TRUE(id.starts_with("ing-"));
  ASSERT_EQ(started["items"].size(), 3u);
  // The answer describes the job as it was accepted, so items read as queued however soon a lane
  // picks them up.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(started["items"][i]["id"], "i" + std::to_string(i));
    EXPECT_EQ(started["items"][i]["state"], "queued");
  }
  EXPECT_EQ(started["items"][0]["fileIdBase"], "shot");
  EXPECT_EQ(started["items"][0]["name"], "shot 01.PNG");
  // The running flag is kept in memory and isn't part of the answer, and a job for the team server
  // names no storage server.
  EXPECT_FALSE(started.contains("running"));
  EXPECT_FALSE(started.contains("storageServer"));
  idle();

  Json j = job(id);
  auto files = server.files();
  ASSERT_EQ(files.size(), 3u);
  int n = 0;
  // Items keep the order of the request even though two lanes may finish them in another, so a
  // plain counter pairs each file with its item.
  for (const auto& [src, base] : std::vector<std::pair<fs::path, std::string>>{{a, "shot"}, {b, "mesh"}, {c, "clip"}}) {
    const Json& it = j["items"][n++];
    EXPECT_EQ(it["state"], "uploaded") << it.dump();
    const std::string digest = b3(src);
    EXPECT_EQ(it["contentId"], "blake3:" + digest);
    // The file id is the trimmed base, a dash and the first eight digits of the digest. Base
    // "shot" with a digest starting 0a1b2c3d gives shot-0a1b2c3d.
    EXPECT_EQ(it["fileId"], base + "-" + digest.substr(0, 8));
    EXPECT_EQ(it["attempts"], 1);
    EXPECT_EQ(it["folded"], false);
    EXPECT_EQ(it["sizeBytes"], fs::file_size(src));
    const std::string path = "/v1/plugin-files/vault/bundles/" + it["fileId"].get<std::string>();
    EXPECT_EQ(it["row"]["path"], path);
    // What the server got is a gzip'd tar of the file under its own name.
    ASSERT_TRUE(files.contains(path));
    fs::path got = env.root() / ("got-" + base + ".tar.gz");
    write_file(got, files[path]);
    // The listing must be exactly one line: a folder prefix or a second entry in the archive would
    // fail here.
    EXPECT_EQ(run("tar -tzf '" + got.string() + "'"), src.filename().string() + "\n");
    EXPECT_EQ(run("tar -xOzf '" + got.string() + "'"), read_file(src));
  }
  for (const auto& s : server.seen()) {
    EXPECT_EQ(s.headers.at("x-tovel-note"), "Upload from the desktop");
  }
  // A set, because two lanes make the order of arrival unpredictable.
  std::set<std::string> names;
  for (const auto& s : server.seen()) names.insert(s.headers.at("x-tovel-name"));
  EXPECT_EQ(names, (std::set<std::string>{"shot 01.PNG", "mesh.glb", "CLIP.MOV"}));
  EXPECT_EQ(j["meta"], Json({{"kind", "vault-drop"}}));

  // The file is the pretty form of the same record.
  std::string text = read_file(job_file(id));
  // Parsing and dumping again must give the same bytes, which fixes the indent of two and rules
  // out a newline at the end.
  EXPECT_EQ(text, Json::parse(text).dump(2));
  // Comparing the dumps instead of the values makes the order of keys count too.
  EXPECT_EQ(Json::parse(text).dump(), j.dump());

  auto events = progress(id);
  // Four is the least possible: one event as each of the three files is claimed, and the closing
  // one.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back(), Json::parse(R"({"id":"ingest:)" + id +
                                       R"(","kind":"import","label":"Uploaded 3 of 3","fraction":1.0,"state":"done"})"));
  // A claim's label has a spaced dash and the closing label has none, so counting dashes counts
  // claims. Three for three files means no item was taken twice.
  int claims = 0;
  for (const auto& e : events) {
    std::string label = e["label"];
    if (label.find(" — ") != std::string::npos) ++claims;
  }
  EXPECT_EQ(claims, 3);
  EXPECT_TRUE(env.temp_names().empty());
}

// Each file is refused on this side, before a request is made. Most have an accepted extension, so
// the refusal has to come from looking at the file itself.
TEST_F(IngestJobs, RefusedFilesFailWithTheirMessages) {
  fs::path dir = env.root() / "in" / "folder.png";
  fs::create_directories(dir);
  fs::path fifo = env.root() / "in" / "pipe.mov";
  // A plain open of a FIFO for reading blocks until a writer appears, and none does here. The file
  // type has to be checked first or the lane would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path big = env.root() / "in" / "huge.exr";
  { std::ofstream(big, std::ios::binary); }
  // One byte past 2 GB (2147483648 + 1). The message divides down to whole megabytes, which is why
  // it says 2048 and not a little more.
  fs::resize_file(big, 2147483649ULL);  // sparse
  // Errors are compared by their beginning because the last one ends in a digest. Its base of 195
  // characters passes the check at start, but the dash and eight digits make it 204, so it fails
  // only once the content is hashed. A name without an extension is reported as a bare dot.
  struct Case {
    fs::path path;
    std::string base, error;
  } cases[] = {
      {env.root() / "in" / "gone.png", "gone", "cannot read: No such file or directory (os error 2)"},
      {dir, "folder", "not a file"},
      {fifo, "pipe", "not a file"},
      {file("notes.txt", "x"), "notes", ".txt is not an accepted asset type"},
      {file("README", "x"), "readme", ". is not an accepted asset type"},
      {file("empty.png", ""), "empty", "empty file"},
      {big, "huge", "2048 MB is over the 2 GB server cap"},
      {file("long.png", "x"), std::string(195, 'l'), "invalid fileId '" + std::string(195, 'l') + "-"},
  };
  std::vector<std::pair<fs::path, std::string>> items;
  for (const auto& c : cases) items.emplace_back(c.path, c.base);
  const std::string id = start(items, {{"lanes", 4}})["id"];
  idle();
  Json j = job(id);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(j["items"][i]["state"], "failed") << cases[i].path;
    EXPECT_TRUE(j["items"][i]["error"].get<std::string>().starts_with(cases[i].error)) << j["items"][i]["error"];
  }
  EXPECT_TRUE(server.seen().empty());
  // Failed items don't count as uploaded, and a job in which nothing was uploaded closes as
  // failed.
  EXPECT_EQ(progress(id).back()["label"], "Uploaded 0 of 8");
  EXPECT_EQ(progress(id).back()["state"], "failed");
  EXPECT_TRUE(env.temp_names().empty());
}

TEST_F(IngestJobs, AServerRowTooDeepForTheJobFileIsNotKept) {
  // Counts the innermost 0 as a level: nested(3) is [[0]], two brackets and the number.
  auto nested = [](std::size_t levels) {
    std::string text(levels - 1, '[');
    text += "0" + std::string(levels - 1, ']');
    return text;
  };
  // The row lands three levels down: 124 levels fit the file's limit, 125 not.
  for (auto [levels, kept] : {std::pair<std::size_t, bool>{124, true}, {125, false}}) {
    server.script("POST", {200, nested(levels)});
    // The bytes differ between the rounds, so each has its own content id.
    const std::string id = start({{file("deep.png", "deep " + std::to_string(levels)), "deep"}})["id"];
    idle();
    // The strict parser reads the file back, so this shows that the record can still be loaded.
    // The job object, the items array and the item add three levels: 124 + 3 = 127 passes, while
    // 125 + 3 = 128 would not.
    auto stored = parse_json_strict(read_file(job_file(id)));
    ASSERT_TRUE(stored) << levels << ": " << stored.error();
    const Json& it = (*stored)["items"][0];
    // Dropping the row doesn't undo the upload, since the server has already accepted the file.
    EXPECT_EQ(it["state"], "uploaded") << levels;
    EXPECT_EQ(it.contains("row"), kept) << levels;
    EXPECT_EQ(job(id)["items"][0]["state"], "uploaded") << levels;
  }
  // One line for two jobs: the row that fits is kept without a message.
  EXPECT_EQ(logged("the server's row nests too deep to keep").size(), 1u);
}

TEST_F(IngestJobs, KnownContentFoldsIntoTheExistingFileId) {
  fs::path a = file("a.png", "same bytes");
  // This base would be too long with a digest suffix, as the refusal test shows. The upload
  // succeeds only because a known content id supplies the whole file id and the base goes unused.
  const std::string long_base(195, 'k');
  const std::string id = start({{a, long_base}}, {{"knownContent", {{"blake3:" + b3(a), "existing-id"}}}})["id"];
  idle();
  Json it = job(id)["items"][0];
  EXPECT_EQ(it["state"], "uploaded");
  EXPECT_EQ(it["fileId"], "existing-id");
  EXPECT_EQ(it["folded"], true);
  // Folding doesn't skip the transfer; the bytes are sent to the existing id.
  EXPECT_EQ(server.seen().at(0).target, "/v1/plugin-files/vault/bundles/existing-id");
}

// Attempts gives both the expected tries and the number of replies to script. The 4xx replies end
// the item at once, and so does 507 although it is a 5xx, while 502 uses up all five attempts.
TEST_F(IngestJobs, RetryRulesByReply) {
  struct Case {
    unsigned status;
    std::string body;
    int attempts;
    std::string error;
  } cases[] = {
      {403, R"({"error":"read-only"})", 1, "upload: server refused — read-only"},
      {413, "", 1, "upload: file too large for the server (cap 512 MB)"},
      {507, R"({"error":"Insufficient Storage"})", 1, "storage quota exceeded — Insufficient Storage"},
      {502, "bad gateway", 5, "upload: server HTTP 502: bad gateway"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.attempts; ++i) server.script("POST", {c.status, c.body});
    // The hook's list and the server's log carry over from round to round, so one is cleared and
    // the other measured from its current size. The previous idle() makes this free of races.
    waits.clear();
    const std::size_t before = server.seen().size();
    const std::string id = start({{file("r.png", "retry me " + std::to_string(c.status)), "r"}})["id"];
    idle();
    Json it = job(id)["items"][0];
    EXPECT_EQ(it["state"], "failed") << c.status;
    EXPECT_EQ(it["attempts"], c.attempts) << c.status;
    EXPECT_EQ(it["error"], c.error) << c.status;
    EXPECT_EQ(server.seen().size() - before, static_cast<std::size_t>(c.attempts)) << c.status;
    // There is a pause between attempts but none after the last, so five attempts give four waits
    // and a single attempt gives none.
    ASSERT_EQ(waits.size(), static_cast<std::size_t>(c.attempts - 1)) << c.status;
    // The delay varies, so only its upper bound is tested. It doubles each time: below 500, 1000,
    // 2000 and 4000 ms.
    for (std::size_t n = 0; n < waits.size(); ++n) EXPECT_LT(waits[n].count(), 500 << n) << c.status;
  }
  EXPECT_EQ(logged("attempt 5: upload: server HTTP 502: bad gateway (giving up)").size(), 1u);
  // A 5xx that clears on the third attempt ends uploaded.
  server.script("POST", {500, "x"});
  // Only two replies are scripted; the third request gets the server's ordinary success.
  server.script("POST", {503, "y"});
  const std::string id = start({{file("late.png", "third time"), "late"}})["id"];
  idle();
  Json it = job(id)["items"][0];
  EXPECT_EQ(it["state"], "uploaded");
  EXPECT_EQ(it["attempts"], 3);
  // The error of an earlier attempt is cleared once the item succeeds.
  EXPECT_FALSE(it.contains("error"));
}

TEST_F(IngestJobs, AMissingCompanyConnectionIsRetriedAndReconnectingRescuesIt) {
  // A team server session takes precedence over the company's, so it has to go for the company
  // connection to matter.
  app.state->server_session->reset();
  fs::path dir = env.data() / "plugins-data" / "studio" / "ingest";
  fs::path pic = file("s.png", "company picture");
  // Written by hand because there is no connection to start the job with. The keys it leaves out,
  // such as lanes and note, get their defaults on loading.
  write_file(dir / "ing-co.json", R"({"id":"ing-co","scope":"studio","coll":"c","createdAt":1,"updatedAt":1,)"
                                  R"("storageServer":")" + server.url() + R"(","items":[{"id":"i0","path":")" +
                                      pic.string() + R"(","name":"s.png","fileIdBase":"s","state":"queued"}]})");
  // Atomic because the runner's thread counts in it. The hook holds a reference to this local, so
  // idle() has to return before the test ends.
  std::atomic<int> waited{0};
  st->wait = [&](std::chrono::milliseconds) {
    // Connected again during the second wait: the third attempt goes through.
    if (++waited == 2) *app.state->storage_session = ServerSession{server.url(), server.token};
  };
  ok("caps_ingest_resume", {{"pluginId", "studio"}});
  idle();
  Json it = job("ing-co", "studio")["items"][0];
  EXPECT_EQ(it["state"], "uploaded") << it.dump();
  // Attempts 1 and 2 find no connection and each is followed by a wait. The second wait connects,
  // and attempt 3 uploads.
  EXPECT_EQ(it["attempts"], 3);
  EXPECT_EQ(logged("ing-co/i0 's.png' attempt 1: not signed in to a team server").size(), 1u);
  // Attempts without a connection count as attempts but send nothing, so the server sees a single
  // request.
  EXPECT_EQ(server.seen().size(), 1u);
}

// One lane and a held server pin the job down: the first item is uploading while the other two are
// certainly still queued.
TEST_F(IngestJobs, CancelRetryAckAndRemove) {
  server.hold_uploads();
  const std::string id =
      start({{file("a.png", "aaaa"), "a"}, {file("b.png", "bbbb"), "b"}, {file("c.png", "cccc"), "c"}}, {{"lanes", 1}})["id"];
  // Cancelling before the upload has reached the server could catch the first item in an earlier
  // state, and the checks below would vary from run to run.
  ASSERT_EQ(server.wait_requests(1), 1u);
  // The runner thread carries a shortened name (Linux keeps 15 bytes).
  std::string names = run("cat /proc/" + std::to_string(::getpid()) + "/task/*/comm");
  // "ingest-" is 7 bytes and 8 characters of the id bring it to 15, the most Linux keeps. The
  // newline makes sure that the name ends there.
  EXPECT_NE(names.find("ingest-" + id.substr(4, 8) + "\n"), std::string::npos) << names;

  EXPECT_EQ(err("caps_ingest_remove", {{"pluginId", "vault"}, {"jobId", id}}),
            Json::parse(R"({"code":"busy","message":"ingest job is still running — cancel it first","retryable":false})"));
  // Another chip gets the same answer as for an id that doesn't exist, even though it holds the
  // grant.
  EXPECT_EQ(err("caps_ingest_cancel", {{"pluginId", "other"}, {"jobId", id}}),
            Json::parse(R"({"code":"notFound","message":"ingest job )" + id + R"( not found","retryable":false})"));
  // Acking an item still uploading changes nothing.
  Json acked = ok("caps_ingest_ack", {{"pluginId", "vault"}, {"jobId", id}, {"itemIds", {"i0"}}});
  EXPECT_EQ(acked["items"][0]["state"], "uploading");

  // Queued items are cancelled at once, within the command. The item being uploaded isn't
  // interrupted.
  Json cancelled = ok("caps_ingest_cancel", {{"pluginId", "vault"}, {"jobId", id}});
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_EQ(cancelled["items"][1]["state"], "cancelled");
  EXPECT_EQ(cancelled["items"][2]["state"], "cancelled");
  // Cancelling doesn't free the job: the runner is still inside the held upload, so removal has to
  // wait for it.
  EXPECT_EQ(err("caps_ingest_remove", {{"pluginId", "vault"}, {"jobId", id}})["code"], "busy");
  server.release();
  idle();
  // The upload under way finished its attempt.
  Json j = job(id);
  EXPECT_EQ(j["items"][0]["state"], "uploaded");
  EXPECT_EQ(progress(id).back()["label"], "Uploaded 1 of 3");
  // Cancelled items don't make the job a failure when something was uploaded.
  EXPECT_EQ(progress(id).back()["state"], "done");

  // Only an uploaded item moves to done. A cancelled one stays as it is, and an unknown item id is
  // passed over without an error.
  Json acked2 = ok("caps_ingest_ack", {{"pluginId", "vault"}, {"jobId", id}, {"itemIds", {"i0", "i1", "nope"}}});
  EXPECT_EQ(acked2["items"][0]["state"], "done");
  EXPECT_EQ(acked2["items"][1]["state"], "cancelled");

  // Retry clears the cancelled flag and queues the cancelled items again. The acknowledged one
  // stays done and isn't sent a second time.
  Json retried = ok("caps_ingest_retry", {{"pluginId", "vault"}, {"jobId", id}});
  EXPECT_EQ(retried["cancelled"], false);
  idle();
  j = job(id);
  EXPECT_EQ(j["items"][1]["state"], "uploaded");
  EXPECT_EQ(j["items"][2]["state"], "uploaded");
  EXPECT_EQ(j["items"][0]["state"], "done");
  // Resume passes over a job with nothing left; retry of such a job starts nothing.
  const std::size_t requests = server.seen().size();
  ok("caps_ingest_resume", {{"pluginId", "vault"}});
  ok("caps_ingest_retry", {{"pluginId", "vault"}, {"jobId", id}});
  idle();
  EXPECT_EQ(server.seen().size(), requests);

  // A successful remove answers null and deletes the file, so the job can't come back from disk.
  EXPECT_EQ(ok("caps_ingest_remove", {{"pluginId", "vault"}, {"jobId", id}}), nullptr);
  EXPECT_FALSE(fs::exists(job_file(id)));
  EXPECT_TRUE(ok("caps_ingest_list", {{"pluginId", "vault"}}).empty());
  EXPECT_EQ(err("caps_ingest_retry", {{"pluginId", "vault"}, {"jobId", id}})["code"], "notFound");
}

TEST_F(IngestJobs, ACancelDuringTheAnalysisMarksTheItemCancelledBeforeItIsPacked) {
  // A stand-in ffprobe that holds the lane inside the probe until the test
  // lets it go.
  fs::path started = env.root() / "probe-started", go = env.root() / "probe-go";
  // Probing runs the ffprobe found in this folder, so placing a script here puts the test in
  // control of how long the analysis takes.
  fs::path tool = env.data() / "media-tools" / "ffprobe";
  write_file(tool, "#!/bin/sh\ntouch '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                       "' ]; do sleep 0.02; done\nexit 1\n");
  ::chmod(tool.c_str(), 0755);
  const std::string id = start({{file("clip.mov", "not a movie"), "clip"}, {file("b.png", "b"), "b"}}, {{"lanes", 1}})["id"];
  // Gives the probe up to 30 seconds (1500 × 20 ms) to start. Cancelling earlier would test a
  // queued item instead of one under analysis.
  for (int i = 0; i < 1500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(started));
  EXPECT_EQ(job(id)["items"][0]["state"], "hashing");
  ok("caps_ingest_cancel", {{"pluginId", "vault"}, {"jobId", id}});
  // Lets the probe go only after the cancel has been answered, so the lane is sure to find the
  // flag set when the analysis returns.
  write_file(go, "");
  idle();
  Json j = job(id);
  EXPECT_EQ(j["items"][0]["state"], "cancelled");
  EXPECT_FALSE(j["items"][0].contains("fileId"));  // the analysis was never recorded
  EXPECT_EQ(j["items"][1]["state"], "cancelled");
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(env.temp_names().empty());
  EXPECT_EQ(progress(id).back()["label"], "Uploaded 0 of 2");
}

// A bad request is refused as a whole, before a job exists; the later part covers grants, the
// missing session and how accepted values are normalised.
TEST_F(IngestJobs, StartRefusals) {
  auto req = [](Json items) { return Json({{"items", std::move(items)}, {"coll", "bundles"}}); };
  auto item = [](std::string path, std::string base) { return Json({{"path", path}, {"fileIdBase", base}}); };
  Json many = Json::array();
  // One more than the cap, so the limit itself is tested and not just a large number.
  for (int i = 0; i < 5001; ++i) many.push_back(item("/x/" + std::to_string(i) + ".png", "b"));
  // Item numbers in messages count from zero: the blank path is third in its list and is called
  // item 2. Good items beside it don't save the request.
  struct Case {
    Json req;
    std::string message;
  } cases[] = {
      {req(Json::array()), "ingest: no items"},
      {req(many), "ingest: 5001 items exceeds the 5000 per-job cap"},
      {req({item("/a.png", "a"), item("/b.png", "b"), item("   ", "c")}), "ingest: item 2 has an empty path"},
      {req({item("/", "a")}), "ingest: '/' has no file name"},
      {req({item("/x/..", "a")}), "ingest: '/x/..' has no file name"},
      {req({item(" /in/a.png ", "   ")}), "ingest: 'a.png' has an empty fileIdBase"},
      {req({item("/in/a.png", "x/y")}), "invalid fileIdBase 'x/y'"},
      {Json({{"items", {item("/a.png", "a")}}, {"coll", ".."}}), "invalid collection '..'"},
  };
  for (const auto& c : cases) {
    Json e = err("caps_ingest_start", {{"pluginId", "vault"}, {"req", c.req}});
    EXPECT_EQ(e, Json({{"code", "invalidArgument"}, {"message", c.message}, {"retryable", false}})) << c.message;
  }
  // A refused request leaves no job file behind. The folder may be absent or empty, and either
  // will do.
  EXPECT_FALSE(fs::exists(env.data() / "plugins-data" / "vault" / "ingest") &&
               !fs::is_empty(env.data() / "plugins-data" / "vault" / "ingest"));
  EXPECT_EQ(err("caps_ingest_start", {{"pluginId", "nogrant"}, {"req", req({item("/a.png", "a")})}})["code"],
            "permissionDenied");
  EXPECT_EQ(err("caps_ingest_list", {{"pluginId", "nogrant"}})["code"], "permissionDenied");
  // Being signed out is the one refusal here that is marked retryable, since signing in makes the
  // same request valid.
  app.state->server_session->reset();
  EXPECT_EQ(err("caps_ingest_start", {{"pluginId", "vault"}, {"req", req({item("/a.png", "a")})}}),
            Json::parse(R"({"code":"invalidState","message":"not signed in to a team server","retryable":true})"));
  *app.state->server_session = ServerSession{server.url(), server.token};

  // Lanes are stored within 1..4; paths and bases trimmed.
  for (auto [given, stored] : {std::pair<Json, int>{0, 1}, {9, 4}, {nullptr, 2}}) {
    Json r = req({item("  /nowhere/a.png\t", " a ")});
    // Null stands for leaving the key out, which gives 2 lanes; 0 is raised to 1 and 9 is lowered
    // to 4.
    if (!given.is_null()) r["lanes"] = given;
    // The path doesn't exist, yet start accepts it: files are looked at by the lanes, and a
    // missing one fails its item later.
    Json j = ok("caps_ingest_start", {{"pluginId", "vault"}, {"req", r}});
    EXPECT_EQ(j["lanes"], stored);
    EXPECT_EQ(j["items"][0]["path"], "/nowhere/a.png");
    EXPECT_EQ(j["items"][0]["fileIdBase"], "a");
  }
  // The same files twice are two jobs.
  idle();
  EXPECT_EQ(ok("caps_ingest_list", {{"pluginId", "vault"}}).size(), 3u);
}

// Covers what loading does with good, interrupted, damaged and unrelated entries in one folder.
TEST_F(IngestJobs, StoredJobsLoadLazilyAndCorruptOnesAreSetAside) {
  fs::path dir = env.data() / "plugins-data" / "vault" / "ingest";
  fs::path pic = file("a.png", "stored picture");
  // This is how a record looks when the app stopped in the middle of an upload: state uploading,
  // an error from an earlier try and two attempts used.
  const std::string item = R"({"id":"i0","path":")" + pic.string() + R"(","name":"a.png","fileIdBase":"a","state":"uploading","error":"was failing","attempts":2,"row":null,"probe":null,"updatedAt":5})";
  // createdAt is the length of the id, so ing-good and ing-none both get 8 and tie on age.
  auto job_text = [&](const std::string& id, const std::string& items, std::string extra = "") {
    return R"({"id":")" + id + R"(","scope":"vault","coll":"c","items":[)" + items + R"(],"createdAt":)" +
           std::to_string(id.size()) + R"(,"updatedAt":7)" + extra + "}";
  };
  write_file(dir / "ing-good.json", job_text("ing-good", item, R"(,"running":true,"extra":1)"));
  write_file(dir / "ing-none.json", job_text("ing-none", ""));
  // Five ways to be corrupt: a required key missing, an unknown state, a second document after the
  // first, no content at all and a repeated key.
  const std::map<std::string, std::string> corrupt = {
      {"no-items.json", R"({"id":"x","scope":"vault","coll":"c","createdAt":1,"updatedAt":1})"},
      {"bad-state.json", job_text("ing-bad", R"({"id":"i0","path":"/p","name":"p","fileIdBase":"p","state":"paused"})")},
      {"two.json", job_text("ing-two", "") + job_text("ing-two", "")},
      {"empty.json", ""},
      {"dup.json", R"({"id":"a","id":"b"})"},
  };
  for (const auto& [name, text] : corrupt) write_file(dir / name, text);
  // The extension is matched with its case, so this file isn't read, and a folder is skipped
  // whatever its name. Neither is set aside.
  write_file(dir / "UPPER.JSON", "not json");
  fs::create_directories(dir / "folder.json");

  ::testing::internal::CaptureStderr();
  // The files are read by this first command, not at setup, so the messages about corrupt ones
  // fall inside the captured stretch.
  Json list = ok("caps_ingest_list", {{"pluginId", "vault"}});
  std::string err_text = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // A corrupt file is renamed rather than deleted, so its content can still be looked at, and it
  // doesn't stop the others from loading.
  for (const auto& [name, text] : corrupt) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::exists(dir / (name + ".corrupt"))) << name;
    EXPECT_NE(err_text.find("[tovel-stores] " + (dir / name).string() + " is corrupt ("), std::string::npos) << name;
  }
  EXPECT_NE(err_text.find("unknown variant `paused`"), std::string::npos) << err_text;
  EXPECT_TRUE(fs::exists(dir / "UPPER.JSON"));
  EXPECT_TRUE(fs::is_directory(dir / "folder.json"));
  // Oldest first; the interrupted item is queued again without its error,
  // defaults filled in, and nothing was written or run.
  EXPECT_EQ(list[0]["id"], "ing-good");
  Json it = list[0]["items"][0];
  EXPECT_EQ(it["state"], "queued");
  EXPECT_FALSE(it.contains("error"));
  EXPECT_FALSE(it.contains("row"));
  // Attempts made before the interruption are kept, unlike the error.
  EXPECT_EQ(it["attempts"], 2);
  EXPECT_EQ(it["updatedAt"], 5);
  EXPECT_EQ(list[0]["lanes"], 2);
  EXPECT_EQ(list[0]["note"], "");
  EXPECT_EQ(list[0]["meta"], nullptr);
  EXPECT_EQ(list[0]["knownContent"], Json::object());
  EXPECT_FALSE(list[0].contains("running"));
  // The new state exists only in memory until the job runs, so listing leaves the file as it was.
  EXPECT_NE(read_file(dir / "ing-good.json").find("uploading"), std::string::npos);
  EXPECT_TRUE(server.seen().empty());

  // Resume runs it; the rewritten file drops the unknown and memory-only keys.
  Json resumed = ok("caps_ingest_resume", {{"pluginId", "vault"}});
  // Resume answers with all the chip's jobs, including the empty one, which has nothing to run.
  EXPECT_EQ(resumed.size(), 2u);
  idle();
  EXPECT_EQ(job("ing-good")["items"][0]["state"], "uploaded");
  std::string text = read_file(dir / "ing-good.json");
  EXPECT_EQ(text.find("\"running\""), std::string::npos);
  EXPECT_EQ(text.find("\"extra\""), std::string::npos);
  EXPECT_EQ(server.seen().size(), 1u);
  // Another chip never sees these jobs.
  EXPECT_TRUE(ok("caps_ingest_list", {{"pluginId", "other"}}).empty());
}

TEST_F(IngestJobs, WriteFailuresAfterStartAreLoggedAndTheAnswerStands) {
  const std::string id = start({{file("a.png", "a"), "a"}})["id"];
  idle();
  // The job's file name now holds a folder: every later write fails.
  fs::remove(job_file(id));
  // A file can't take the place of a folder that holds something, so saving fails at its final
  // step whatever the user's rights.
  fs::create_directories(job_file(id) / "blocker");
  Json acked = ok("caps_ingest_ack", {{"pluginId", "vault"}, {"jobId", id}, {"itemIds", {"i0"}}});
  // The job in memory is what commands answer from. A failed save costs the change on disk and a
  // log line, not the command.
  EXPECT_EQ(acked["items"][0]["state"], "done");
  EXPECT_EQ(job(id)["items"][0]["state"], "done");
  auto lines = logged("persist " + id + ": ingest save: ");
  EXPECT_FALSE(lines.empty());
}

// Builds one item with a result and one with an error, so optional fields are tested both set and
// unset. Neither is in an interrupted state, which loading would change to queued.
TEST(IngestRecords, WrittenAndReadBackAlike) {
  IngestEnv env;
  IngestJob job;
  job.id = "ing-1";
  job.scope = "vault";
  job.coll = "c";
  // The values are positional and follow the order of the struct's fields, so a field added in the
  // middle has to be added here too.
  job.items.push_back(IngestItem{"i0", "/p/a.png", "a.png", "a", IngestItemState::Uploaded, 12, "blake3:00", "a-00",
                                 true, 3, std::nullopt, Json({{"v", 1}}), 9, std::nullopt});
  job.items.push_back(IngestItem{"i1", "/p/b.png", "b.png", "b", IngestItemState::Failed, 0, std::nullopt,
                                 std::nullopt, false, 5, "nope", std::nullopt, 10, std::nullopt});
  job.known_content = {{"blake3:00", "a-00"}};
  job.storage_server = "http://company";
  // A negative time has to survive, so the field must be read back as a signed number.
  job.created_at = -5;
  job.updated_at = 11;
  job.running = true;
  ASSERT_TRUE(persist_ingest_job(env.root() / "jobs", job));
  std::string text = read_file(env.root() / "jobs" / "ing-1.json");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"items\": [\n    {\n      \"id\": \"i0\","), std::string::npos) << text;
  EXPECT_EQ(text.find("running"), std::string::npos);
  auto back = load_ingest_jobs(env.root() / "jobs");
  ASSERT_EQ(back.size(), 1u);
  // The flag isn't stored, so the loaded job has it off. Without this line the comparison would
  // fail on that field alone.
  job.running = false;
  EXPECT_EQ(back[0], job);
  // An empty job lists its empty arrays and objects compactly.
  IngestJob bare;
  bare.id = "ing-2";
  ASSERT_TRUE(persist_ingest_job(env.root() / "jobs", bare));
  text = read_file(env.root() / "jobs" / "ing-2.json");
  EXPECT_NE(text.find("\"knownContent\": {},\n  \"items\": [],"), std::string::npos) << text;
}

// Holds the renderer to the generic route through to_json and to_pretty, byte for byte. A field
// added to one and not the other shows up here.
TEST(IngestRecords, StoredTextIsThePrettyFormOfTheRecord) {
  IngestJob job;
  job.id = "ing-\"q\"";
  job.scope = "vault";
  // Mixes the cases of string escaping: tab, newline, control characters, DEL, a two-byte UTF-8
  // letter, a backslash and a slash that might or might not be escaped.
  job.note = std::string("tab\tnl\nctl\x01\x1f del\x7f \xc3\xa9 back\\slash /");
  job.known_content = {{"blake3:b", "b"}, {"blake3:a", "a"}};
  // Empty arrays and objects inside others are where layout is easiest to get wrong, since they
  // stay on one line.
  job.meta = Json::parse(R"({"tags":["x",{"deep":[[],{}]}],"n":1.5,"e":{},"z":null})");
  IngestItem it;
  it.id = "i0";
  it.row = Json::parse(R"([1,{"a":[true,false]},"s"])");
  it.probe = media::new_probe("image", "png");
  job.items = {it, it};
  job.cloud_org = "org";
  auto text = render_ingest_job(job);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, to_pretty(to_json(job)).value());
  IngestJob bare;
  EXPECT_EQ(render_ingest_job(bare).value(), to_pretty(to_json(bare)).value());
  // The byte 0xff never occurs in UTF-8, so the text can't be written as JSON and rendering has to
  // report an error.
  bare.note = "\xff";
  EXPECT_FALSE(render_ingest_job(bare));
}

TEST(IngestProgress, LabelsAndStates) {
  // The suffix is the first eight characters after the colon. An empty digest adds no suffix, an
  // id without a colon is used as it is, and a known id that is empty counts as unknown.
  EXPECT_EQ(resolve_file_id("shot", "blake3:0a1b2c3d4e5f", {}), std::make_pair(std::string("shot-0a1b2c3d"), false));
  EXPECT_EQ(resolve_file_id("shot", "blake3:", {}), std::make_pair(std::string("shot"), false));
  EXPECT_EQ(resolve_file_id("shot", "x", {{"x", ""}}), std::make_pair(std::string("shot-x"), false));
  EXPECT_EQ(resolve_file_id("shot", "x", {{"x", "old"}}), std::make_pair(std::string("old"), true));
  // The bound is 500 ms doubled for each further attempt: 8000 at the fifth. At 30 the shift stops
  // at 20, which avoids an overflow, and the 30000 ms ceiling applies.
  for (std::uint32_t n : {1u, 2u, 3u, 4u, 5u, 30u}) {
    EXPECT_LT(retry_backoff(n).count(), std::min<long>(500L << std::min(n - 1, 20u), 30000)) << n;
  }
}
