// The team-server package cache against a loopback server, in a private
// temporary folder: version lookup, hits and misses, member choice and
// names, failures that leave nothing behind, and pruning to the budget.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "standin.h"
#include "substance/sbs_cache.h"
#include "substance/sbs_cook.h"
#include "team_server.h"
#include "tovel/core/base64.h"

using namespace tovel;
using namespace tovel::substance;
using namespace tovel::substance::testing;

namespace {

// Points TMPDIR at a private folder, so the cache under test builds its tovel-sbs-cache there, and
// talks to a loopback server through session_. Tests load the server with put() for stored files
// or script() for a fixed answer, call the cache through get() or its lower functions, then check
// the result, the requests in targets() and what is left on disk. The environment override is held
// by pointer because its value is known only once SetUp has made the folder, and it ends before
// that folder is removed.
class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = make_dir("cache");
    env_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_.c_str());
    session_ = ServerSession{server_.url(), server_.token};
  }
  void TearDown() override {
    env_.reset();
    fs::remove_all(tmp_);
  }
  std::string file_path(const std::string& file) { return VersionedServer::path("vault", "bundles", file); }
  // Without a version the cache first asks the server for the newest one; with a version it skips
  // that request.
  std::expected<CachedSbsar, ApiError> get(const std::string& file, std::optional<std::int64_t> v = std::nullopt) {
    return cached_server_sbsar(session_, "vault", "bundles", file, v);
  }
  // Whatever is in the temporary folder besides the cache's entries.
  std::vector<std::string> leftovers() {
    // Walks the whole tree, so unfinished work inside a published entry is found as well as work
    // beside it.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".partial-") || name.starts_with("tovel-sf-") || name.ends_with(".part"))
        out.push_back(e.path().string());
    }
    return out;
  }

  fs::path tmp_;
  std::unique_ptr<ScopedEnv> env_;
  VersionedServer server_;
  ServerSession session_;
};

// Answers are flattened to one string, with "!" marking an error, so values and failures share a
// table. The comparison is by prefix because the text after "versions body: " is the parser's own.
TEST_F(Cache, TheNewestIntegerVersionWins) {
  struct Case {
    std::string body;
    std::string answer;
  };
  // In the first body only 2, 10 and -4 are integers under "v"; 10 wins by number, where a text
  // comparison would put "2" ahead of it. 18446744073709551615 does not fit a signed 64-bit
  // integer and counts as no version instead of wrapping to -1.
  const std::vector<Case> cases = {
      {R"({"versions":[{"v":2},{"v":10},{"v":3.5},{"v":"7"},{},5,{"v":-4}]})", "10"},
      {R"({"versions":[{"v":-4}]})", "-4"},
      {R"({"versions":[{"v":18446744073709551615}]})", "!notFound server file F has no versions"},
      {R"({"versions":[]})", "!notFound server file F has no versions"},
      {R"({"other":1})", "!notFound server file F has no versions"},
      {"not json", "!io versions body: "},
  };
  for (const auto& c : cases) {
    server_.script(200, c.body);
    auto v = current_server_version(session_, "vault", "bundles", "F");
    std::string got = v ? std::to_string(*v) : "!" + std::string(wire_name(v.error().code)) + " " + v.error().message;
    EXPECT_TRUE(got.starts_with(c.answer)) << c.body << " -> " << got;
  }
  // Only 404 is worded as a missing file; the others keep the "versions: " prefix that names the
  // failing request. None is marked retryable, not even the 500.
  const std::vector<std::pair<unsigned, std::string>> statuses = {
      {404, "notFound server file F not found"},
      {401, "permissionDenied versions: server refused (HTTP 401)"},
      {403, "permissionDenied versions: server refused (HTTP 403)"},
      {500, "internal versions: HTTP 500"},
  };
  for (const auto& [status, answer] : statuses) {
    server_.script(status, "{}");
    auto v = current_server_version(session_, "vault", "bundles", "F");
    ASSERT_FALSE(v);
    EXPECT_EQ(std::string(wire_name(v.error().code)) + " " + v.error().message, answer);
    EXPECT_EQ(v.error().retryable, false);
  }
  // Nothing is expected to listen on port 1, so this failure comes from the connection and has no
  // HTTP status; it maps to Io.
  auto down = current_server_version({"http://127.0.0.1:1", "t"}, "vault", "bundles", "F");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, ApiErrorCode::Io);
  EXPECT_TRUE(down.error().message.starts_with("versions: ")) << down.error().message;
}

