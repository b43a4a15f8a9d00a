// Asset ids of a scanned library turned into files, and the two media
// commands on library assets through the real command table.
#include <gtest/gtest.h>

#include "artist_vault/asset_lookup.h"
#include "media_env.h"
#include "tovel/core/vault_scope.h"
#include "tovel/media/probe_file.h"
#include "vault_fixture.h"

using namespace tovel;
using tovel::media::testing::clips;

namespace {

// Fixture that puts real media clips into root folders, scans them, and resolves the resulting ids
// either directly through open_asset_file or through the commands. Its helpers report failures
// with EXPECT, so a test carries on after a missing entry.
class AssetLookup : public VaultFixture {
 protected:
  // Scans roots r1 (art) and r2 (more) of the "vault" scope.
  void scan_library() {
    // The order matters: r1 is stored before r2, which decides where an id found in both resolves.
    // Files must be in place before this call, as it waits for just one scan.
    set_roots({{"r1", path("art")}, {"r2", path("more")}});
    scan();
    wait_scans(1);
  }
  void put_clip(const std::string& rel, const std::string& clip) {
    fs::path to = path(rel);
    fs::create_directories(to.parent_path());
    fs::copy_file(clips() / clip, to);
    age(to);
  }
  std::string id_of(const std::string& root, const std::string& rel) {
    auto list = index(root);
    const IndexEntry* e = find(list, rel);
    // A missing entry marks the test failed but still gives an empty id, so the null pointer from
    // find is not dereferenced.
    EXPECT_TRUE(e) << rel;
    return e ? e->id : std::string();
  }
  // A fake ffprobe that leaves a mark when it runs and then fails, so the
  // header readers' record stands.
  fs::path fake_ffprobe() {
    fs::path mark = path("ffprobe-ran");
    fs::path tool = path("data/media-tools/ffprobe");
    // The mark is made before the exit with 1, so a failed run can be told from no run at all.
    write_file(tool, "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 1\n");
    ::chmod(tool.c_str(), 0755);
    return mark;
  }
  // The path of the file open_asset_file opened, or its error.
  std::expected<std::string, ApiError> resolve(const std::string& plugin, const std::string& id,
                                               vault::AssetLinks links = vault::AssetLinks::None) {
    // Links are refused unless the caller asks otherwise. Just the path is handed back, so the
    // descriptor is checked here while the result still exists.
    auto r = vault::open_asset_file(the_app(), plugin, id, links);
    if (!r) return std::unexpected(r.error());
    EXPECT_TRUE(r->fd.valid());
    return r->path;
  }
  Json err(const std::string& cmd, Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value;
  }
};

TEST(AssetFilePath, JoinsPiecesAndRefusesThoseLeavingTheRoot) {
  EXPECT_EQ(vault::asset_file_path("/lib", "a/b/c.png"), fs::path("/lib/a/b/c.png"));
  EXPECT_EQ(vault::asset_file_path("/lib/", "c.png"), fs::path("/lib/c.png"));
  // Each piece between slashes must be a plain name. Empty text, an absolute path, a doubled or
  // trailing slash and a dot piece all give no path; a/./b is refused although it would stay
  // inside the root.
  for (const char* bad : {"", "/etc/passwd", "a//b", "a/", "./a", "a/./b", "..", "../x", "a/../../x"}) {
    EXPECT_FALSE(vault::asset_file_path("/lib", bad)) << bad;
  }
}

TEST_F(AssetLookup, ResolvesScannedAssetsAndRefusesWhatIsNotOnDisk) {
  // Equal bytes in two roots share one id, which is what brings the root order into play below.
  // The other two clips are later removed or replaced by a folder.
  put_clip("art/clips/a.mkv", "clip.mkv");
  put_clip("more/a-copy.mkv", "clip.mkv");
  put_clip("art/gone.mp4", "short.mp4");
  put_clip("art/becomes-folder.avi", "clip.avi");
  scan_library();
  const std::string a = id_of("r1", "clips/a.mkv");
  ASSERT_EQ(a, id_of("r2", "a-copy.mkv"));

  // The same id in two roots: the root stored first wins.
  auto info = vault::find_asset(the_app(), "vault", a);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->path, path("art/clips/a.mkv").string());
  EXPECT_EQ(info->hydration, Hydration::hydrated);
  EXPECT_EQ(resolve("vault", a), path("art/clips/a.mkv").string());

