/*
 * Tests the app's updater from version comparison to the finished install, partly through the
 * app's commands and partly by calling the archive functions directly. FeedFixture serves a feed
 * and a signed archive over HTTPS and passes the updater its certificate file, public key and
 * program path through UpdaterTestSeam, so the commands act on a folder of the test. A check makes
 * a newer version pending, a download fetches and verifies its bytes, and an install does
 * whichever of these is still to be done before it replaces files and restarts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>
#include <functional>
#include <tuple>

#include "app_config.h"
#include "app_update/app_update.h"
#include "app_update/update_install.h"
#include "shell/shell_host.h"
#include "deploy_fixture.h"
#include "https_server.h"
#include "tovel/core/base64.h"

using namespace tovel;
using namespace tovel::testing_support;

TEST(AppUpdate, SemanticVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.10.0 is above 1.9.9 and rc.10 above rc.2. A pre-release is
  // below its release, a word in it ranks above a number, and build data after "+" counts for
  // nothing.
  for (auto c : std::vector<Case>{{"1.2.3", "1.2.3", 0},
                                  {"1.10.0", "1.9.9", 1},
                                  {"2.0.0", "10.0.0", -1},
                                  {"1.0.0-rc.1", "1.0.0", -1},
                                  {"1.0.0-rc.2", "1.0.0-rc.10", -1},
                                  {"1.0.0-alpha", "1.0.0-1", 1},
                                  {"1.0.0+build.5", "1.0.0", 0}})
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " " << c.b;
  // Too few or too many parts, a leading zero, a letter, an empty string and an empty pre-release
  // give no result, so a caller cannot mistake a bad version for an equal or older one.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-"})
    EXPECT_EQ(compare_versions(bad, "1.0.0"), std::nullopt) << bad;
}

TEST(AppUpdate, NothingPendingAndPlainHttpFeeds) {
  DeployFixture f;
  auto a = f.call("app_update_download");
  EXPECT_EQ(a.value, "no update to download");
  EXPECT_FALSE(a.ok);
  {
    std::lock_guard lock(f.app.app->core().settings_mu);
    f.app.app->core().settings.value.cloudUrl = f.server.url("");
  }
  auto c = f.call("app_update_check");
  EXPECT_FALSE(c.ok);
  EXPECT_TRUE(c.value.get<std::string>().starts_with("update endpoint must use https: http://127.0.0.1:")) << c.value;
  // No request reached the server: the address is refused by its scheme before the feed is asked
  // for.
  EXPECT_EQ(f.server.requests(), 0);
  std::lock_guard lock(f.app.sink->mu);
  EXPECT_TRUE(f.app.sink->events.empty());
}

namespace {

// A feed over loopback HTTPS, its archive signed with the test's own
// minisign key.
struct FeedFixture : DeployFixture {
  // `archive` is what gets signed and `served` what the server sends. `publish` makes them equal;
  // a test changes `served` alone to get bytes that do not fit the signature.
  std::string archive = std::string(300000, 'a') + "tail";
  std::string served;  // what the archive address answers
  // The feed is built anew for each request from these members, so a change to `version` or
  // `notes` shows in the next check.
  std::string version = "99.0.0";
  std::string notes = "";
  std::string signature;
  // Stays false when the HTTPS server or the key could not be made; a test has to look at it
  // before using the fixture.
  bool has_key = false;
  TestHttpsServer https{root, [this](const TestRequest& r) {
                          std::string t(r.target());
                          if (t.ends_with("/latest.json")) {
                            Json platform = {{"url", https_url("/a.tar.gz")}, {"signature", signature}};
                            Json doc = {{"version", version}, {"notes", notes},
                                        {"platforms", {{"linux-" + update_arch(), platform}}}};
                            return TestHttpServer::reply(200, doc.dump(), "application/json");
                          }
                          if (t == "/a.tar.gz") {
                            hold_archive();
                            // `served` is read after the gate has opened, so bytes published while
                            // a request was held go out to that request.
                            return TestHttpServer::reply(200, served, "application/octet-stream");
                          }
                          return TestHttpServer::reply(404, "no");
                        }};
  std::string https_url(const std::string& p) const { return https.url(p); }
  // When armed, the archive's answer waits until `open_archive`; `arrived`
  // tells that its request came.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  // `arrived` is not set back, so it tells of the first archive request of a fixture; a second
  // wait would return at once.
  bool armed = false, arrived = false;
  void hold_archive() {
    std::unique_lock l(gate_mu);
    arrived = true;
    gate_cv.notify_all();
    gate_cv.wait(l, [this] { return !armed; });
  }
  void wait_for_archive_request() {
    std::unique_lock l(gate_mu);
    gate_cv.wait(l, [this] { return arrived; });
  }
  void open_archive() {
    std::lock_guard l(gate_mu);
    armed = false;
    gate_cv.notify_all();
  }
  // The running program the install replaces, inside an installation with
  // other files of its own.
  fs::path program() const { return root / "inst" / "Tovel" / "bin" / "tovel"; }

  std::string key = (root / "k").string();

  FeedFixture() {
    // -W makes a key without a password; otherwise minisign would ask for one to be typed.
    std::string cmd = "minisign -G -W -p '" + key + ".pub' -s '" + key + ".sec' >/dev/null 2>&1";
    has_key = https.ok() && std::system(cmd.c_str()) == 0;
    if (!has_key) return;
    publish(archive);
    auto seam = std::make_shared<UpdaterTestSeam>();
    seam->ca_file = https.ca_file();
    seam->public_key = base64_encode(read_text(fs::path(key + ".pub")));
    // Points the install at a file under the test's folder, in place of the running test program.
    seam->program = program().string();
    app.app->manage<UpdaterTestSeam>(seam);
    std::lock_guard lock(app.app->core().settings_mu);
    app.app->core().settings.value.cloudUrl = https.url("") + "//";
  }
  // Serves `bytes` as the signed archive, signed as a build is: under its
  // file name, which carries its version (the offered one unless given), and
  // which the signature's trusted comment names. `trusted` replaces that
  // comment.
  void publish(const std::string& bytes, std::optional<std::string> built_as = std::nullopt,
               std::optional<std::string> trusted = std::nullopt) {
    archive = served = bytes;
    // The name takes `version` as it stands now, so a test that offers another version must set it
    // before it publishes.
    const fs::path file = root / (built_as.value_or("Tovel_" + version + "_" + update_arch() + ".tar.gz"));
    write_text(file, archive);
    std::string cmd = "minisign -S -s '" + key + ".sec' -m '" + file.string() + "'" +
                      (trusted ? " -t '" + *trusted + "'" : "") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    signature = base64_encode(read_text(fs::path(file.string() + ".minisig")));
  }
  std::vector<Json> progress() {
    std::lock_guard l(app.sink->mu);
    std::vector<Json> out;
    for (auto& [name, payload] : app.sink->events)
      if (name == "appUpdateProgress") out.push_back(payload);
    return out;
  }
};

}  // namespace

TEST(AppUpdate, ChecksDownloadsAndVerifiesOverHttps) {
  FeedFixture f;
  if (!f.has_key) GTEST_SKIP() << "openssl or minisign missing";
  auto c = f.call("app_update_check");
  ASSERT_TRUE(c.ok) << c.value;
  EXPECT_EQ(c.value, (Json{{"version", "99.0.0"}, {"currentVersion", app_version()}}));
  auto d = f.call("app_update_download");
  ASSERT_TRUE(d.ok) << d.value;
  EXPECT_TRUE(d.value.is_null());
  auto events = f.progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"downloaded", f.archive.size()}, {"total", f.archive.size()}}));
  // The same version found again keeps the downloaded bytes: no new download.
  ASSERT_TRUE(f.call("app_update_check").ok);
  // Counted after the second check, so that the feed's own request is not taken for a new
  // download.
  const int requests = f.https.requests();
  ASSERT_TRUE(f.call("app_update_download").ok);
  EXPECT_EQ(f.https.requests(), requests);
  EXPECT_EQ(f.progress().size(), events.size());
  // The running version again: nothing pending any more.
  f.version = app_version();
  // A check that finds nothing newer also clears the pending version, which the download on the
  // next line then reports.
  EXPECT_TRUE(f.call("app_update_check").value.is_null());
  EXPECT_EQ(f.call("app_update_download").value, "no update to download");
}

TEST(AppUpdate, ADownloadOvertakenByANewerCheckKeepsNothing) {
  FeedFixture f;
  if (!f.has_key) GTEST_SKIP() << "openssl or minisign missing";
  ASSERT_TRUE(f.call("app_update_check").ok);
  {
    std::lock_guard l(f.gate_mu);
    f.armed = true;
  }
  std::optional<Answer> old_download;
  std::thread downloading([&] { old_download = f.call("app_update_download"); });
  // Makes the order certain: the new check runs while the old request is held on the server,
  // without a sleep to guess by.
  f.wait_for_archive_request();
  // A newer release is found while 99.0.0 is still coming.
  f.version = "99.0.1";
  f.publish(f.archive);
  // Has to return while the download is still held, so a check must not wait for a running
  // download.
  auto c = f.call("app_update_check");
  ASSERT_TRUE(c.ok) << c.value;
  EXPECT_EQ(c.value["version"], "99.0.1");
  f.open_archive();
  downloading.join();
  // The overtaken download reports success, since its bytes fit the 99.0.0 signature it started
  // with, but they are not kept for 99.0.1.
  ASSERT_TRUE(old_download && old_download->ok) << (old_download ? old_download->value : Json());
  // 99.0.1 has no bytes yet: the next download fetches it.
  const int before = f.https.requests();
  ASSERT_TRUE(f.call("app_update_download").ok);
  EXPECT_EQ(f.https.requests(), before + 1);
}

TEST(AppUpdate, TheRunningVersionIsTheBuildsOwnAndNoFeedGoesBackwards) {
  // One version for the whole program: the web package's, which the back end
  // reports and the feed is compared with.
  std::ifstream package(TOVEL_WEB_PACKAGE_JSON);
  const std::string own = Json::parse(package)["version"].get<std::string>();
  EXPECT_EQ(app_version(), own);
  FeedFixture f;
  if (!f.has_key) GTEST_SKIP() << "openssl or minisign missing";
  for (const std::string& older : std::vector<std::string>{"0.2.0", "0.3.3", "0.3.4-rc.1", own}) {
    // Checks the list itself: were `own` to drop below an entry, the test stops here and does not
    // blame the feed. A version that cannot be read becomes -1 and fails too.
    ASSERT_GE(compare_versions(own, older).value_or(-1), 0) << older;
    f.version = older;
    auto c = f.call("app_update_check");
    ASSERT_TRUE(c.ok) << c.value;
    EXPECT_TRUE(c.value.is_null()) << older << ": " << c.value;
    EXPECT_EQ(f.call("app_update_download").value, "no update to download") << older;
  }
  // The same feed now gives an answer, so the nulls above came from the versions and not from a
  // feed that could not be read.
  f.version = "99.0.0";
  auto newer = f.call("app_update_check");
  ASSERT_TRUE(newer.ok) << newer.value;
  EXPECT_EQ(newer.value, (Json{{"version", "99.0.0"}, {"currentVersion", own}}));
}

TEST(AppUpdate, ATamperedArchiveIsRefused) {
  FeedFixture f;
  if (!f.has_key) GTEST_SKIP() << "openssl or minisign missing";
  f.served[10] = 'b';
  f.notes = "Faster.";
  auto c = f.call("app_update_check");
  ASSERT_TRUE(c.ok) << c.value;
  EXPECT_EQ(c.value["notes"], "Faster.");
  auto d = f.call("app_update_download");
  EXPECT_FALSE(d.ok);
  EXPECT_TRUE(d.value.get<std::string>().starts_with("download of 99.0.0 failed: ")) << d.value;
  // Nothing was kept: the next try downloads again.
  f.served = f.archive;
  // The version is still pending after the refusal, so no second check is needed.
  EXPECT_TRUE(f.call("app_update_download").ok);
}

TEST(AppUpdate, ABuildsFileNameNamesItsVersion) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"Tovel_1.4.0_x86_64.tar.gz", "1.4.0", true},
      {"Tovel_v1.4.0_x86_64.tar.gz", "1.4.0", true},
      {"tovel-1.4.0.tar.gz", "1.4.0", true},
      {"Tovel_1.4.0-rc.1_x86_64.tar.gz", "1.4.0-rc.1", true},
      {"Tovel_1.4.0-rc.1_x86_64.tar.gz", "1.4.0", false},  // a pre-release is not its release
      {"Tovel_11.4.0_x86_64.tar.gz", "1.4.0", false},
      {"Tovel_1.4.0.1_x86_64.tar.gz", "1.4.0", false},
      {"Tovel_0.3.0_x86_64.tar.gz", "99.0.0", false},
      {"archive", "1.4.0", false},
  };
  for (const auto& [name, version, want] : cases) EXPECT_EQ(file_name_names_version(name, version), want) << name;
}

namespace {

// Counts restarts in place of making one, which lets the test go on and look at the result.
class RecordingShell : public ShellHost {
 public:
  void focus_main_window() override {}
  void restart() override { ++restarts; }
  std::atomic<int> restarts{0};
};

// A gzip-compressed tar made by the tar tool from `files` under `dir`, with
// `tar_args` naming what to pack (e.g. "." for "./" entries).
std::string make_tgz(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& tar_args) {
  // Emptied first, so files from an earlier call do not get into this archive. The output file is
  // written over by the next call as well, so callers get the bytes and not the path.
  const fs::path src = dir / "src";
  fs::remove_all(src);
  for (auto& [p, c] : files) write_text(src / p, c);
  const fs::path out = dir / "update.tar.gz";
  std::string cmd = "tar -czf '" + out.string() + "' -C '" + src.string() + "' " + tar_args;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_text(out);
}

// The names in `dir`, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory is read in no fixed order, so the names are sorted before a test compares them.
  // Hidden names are listed too, which makes leftover work files show up.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(AppUpdate, InstallsOnlyWhatTheArchiveHoldsAndRestarts) {
  FeedFixture f;
  if (!f.has_key) GTEST_SKIP() << "openssl or minisign missing";
  auto shell = std::make_shared<RecordingShell>();
  f.app.app->manage<ShellHost>(shell);
  // The program is inst/Tovel/bin/tovel, so two steps up is inst/Tovel, the root of the
  // installation.
  const fs::path tree = f.program().parent_path().parent_path();
  write_text(f.program(), "old program");
  write_text(tree / "bin" / "other-tool", "not ours");
  write_text(tree / "share" / "notes.txt", "the user's");
  // Packing "." gives names such as "./bin/tovel", and with the "._tovel" entry the archive has
  // something to clean before it is unpacked.
  f.publish(make_tgz(f.root, {{"bin/tovel", "new program"}, {"bin/._tovel", "mac metadata"}, {"lib/libx.so", "x"}},
                     "."));
  // Nothing pending: the install checks the feed itself.
  auto a = f.call("app_update_install_restart");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(read_text(f.program()), "new program");
  EXPECT_EQ(read_text(tree / "lib" / "libx.so"), "x");
  EXPECT_EQ(read_text(tree / "bin" / "other-tool"), "not ours");
  EXPECT_EQ(read_text(tree / "share" / "notes.txt"), "the user's");
  // The "._tovel" entry was left out, and nothing that the install made for its own use remains
  // here, in the tree or beside it.
  EXPECT_EQ(listing(tree / "bin"), (std::vector<std::string>{"other-tool", "tovel"}));
  EXPECT_EQ(listing(tree), (std::vector<std::string>{"bin", "lib", "share"}));
  EXPECT_EQ(listing(tree.parent_path()), std::vector<std::string>{"Tovel"});
  EXPECT_EQ(shell->restarts.load(), 1);

  f.version = app_version();
  EXPECT_TRUE(f.call("app_update_check").value.is_null());
  EXPECT_EQ(f.call("app_update_install_restart").value, "no newer version is available");
}

TEST(AppUpdate, AnInstallFindsTheProgramInTheArchiveAndLeavesItsNeighbours) {
  DeployFixture f;
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Where the archive's root lands follows from where the running program sits in it. For
  // build/bin/tovel and the entry bin/tovel the root is `build`, so bin/tovel.sym ends up as
  // build/bin/tovel.sym.
  struct Case {
    const char* name;
    std::string program;  // under the case's folder
    std::vector<std::pair<std::string, std::string>> files;
    std::string tar_args;
    std::vector<std::string> replaced;  // under the case's folder
  } cases[] = {
      // One executable in a shared folder of programs.
      {"flat", ".local/bin/tovel", {{"tovel", "new"}}, "tovel", {".local/bin/tovel"}},
      // A build's bin/ beside its other outputs.
      {"bin folder", "build/bin/tovel", {{"bin/tovel", "new"}, {"bin/tovel.sym", "new"}}, "bin",
       {"build/bin/tovel", "build/bin/tovel.sym"}},
      // The application's own folder.
      {"own folder", "apps/Tovel/tovel", {{"Tovel/tovel", "new"}, {"Tovel/res/a.png", "new"}}, "./Tovel",
       {"apps/Tovel/tovel", "apps/Tovel/res/a.png"}},
  };
  for (const auto& c : cases) {
    const fs::path base = f.root / c.name;
    const fs::path program = base / c.program;
    write_text(program, "old");
    write_text(program.parent_path() / "neighbour", "theirs");
    write_text(program.parent_path().parent_path() / "uncle", "theirs");
    auto r = install_update(program, bytes(make_tgz(f.root, c.files, c.tar_args)));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    for (const auto& p : c.replaced) EXPECT_EQ(read_text(base / p), "new") << c.name << " " << p;
    EXPECT_EQ(read_text(program.parent_path() / "neighbour"), "theirs") << c.name;
    EXPECT_EQ(read_text(program.parent_path().parent_path() / "uncle"), "theirs") << c.name;
    for (auto& e : fs::recursive_directory_iterator(base))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tovel-")) << c.name << ": " << e.path();
  }
  // An archive that does not hold the running program changes nothing.
  const fs::path program = f.root / "flat" / ".local/bin/tovel";
  // "tovel-helper" begins with the program's name, but the whole file name has to match.
  auto r = install_update(program, bytes(make_tgz(f.root, {{"other/tovel-helper", "x"}}, "other")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the update does not hold tovel");
  EXPECT_EQ(listing(program.parent_path()), (std::vector<std::string>{"neighbour", "tovel"}));
}

TEST(AppUpdate, ArchiveCleaningRules) {
  // A part of the path counts when it begins with "._", even with nothing after it; the same two
  // characters inside a name, as in "a._b", do not.
  EXPECT_TRUE(has_apple_double_component("Tovel/._x"));
  EXPECT_TRUE(has_apple_double_component("a/._"));
  EXPECT_FALSE(has_apple_double_component("Tovel/_x/a._b"));
  EXPECT_FALSE(has_apple_double_component("Tovel/.x"));
  EXPECT_EQ(strip_current_dir("./a/./b"), "a/b");
  EXPECT_EQ(strip_current_dir("./"), "");

  DeployFixture f;
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Nothing to clean: installed byte for byte (no rebuilt copy).
  auto plain = clean_update_archive(bytes(make_tgz(f.root, {{"bin/tovel", "x"}}, "bin")));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  // Two layers: the outer value says that the archive could be read, and the inner one is empty
  // when no new copy was needed.
  EXPECT_FALSE(plain->has_value());
  auto only_meta = clean_update_archive(bytes(make_tgz(f.root, {{"._a", "m"}, {"._b", "m"}}, "._a ._b")));
  EXPECT_EQ(only_meta.error(), "update archive holds no app files");
  EXPECT_TRUE(clean_update_archive(bytes("not an archive")).error().starts_with("update archive unreadable: "));

  // A link keeps its target in the cleaned copy.
  write_text(f.root / "src2" / "bin" / "tovel", "x");
  fs::create_symlink("tovel", f.root / "src2" / "bin" / "current");
  std::string cmd = "tar -czf '" + (f.root / "l.tgz").string() + "' -C '" + (f.root / "src2").string() + "' .";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto cleaned = clean_update_archive(bytes(read_text(f.root / "l.tgz")));
  ASSERT_TRUE(cleaned.has_value() && cleaned->has_value());
  // Packing "." gave four entries: "./", "./bin/", "./bin/tovel" and "./bin/current". The root is
  // skipped and the other three are kept under shorter names.
  EXPECT_EQ((*cleaned)->skipped, 1u);
  EXPECT_EQ((*cleaned)->kept, 3u);
  write_text(f.root / "c.tgz", std::string((*cleaned)->bytes.begin(), (*cleaned)->bytes.end()));
  std::string list = "tar -tvzf '" + (f.root / "c.tgz").string() + "' > '" + (f.root / "list").string() + "'";
  ASSERT_EQ(std::system(list.c_str()), 0);
  const std::string listing = read_text(f.root / "list");
  EXPECT_NE(listing.find("bin/current -> tovel"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("./"), std::string::npos) << listing;
}

TEST(AppUpdate, UnpackingKeepsInnerLinksAndRefusesEscapes) {
  DeployFixture f;
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const fs::path tree = f.root / "inst" / "Tovel";
  const fs::path program = tree / "tovel";
  write_text(program, "old");
  write_text(tree / "lib" / "libx.so", "old library, a file where the update has a link");

  const fs::path src = f.root / "linked";
  write_text(src / "tovel", "new");
  write_text(src / "lib" / "libx.so.1", "x");
  fs::create_symlink("libx.so.1", src / "lib" / "libx.so");
  std::string cmd = "tar -czf '" + (f.root / "ok.tgz").string() + "' -C '" + src.string() + "' tovel lib";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(install_update(program, bytes(read_text(f.root / "ok.tgz"))).has_value());
  // read_symlink fails on a plain file, so this shows that the old file gave way to a link and was
  // not filled with the library's bytes.
  EXPECT_EQ(fs::read_symlink(tree / "lib" / "libx.so"), "libx.so.1");
  EXPECT_EQ(read_text(tree / "lib" / "libx.so"), "x");
  EXPECT_EQ(read_text(program), "new");

  const fs::path bad = f.root / "bad";
  write_text(bad / "tovel", "bad");
  fs::create_symlink("../../../etc/passwd", bad / "escape");
  cmd = "tar -czf '" + (f.root / "bad.tgz").string() + "' -C '" + bad.string() + "' tovel escape";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = install_update(program, bytes(read_text(f.root / "bad.tgz")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the archive holds a link leaving its folder: escape");
  // The transform puts "../" before names that start with "e", so "escape" is stored as
  // "../escape" while "tovel" stays as it is. Here the entry's own path leaves the folder, not
  // just a link's target.
  cmd = "tar -czf '" + (f.root / "dots.tgz").string() + "' -C '" + bad.string() + "' --transform 's,^e,../e,' tovel escape";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto dots = install_update(program, bytes(read_text(f.root / "dots.tgz")));
  ASSERT_FALSE(dots.has_value());
  EXPECT_TRUE(dots.error().starts_with("the archive holds an unsafe path: ")) << dots.error();
  // The installation from before is untouched and nothing is left in it.
  EXPECT_EQ(read_text(program), "new");
  EXPECT_EQ(fs::read_symlink(tree / "lib" / "libx.so"), "libx.so.1");
  EXPECT_EQ(listing(tree), (std::vector<std::string>{"lib", "tovel"}));
}

TEST(AppUpdate, AnOlderSignedBuildOfferedAsNewerIsRefusedBeforeAnythingChanges) {
  FeedFixture f;
  if (!f.has_key) GTEST_SKIP() << "openssl or minisign missing";
  auto shell = std::make_shared<RecordingShell>();
  f.app.app->manage<ShellHost>(shell);
  const fs::path tree = f.program().parent_path().parent_path();
  write_text(f.program(), "running program");
  write_text(tree / "bin" / "other-tool", "not ours");
  const std::string older = make_tgz(f.root, {{"bin/tovel", "older program"}, {"lib/libx.so", "old x"}}, "bin lib");
  struct Case {
    // `built_as` is the file name the archive is signed under, and `trusted` the comment that
    // replaces the one naming that file; nullopt means the usual one of `publish`.
    std::optional<std::string> built_as, trusted;
    std::string why;
  } cases[] = {
      {"Tovel_0.1.0_" + update_arch() + ".tar.gz", std::nullopt,
       "the signature was made for Tovel_0.1.0_" + update_arch() + ".tar.gz, not for version 99.0.0"},
      {std::nullopt, "a build", "the signature does not name the build it was made for"},
  };
  for (const auto& c : cases) {
    // Nothing pending from the case before.
    f.version = app_version();
    ASSERT_TRUE(f.call("app_update_check").value.is_null());
    f.version = "99.0.0";
    // Comes after the version, which goes into the signed name, and before the check, which reads
    // the signature from the feed.
    f.publish(older, c.built_as, c.trusted);
    ASSERT_TRUE(f.call("app_update_check").ok);
    auto a = f.call("app_update_install_restart");
    EXPECT_FALSE(a.ok);
    // The bytes do fit the signature; what is refused is the build named in it. The install
    // fetches the archive itself, hence the download's message.
    EXPECT_EQ(a.value, "download of 99.0.0 failed: " + c.why);
    EXPECT_EQ(read_text(f.program()), "running program");
    // No "lib" has appeared, so not even the part of the update with no old file in its place was
    // put in.
    EXPECT_EQ(listing(tree), std::vector<std::string>{"bin"});
    EXPECT_EQ(listing(tree / "bin"), (std::vector<std::string>{"other-tool", "tovel"}));
    EXPECT_EQ(shell->restarts.load(), 0);
  }
  // The same build offered under the version it was signed as installs.
  f.version = "99.0.1";
  f.publish(make_tgz(f.root, {{"bin/tovel", "newer program"}}, "bin"));
  ASSERT_TRUE(f.call("app_update_check").ok);
  auto ok = f.call("app_update_install_restart");
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(read_text(f.program()), "newer program");
}

TEST(AppUpdate, LinksEndingOutsideAndFilesOverFoldersAreRefusedBeforeAnySwap) {
  DeployFixture f;
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const fs::path tree = f.root / "inst" / "Tovel";
  const fs::path program = tree / "tovel";
  write_text(program, "old");
  write_text(tree / "plugins" / "mine.so", "the user's own plug-in");
  write_text(f.root / "elsewhere" / "secret", "outside");
  // An archive link "cfg" to data/secret would pass through this one and end in `elsewhere`, so
  // links have to be followed over the installed tree as well as within the archive.
  fs::create_symlink(f.root / "elsewhere", tree / "data");  // the installation's own link out
  const auto before = listing(tree);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // builds the archive's tree
    std::string why;
  } cases[] = {
      // Each link alone stays inside; followed one after the other they end above the root.
      {"chain",
       [](const fs::path& src) {
         fs::create_directories(src / "x");
         fs::create_symlink("..", src / "x" / "up");
         // From the root, x/up leads back to the root, and the ".." after it goes one folder
         // above.
         fs::create_symlink("x/up/..", src / "esc");
       },
       "the archive holds a link leaving its folder: esc"},
      // A hard link to a link makes a copy of it in another folder, where its target leads out.
      {"hard link to a link",
       [](const fs::path& src) {
         fs::create_directories(src / "a");
         fs::create_symlink("../tovel", src / "a" / "l");
         // From a/, "../tovel" is the tovel at the root. Linux links the symbolic link itself
         // here, so l2 has the same target, which from the root points above it.
         fs::create_hard_link(src / "a" / "l", src / "l2");
       },
       "the archive holds a link leaving its folder: l2"},
      {"through a link of the installation",
       [](const fs::path& src) { fs::create_symlink("data/secret", src / "cfg"); },
       "the archive holds a link leaving its folder: cfg"},
      {"file over a folder", [](const fs::path& src) { write_text(src / "plugins", "a file"); },
       "the update would replace the folder plugins with a file"},
  };
  for (const auto& c : cases) {
    const fs::path src = f.root / "src" / c.name;
    // Each archive holds a program that could be installed, so the refusal is due to what `make`
    // adds.
    write_text(src / "tovel", "new");
    c.make(src);
    const fs::path tgz = f.root / (std::string(c.name) + ".tgz");
    std::string cmd = "tar -czf '" + tgz.string() + "' -C '" + src.string() + "' .";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.name;
    auto archive = bytes(read_text(tgz));
    auto cleaned = clean_update_archive(archive);
    // Packing "." calls for a cleaned copy, and getting one shows that cleaning lets these entries
    // through; the refusal comes from install_update.
    ASSERT_TRUE(cleaned && *cleaned) << c.name;
    auto r = install_update(program, (*cleaned)->bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.why) << c.name;
    EXPECT_EQ(read_text(program), "old") << c.name;
    EXPECT_EQ(read_text(tree / "plugins" / "mine.so"), "the user's own plug-in") << c.name;
    EXPECT_EQ(listing(tree), before) << c.name;
  }
}