// The archive puts a text file and a folder ahead of two packages. The first package in archive
// order is taken although its suffix is in capitals, and later.sbsar is ignored.
TEST_F(Cache, AMissDownloadsOnceAndAHitOnlyAsksForTheVersion) {
  server_.put(file_path("Oak_01"), 3, tar_gz({{"README.txt", "hi"}, {"mats", "", true},
                                              {"mats/Wood Oak.SBSAR", "package"}, {"later.sbsar", "no"}}));
  auto first = get("Oak_01");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(first->dir.parent_path(), tmp_ / "tovel-sbs-cache");
  // Collection, file and version end the folder name; the part in front is left open here, and the
  // other chip's request further down shows that chips do not share an entry.
  EXPECT_TRUE(first->dir.filename().string().ends_with("-bundles-Oak_01-v3")) << first->dir;
  EXPECT_EQ(first->sbsar, first->dir / "Wood-Oak.SBSAR");
  EXPECT_EQ(slurp(first->sbsar), "package");
  EXPECT_TRUE(fs::exists(first->dir / ".used"));
  // Order matters: the version is looked up first, and the download then names it with ?v=3, so
  // the bytes match the version in the folder name.
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{file_path("Oak_01") + "/versions", file_path("Oak_01") + "?v=3"}));

  auto again = get("Oak_01");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(again->sbsar, first->sbsar);
  EXPECT_EQ(server_.downloads(), 1u);
  EXPECT_EQ(server_.targets().size(), 3u);  // one more versions request

  // A given version that is cached needs no server at all; without one the
  // versions request comes first and its failure is the answer.
  ServerSession gone{"http://127.0.0.1:1", "t"};
  auto pinned = cached_server_sbsar(gone, "vault", "bundles", "Oak_01", 3);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->cached);
  auto unpinned = cached_server_sbsar(gone, "vault", "bundles", "Oak_01", std::nullopt);
  ASSERT_FALSE(unpinned);
  EXPECT_TRUE(unpinned.error().message.starts_with("versions: "));
  // Another chip's same file is its own entry.
  server_.put(VersionedServer::path("other", "bundles", "Oak_01"), 3, tar_gz({{"o.sbsar", "theirs"}}));
  // Collection, file and version all equal the entry cached above, so only the chip can make this
  // a miss.
  auto theirs = cached_server_sbsar(session_, "other", "bundles", "Oak_01", 3);
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(theirs->cached);
  EXPECT_EQ(slurp(theirs->sbsar), "theirs");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Cache, ConcurrentMissesPublishOneEntry) {
  server_.put(file_path("race"), 1, tar_gz({{"race.sbsar", std::string(200000, 'r')}}));
  // Sized up front with placeholder errors so that each thread writes its own slot: no lock is
  // needed and the vector never reallocates under them.
  std::vector<std::expected<CachedSbsar, ApiError>> got(4, std::unexpected(ApiError{}));
  std::vector<std::thread> threads;
  // i is captured by value because the loop changes it while threads are already running; got is
  // shared by reference and read only after the joins.
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = get("race", 1); });
  for (auto& t : threads) t.join();
  // The number of downloads is deliberately not checked. What must hold is that all four callers
  // succeed and are given the same published path.
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->sbsar, got[0]->sbsar);
  }
  EXPECT_EQ(slurp(got[0]->sbsar).size(), 200000u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Cache, RefusalsBeforeAnyRequest) {
  struct Case {
    std::string coll, file;
    std::optional<std::int64_t> version;
    std::string message;
  };
  // The first case is wrong twice, with a slash in the collection and version 0, and the
  // collection is what gets reported, so names are checked before the version. In the second case
  // the version is valid, which leaves ".." as the only reason to refuse.
  const std::vector<Case> cases = {
      {"a/b", "f", 0, "invalid collection 'a/b'"},
      {"bundles", "..", 1, "invalid fileId '..'"},
      {"bundles", "f", 0, "version must be >= 1"},
      {"bundles", "f", -3, "version must be >= 1"},
  };
  for (const auto& c : cases) {
    auto r = cached_server_sbsar(session_, "vault", c.coll, c.file, c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ApiErrorCode::InvalidArgument);
    EXPECT_EQ(r.error().message, c.message);
  }
  // An empty list shows that the arguments were refused before the server was contacted at all.
  EXPECT_TRUE(server_.targets().empty());
}