  auto missing = resolve("vault", "blake3:none");
  ASSERT_FALSE(missing);
  // An id found in no index leaves the retryable field unset, while an indexed file that cannot be
  // opened sets it to false.
  EXPECT_EQ(missing.error(), (ApiError{ApiErrorCode::NotFound, "no asset blake3:none", std::nullopt}));

  // Deleted since the scan, or now a folder: still found, but not on disk.
  const std::string gone = id_of("r1", "gone.mp4");
  const std::string folder = id_of("r1", "becomes-folder.avi");
  fs::remove(path("art/gone.mp4"));
  fs::remove(path("art/becomes-folder.avi"));
  fs::create_directory(path("art/becomes-folder.avi"));
  for (const auto& id : {gone, folder}) {
    // find_asset answers from the index alone and so still succeeds; the change is noticed when
    // the file is opened.
    EXPECT_TRUE(vault::find_asset(the_app(), "vault", id));
    auto r = resolve("vault", id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiError{ApiErrorCode::NotFound, "asset " + id + " is not on disk", false}));
  }

  // The reserved scope is refused before any lookup.
  auto reserved = resolve("main", a);
  ASSERT_FALSE(reserved);
  // The id is a real one from the vault scope, so the refusal comes from the scope name. Comparing
  // with check_vault_scope keeps the test free of that message's wording.
  EXPECT_EQ(reserved.error(), check_vault_scope("main").error());
}

TEST_F(AssetLookup, HydrationAndEntriesThatNameNoFileUnderTheirRoot) {
  write_file(path("art/pinned.png"), tiny_png());
  write_file(path("outside.png"), tiny_png());
  // The scanner never follows links, but an entry may name one.
  fs::create_symlink(path("art/pinned.png"), path("art/link.png"));
  set_roots({{"r1", path("art")}});
  {
    // The entries are written by hand because a scan would not give them: a link, a path climbing
    // out of the root, and a placeholder whose file is on disk. The store lock is held while
    // saving, as the app shares this store.
    auto h = the_app().core().vault_scopes.scope_store("vault");
    std::lock_guard lock(h->mu);
    auto entry = [](std::string id, std::string rel, Hydration h) {
      IndexEntry e;
      e.id = std::move(id);
      e.relPath = std::move(rel);
      e.hydration = h;
      return e;
    };
    // pinned and cloud name the same file, so their different outcomes come from the hydration
    // field alone.
    IndexEntry pinned = entry("pv1:0000000000000001", "pinned.png", Hydration::pinned);
    IndexEntry cloud = entry("pv1:0000000000000002", "pinned.png", Hydration::placeholder);
    IndexEntry escape = entry("pv1:0000000000000003", "../outside.png", Hydration::hydrated);
    IndexEntry link = entry("pv1:0000000000000004", "link.png", Hydration::hydrated);
    ASSERT_TRUE(save_vault_index(h->store, "r1", {pinned, cloud, escape, link}));
  }
  EXPECT_EQ(resolve("vault", "pv1:0000000000000001"), path("art/pinned.png").string());
  // A link is not what the scanner indexed: only the media commands follow
  // one, and only to a place beneath the root.
  EXPECT_EQ(resolve("vault", "pv1:0000000000000004"),
            std::unexpected(ApiError{ApiErrorCode::NotFound, "asset pv1:0000000000000004 is not on disk", false}));
  // The answer is the link's own path, not that of its target pinned.png.
  EXPECT_EQ(resolve("vault", "pv1:0000000000000004", vault::AssetLinks::WithinRoot),
            path("art/link.png").string());

  // The placeholder is refused on its recorded state, even though pinned.png exists and could be
  // read.
  auto cloud = resolve("vault", "pv1:0000000000000002");
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error(), (ApiError{ApiErrorCode::InvalidState,
                                     "asset pv1:0000000000000002 is cloud-only (dataless) — hydrate it first", false}));
  // find_asset answers a placeholder's path without complaint.
  EXPECT_EQ(vault::find_asset(the_app(), "vault", "pv1:0000000000000002")->hydration, Hydration::placeholder);

  // outside.png does exist, so the refusal comes from the shape of the entry's path and not from a
  // failed open.
  auto escape = resolve("vault", "pv1:0000000000000003");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error(),
            (ApiError{ApiErrorCode::Internal, "asset pv1:0000000000000003 resolved to no path", false}));
}

TEST_F(AssetLookup, ReadFileRefusesWhatItCannotHoldOrReachAndAnswersEmptyFiles) {
  write_file(path("art/empty.png"), "");
  fs::create_directories(path("art"));
  {
    // Sparse: the size is there, the bytes are never written or read.
    std::ofstream(path("art/huge.mov"));
    // One byte over the limit, 268435456 + 1 = 268435457, is the smallest size that must be
    // refused.
    fs::resize_file(path("art/huge.mov"), vault::kMaxReadFileBytes + 1);
  }
  set_roots({{"r1", path("art")}});
  {
    auto h = the_app().core().vault_scopes.scope_store("vault");
    std::lock_guard lock(h->mu);
    auto entry = [](std::string id, std::string rel) {
      IndexEntry e;
      e.id = std::move(id);
      e.relPath = std::move(rel);
      return e;
    };
    ASSERT_TRUE(save_vault_index(h->store, "r1",
                                 {entry("pv1:0000000000000001", "empty.png"), entry("pv1:0000000000000002", "huge.mov"),
                                  entry("pv1:0000000000000003", "../outside.png")}));
  }
  auto read = [&](const std::string& id) { return call("caps_files_read_file", {{"pluginId", "vault"}, {"id", id}}); };
  auto empty = read("pv1:0000000000000001");
  EXPECT_TRUE(empty.ok);
  // An empty file is a success with an empty string, so a caller has to go by ok and not by the
  // value.
  EXPECT_EQ(empty.value, "");
  EXPECT_EQ(read("pv1:0000000000000002").value,
            (Json{{"code", "io"},
                  {"message", "read pv1:0000000000000002: file larger than the 268435456-byte limit of this "
                              "command; load it by its path"}}));
  // No outside.png is created in this test: the entry's path alone decides, and the wording is
  // this command's own, not that of open_asset_file.
  EXPECT_EQ(read("pv1:0000000000000003").value["message"],
            "read pv1:0000000000000003: the entry names no file under its root");
  auto nogrant = call("caps_files_read_file", {{"pluginId", "nogrant"}, {"id", "pv1:0000000000000001"}});
  EXPECT_EQ(nogrant.value["code"], "permissionDenied");
}