// A readable archive without a package is the caller's mistake, InvalidArgument; a stream that is
// cut or is not gzip is Io.
TEST_F(Cache, BadBundlesLeaveNothingBehind) {
  server_.put(file_path("plain"), 1, tar_gz({{"README.txt", "no package here"}}));
  server_.put(file_path("cut"), 1, tar_gz({{"m.sbsar", std::string(5000, 'p')}}, 1000));
  server_.put(file_path("junk"), 1, "not a gzip stream");
  auto plain = get("plain", 1);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), (ApiError{ApiErrorCode::InvalidArgument, "server file plain has no .sbsar member", false}));
  auto cut = get("cut", 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, ApiErrorCode::Io);
  EXPECT_FALSE(cut.error().message.empty());
  auto junk = get("junk", 1);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().code, ApiErrorCode::Io);
  // Server refusals come through as the download words them.
  server_.script(403, R"({"error":"not yours"})");
  auto refused = get("plain", 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not yours"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(leftovers().empty());
  std::size_t entries = 0;
  // is_directory() adds 1 for a folder and 0 for a file, so only entry folders are counted. The
  // cache folder itself must exist, or the iterator throws.
  for (const auto& e : fs::directory_iterator(tmp_ / "tovel-sbs-cache")) entries += e.is_directory();
  EXPECT_EQ(entries, 0u);
}

TEST_F(Cache, MemberNamesUnderEitherRule) {
  // The cache rule drops characters such as # and turns spaces into dashes; the download rule
  // keeps both. Under either rule a backslash separates folders and "con", a reserved device name
  // on Windows, gets an underscore. For 200 hashes plus the suffix, the download name is just the
  // 200 hashes, so the length limit costs it the suffix, while the cache rule has nothing usable
  // left and falls back to member.sbsar.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // member, cache naming, download naming
      {"..sbsar", "sbsar.sbsar", "sbsar"},
      {"con.sbsar", "_con.sbsar", "_con.sbsar"},
      {"#$%.sbsar", "sbsar.sbsar", "#$%.sbsar"},
      {std::string(200, '#') + ".sbsar", "member.sbsar", std::string(200, '#')},
      {"dir\\Wood Oak.sbsar", "Wood-Oak.sbsar", "Wood Oak.sbsar"},
  };
  int i = 0;
  for (const auto& [member, cache_name, download_name] : cases) {
    const std::string file = "n" + std::to_string(i++);
    server_.put(file_path(file), 1, tar_gz({{member, "x"}}));
    for (bool cache_naming : {true, false}) {
      // Each naming gets a target folder of its own, such as t-n0c and t-n0d, so the second fetch
      // cannot find the first one's file.
      fs::path target = tmp_ / ("t-" + file + (cache_naming ? "c" : "d"));
      auto p = fetch_sbsar_into_cache(session_, "vault", "bundles", file, std::nullopt, target, cache_naming);
      ASSERT_TRUE(p) << member << ": " << p.error().message;
      EXPECT_EQ(p->filename().string(), cache_naming ? cache_name : download_name) << member;
    }
  }
}