TEST_F(AssetLookup, ProbeAndPosterOfLibraryAssetsThroughTheCommands) {
  put_clip("art/a.mkv", "clip.mkv");
  put_clip("art/wide.mp4", "wide.mp4");
  put_clip("art/cloud/b.mp4", "clip.mp4");
  // Must be set before the scan, which then records paths containing /cloud/ as placeholders; the
  // assertion on the index confirms that it took effect.
  setenv("TOVEL_VAULT_FAKE_PLACEHOLDER", "/cloud/", 1);
  scan_library();
  const std::string a = id_of("r1", "a.mkv");
  const std::string cloud = id_of("r1", "cloud/b.mp4");
  ASSERT_EQ(find(index("r1"), "cloud/b.mp4")->hydration, Hydration::placeholder);

  // With the real ffprobe: the same record as probing the file itself.
  auto probed = call("caps_files_probe_media", {{"pluginId", "vault"}, {"assetId", a}});
  ASSERT_TRUE(probed.ok) << probed.value.dump();
  auto direct = media::probe_file(path("art/a.mkv"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(probed.value, media::to_json(*direct));
  EXPECT_EQ(probed.value["probedBy"], "ffprobe");

  auto poster = call("caps_files_extract_video_poster", {{"pluginId", "vault"}, {"assetId", id_of("r1", "wide.mp4")}});
  ASSERT_TRUE(poster.ok) << poster.value.dump();
  // Comparing just the start of the base64 text ties the test to the picture format and not to the
  // encoder's exact output.
  EXPECT_TRUE(poster.value["pngB64"].get<std::string>().starts_with("iVBORw0KGgo"));

  // Put in place only now, because the checks above need the real ffprobe. From here on a run of
  // the tool leaves the mark.
  const fs::path mark = fake_ffprobe();
  // Both commands must refuse in the same words. The cases are a plugin without the capability, an
  // unknown id, a placeholder, and no assetId at all.
  for (const char* cmd : {"caps_files_probe_media", "caps_files_extract_video_poster"}) {
    SCOPED_TRACE(cmd);
    auto refused = err(cmd, {{"pluginId", "nogrant"}, {"assetId", a}});
    EXPECT_EQ(refused["code"], "permissionDenied");
    EXPECT_EQ(refused["message"], "plugin 'nogrant' did not declare the 'files:library' capability");
    auto unknown = err(cmd, {{"pluginId", "vault"}, {"assetId", "blake3:nope"}});
    EXPECT_EQ(unknown["code"], "notFound");
    EXPECT_EQ(unknown["message"], "no asset blake3:nope");
    auto dataless = err(cmd, {{"pluginId", "vault"}, {"assetId", cloud}});
    EXPECT_EQ(dataless["code"], "invalidState");
    EXPECT_EQ(dataless["message"], "asset " + cloud + " is cloud-only (dataless) — hydrate it first");
    EXPECT_EQ(dataless["retryable"], false);
    EXPECT_FALSE(call(cmd, {{"pluginId", "vault"}}).ok);
  }
  EXPECT_FALSE(fs::exists(mark)) << "no tool runs for a refused asset";

  // The fake tool does run for a file on disk, and the header record stands.
  auto header = call("caps_files_probe_media", {{"pluginId", "vault"}, {"assetId", a}});
  ASSERT_TRUE(header.ok);
  // The dumped text is compared whole, so an extra field or another key order fails too.
  EXPECT_EQ(header.value.dump(), R"({"kind":"video","format":"MKV","probedBy":"header"})");
  EXPECT_TRUE(fs::exists(mark));
}

// A file swapped for a link to an outside file right after the check: the
// readers and the tools still get the checked file, never the link's target.
TEST_F(AssetLookup, ProbeAndPosterUseTheCheckedFileNotALinkSwappedInAfter) {
  put_clip("art/a.mp4", "wide.mp4");
  // This text is no video, so following the link would give an error or another record than the
  // one in direct.
  write_file(path("outside.mp4"), "not a video at all");
  scan_library();
  const std::string id = id_of("r1", "a.mp4");
  auto direct = media::probe_file(path("art/a.mp4"));
  ASSERT_TRUE(direct);
  // Clears the hook even when an ASSERT leaves the test early. The hook captures this test's
  // surroundings by reference, so it must not outlive them.
  struct Unhook {
    ~Unhook() { vault::set_asset_opened_hook(nullptr); }
  } unhook;
  // Runs once the asset has been opened. Removing the name leaves the open descriptor on the
  // original file, as POSIX keeps a removed file's data until its last descriptor closes, so work
  // done through that descriptor still sees the video.
  vault::set_asset_opened_hook([&](const std::string& p) {
    fs::remove(p);
    fs::create_symlink(path("outside.mp4"), p);
  });
  auto probed = call("caps_files_probe_media", {{"pluginId", "vault"}, {"assetId", id}});
  ASSERT_TRUE(probed.ok) << probed.value.dump();
  EXPECT_EQ(probed.value, media::to_json(*direct));
  // Shows that the hook did run; without the swap the equal records above would prove nothing.
  ASSERT_TRUE(fs::is_symlink(path("art/a.mp4")));

  // The name now holds the link, so that goes first. The same clip returns under the same path,
  // which keeps the indexed id right without a new scan, and the hook swaps it again during the
  // poster call.
  fs::remove(path("art/a.mp4"));
  put_clip("art/a.mp4", "wide.mp4");
  auto poster = call("caps_files_extract_video_poster", {{"pluginId", "vault"}, {"assetId", id}});
  ASSERT_TRUE(poster.ok) << poster.value.dump();
  EXPECT_TRUE(poster.value["pngB64"].get<std::string>().starts_with("iVBORw0KGgo"));
}

}  // namespace