TEST_F(Cache, AnEntryThatLostItsPackageFailsUntilPruned) {
  server_.put(file_path("lost"), 2, tar_gz({{"l.sbsar", "x"}}));
  auto r = get("lost", 2);
  ASSERT_TRUE(r);
  // Only the package goes; the entry folder and its .used stamp stay. The next lookup therefore
  // still finds the entry and reports Internal instead of downloading again, although the server
  // could supply the file.
  fs::remove(r->sbsar);
  auto again = get("lost", 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (ApiError{ApiErrorCode::Internal, "cached .sbsar vanished", false}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Cache, FoldersThatAreNotOursAreRefused) {
  server_.put(file_path("f"), 1, tar_gz({{"f.sbsar", "x"}}));
  fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  // A link in place of the cache folder must be refused without being followed, hence the check
  // that its target stays empty.
  fs::create_directory_symlink(elsewhere, tmp_ / "tovel-sbs-cache");
  auto linked = get("f", 1);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, ApiErrorCode::Io);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // fs::remove deletes the link, not the folder it points to, which clears the name for a real
  // folder below.
  fs::remove(tmp_ / "tovel-sbs-cache");
  // Giving a folder to another user takes root, so this half runs only then. The id 65534 merely
  // has to differ from the caller's.
  if (::geteuid() == 0) {
    fs::create_directory(tmp_ / "tovel-sbs-cache");
    ASSERT_EQ(::chown((tmp_ / "tovel-sbs-cache").c_str(), 65534, 65534), 0);
    auto foreign = get("f", 1);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message.find("another user"), std::string::npos);
  }
}

// Call this after everything in the folder has been created: adding a file to a folder updates the
// folder's own time and would undo the age.
void set_age(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// The stream is closed by its block before the resize, which then extends the file without writing
// data. On file systems that support holes, the gigabytes used below take almost no disk space.
void sparse(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p) << ""; }
  fs::resize_file(p, size);
}

// Entries add up to 1.5 + 0.4 + 0.3 = 2.2 GiB, which is over the budget. Dropping old, the least
// recently used, leaves 0.7 GiB and pruning stops, so mid survives. If the 4 GiB loose file
// counted, the total would still be too high and mid would go as well.
TEST_F(Cache, PruningDropsTheOldestDownToTheBudget) {
  const fs::path cache = tmp_ / "tovel-sbs-cache";
  const std::uint64_t gib = 1ull << 30;
  sparse(cache / "old" / "a.sbsar", gib + gib / 2);
  sparse(cache / "mid" / "b.sbsar", gib * 2 / 5);
  sparse(cache / "new" / "c.sbsar", gib * 3 / 10);
  sparse(cache / "loose.bin", 4 * gib);  // loose files count for nothing
  fs::create_directories(cache / ".partial-x-1");
  fs::create_directories(cache / ".partial-y-2");
  mark_used(cache / "old");
  mark_used(cache / "new");
  set_age(cache / "old" / ".used", std::chrono::hours(3));
  set_age(cache / "mid", std::chrono::hours(2));  // no stamp: the folder's own time
  set_age(cache / "new" / ".used", std::chrono::hours(1));
  // Unfinished downloads go by age: two hours is old enough to be removed, ten minutes is not.
  set_age(cache / ".partial-x-1", std::chrono::hours(2));
  set_age(cache / ".partial-y-2", std::chrono::minutes(10));
  prune_sbs_cache(cache, cache / "new");
  EXPECT_FALSE(fs::exists(cache / "old"));
  EXPECT_TRUE(fs::exists(cache / "mid"));
  EXPECT_TRUE(fs::exists(cache / "new"));
  EXPECT_TRUE(fs::exists(cache / "loose.bin"));
  EXPECT_FALSE(fs::exists(cache / ".partial-x-1"));
  EXPECT_TRUE(fs::exists(cache / ".partial-y-2"));

  // The keep folder stays even when it alone is over the budget; the next
  // oldest goes instead.
  sparse(cache / "new" / "big.bin", 2 * gib);
  prune_sbs_cache(cache, cache / "new");
  EXPECT_FALSE(fs::exists(cache / "mid"));
  EXPECT_TRUE(fs::exists(cache / "new"));
}

TEST_F(Cache, CookFoldersKeepTheTwoNewestAndAnUnreadableTimeCountsAsOldest) {
  const fs::path entry = tmp_ / "entry";
  for (const char* name : {"a", "b", "c", "far"}) fs::create_directories(entry / "cooks" / name);
  set_age(entry / "cooks" / "a", std::chrono::hours(3));
  set_age(entry / "cooks" / "b", std::chrono::hours(2));
  set_age(entry / "cooks" / "c", std::chrono::hours(1));
  // The year 4000 lies beyond what the file clock holds, so its time cannot be read.
  const struct timespec times[2] = {{32503680000LL * 2, 0}, {32503680000LL * 2, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (entry / "cooks" / "far").c_str(), times, 0), 0);
  std::error_code ec;
  (void)fs::last_write_time(entry / "cooks" / "far", ec);
  // Where the time can be read, far would be the newest folder and not the oldest, and the
  // expectations below would not apply.
  if (!ec) GTEST_SKIP() << "this file clock reads the year 4000";
  // far counts as oldest and goes first, then a at three hours; b and c are the two that remain.
  prune_sbs_cooks(entry);
  EXPECT_FALSE(fs::exists(entry / "cooks" / "far"));
  EXPECT_FALSE(fs::exists(entry / "cooks" / "a"));
  EXPECT_TRUE(fs::exists(entry / "cooks" / "b"));
  EXPECT_TRUE(fs::exists(entry / "cooks" / "c"));
}

TEST_F(Cache, CollectedMapsTakeTheFirstWrittenFileOfAUsage) {
  const fs::path out = tmp_ / "out";
  // A PNG head of 64 by 32 pixels, and one cut after 20 bytes.
  std::string head("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x40\0\0\0\x20", 24);
  put(out / "second.png", head + "rest");
  put(out / "cut.png", head.substr(0, 20));
  // The files first.png and third.png are never written. Results follow the order of this list:
  // basecolor comes from second, then normal from cut.
  const std::vector<std::pair<std::string, std::string>> selected = {
      {"first", "basecolor"}, {"second", "basecolor"}, {"cut", "normal"}, {"third", "basecolor"}};
  auto inline_maps = collect_sbs_maps(out, selected, false);
  ASSERT_TRUE(inline_maps) << inline_maps.error().message;
  ASSERT_EQ(inline_maps->size(), 2u) << "the unwritten first leaves basecolor to the second";
  EXPECT_EQ((*inline_maps)[0].usage, "basecolor");
  EXPECT_EQ((*inline_maps)[0].width, 64u);
  EXPECT_EQ((*inline_maps)[0].height, 32u);
  EXPECT_EQ((*inline_maps)[0].png_b64, base64_encode(head + "rest"));
  EXPECT_EQ((*inline_maps)[1].usage, "normal");
  EXPECT_EQ((*inline_maps)[1].width, 0u) << "a cut head reads as no size";
  EXPECT_EQ((*inline_maps)[1].png_b64, base64_encode(head.substr(0, 20))) << "but its bytes still travel";
  // With true the maps stay on disk and are returned by path, without base64 data.
  auto kept = collect_sbs_maps(out, selected, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0].path, (out / "second.png").string());
  EXPECT_FALSE((*kept)[0].png_b64);
  // When none of the selected files was written the call fails; it does not return an empty list.
  auto none = collect_sbs_maps(out, {{"first", "basecolor"}}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "sbsrender produced no maps");
}

}  // namespace
