// Scans through the real command: what is indexed and how, progress, the
// queue, pause and resume, placeholders, and the index left behind when
// something fails.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <set>

#include "artist_vault/asset_names.h"
#include "artist_vault/tree_walk.h"
#include "vault_fixture.h"

using namespace tovel;

namespace {

const char* kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill="#c00"/></svg>)";
// Three vertices and one face, so a model with these bytes is expected to count one triangle. A
// test that appends another face line gets two.
const char* kObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

}  // namespace

// Empty subclass: it only gives these tests their suite name, while each one still gets its own
// application and folder from the fixture.
class Scanner : public VaultFixture {};

// Mixes files that must be indexed with ones that must not, compares the whole set of paths, then
// checks single entries field by field. Comparing the set catches both a missing file and an extra
// one.
TEST_F(Scanner, IndexesAssetFilesAndNothingElse) {
  fs::path art = path("art");
  write_file(art / "Rock/Rock_Wall_BaseColor.png", tiny_png());
  write_file(art / "wood_nrm.svg", kSvg);
  write_file(art / "sub/deeper/model.obj", kObj);
  write_file(art / "same.obj", kObj);
  // The first letter is E plus a combining accent (cc 81), the later é is already one character
  // (c3 a9). The index is expected to hold both composed, so the stored path differs from the
  // bytes on disk.
  write_file(art / "E\xcc\x81t\xc3\xa9.PNG", tiny_png());  // decomposed "É" in the name
  write_file(art / "a\\b_n.png", tiny_png());
  write_file(art / "bad\xff" "name.svg", kSvg);  // not UTF-8: stored lossily
  write_file(art / ".hidden/x.png", tiny_png());
  write_file(art / ".dot.png", tiny_png());
  write_file(art / "~$lock.png", tiny_png());
  write_file(art / "notes.txt", "text");
  write_file(path("outside.png"), tiny_png());
  // Links are not followed: neither link.png nor the y.png behind linkdir may show up, though both
  // lead to real images.
  fs::create_symlink(path("outside.png"), art / "link.png");
  fs::create_symlink(path("outsidedir"), art / "linkdir");
  write_file(path("outsidedir/y.png"), tiny_png());
  // A pipe with an image's name. A plain blocking open for reading would hang here, as nothing
  // ever writes to it.
  ASSERT_EQ(::mkfifo((art / "pipe.png").c_str(), 0644), 0);
  std::string deep = "d0";
  // Builds d0/d1/…/d13, fourteen nested folders, so that a shallow depth limit in the walk would
  // lose bottom.obj.
  for (int i = 1; i < 14; ++i) deep += "/d" + std::to_string(i);
  write_file(art / deep / "bottom.obj", kObj);
  for (auto& e : fs::recursive_directory_iterator(art)) {
    // symlink_status looks at the link itself, so links are skipped and their targets outside the
    // root keep their times. The iterator does not descend into linked folders either.
    if (e.symlink_status().type() == fs::file_type::regular) age(e.path());
  }
  // Just written, so still settling for the whole first scan however slow
  // the machine: left for a later look.
  write_file(art / "fresh.png", tiny_png());
  set_roots({{"r1", art}});

  // The reply comes while the scan is still running, so the index may be read only after the wait
  // below.
  Json reply = scan();
  EXPECT_EQ(reply["label"], "Scanning…");
  EXPECT_EQ(reply["state"], "running");
  EXPECT_EQ(reply["kind"], "artistVaultScan");
  wait_scans(1);

  auto list = index("r1");
  std::set<std::string> rels;
  for (const auto& e : list) rels.insert(e.relPath);
  EXPECT_EQ(rels, (std::set<std::string>{"Rock/Rock_Wall_BaseColor.png", "wood_nrm.svg", "sub/deeper/model.obj",
                                         "same.obj", "\xc3\x89t\xc3\xa9.PNG", "a\\b_n.png", deep + "/bottom.obj",
                                         "bad\xef\xbf\xbdname.svg"}));

  const IndexEntry* rock = find(list, "Rock/Rock_Wall_BaseColor.png");
  ASSERT_TRUE(rock);
  // The expected hash comes from the separate b3sum tool, not from the program's own hashing, so a
  // mistake there cannot confirm itself.
  EXPECT_EQ(rock->id, "blake3:" + b3sum(art / "Rock/Rock_Wall_BaseColor.png"));
  EXPECT_EQ(rock->kind, AssetKind::texture);
  EXPECT_EQ(rock->channelRole, "baseColor");
  // The key is the lower-cased path without its extension and role word: Rock/Rock_Wall_BaseColor
  // becomes rock/rock_wall.
  EXPECT_EQ(rock->materialKey, "rock/rock_wall");
  EXPECT_EQ(rock->width, 2u);
  EXPECT_EQ(rock->height, 1u);
  EXPECT_EQ(rock->thumbState, ThumbState::ready);
  ASSERT_TRUE(rock->thumbRel);
  EXPECT_TRUE(fs::exists(path("data/artistvault/thumbs-local") / *rock->thumbRel)) << "a content root's thumbnails are local";
  EXPECT_EQ(rock->hashedAtMs, rock->indexedAtMs);

  const IndexEntry* model = find(list, "sub/deeper/model.obj");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->triCount, 1u);
  // Even a scan that makes thumbnails leaves a model's pending; only the image above is expected
  // to be ready.
  EXPECT_EQ(model->thumbState, ThumbState::pending);
  EXPECT_EQ(find(list, "same.obj")->id, model->id) << "identical bytes, identical ids";
  EXPECT_EQ(find(list, "\xc3\x89t\xc3\xa9.PNG")->ext, "png");
  // A backslash is an ordinary character in a file name here, so this is one file in the root and
  // not b_n.png in a folder a. The "n" after the underscore gives the normal role.
  EXPECT_EQ(find(list, "a\\b_n.png")->channelRole, "normal");
  EXPECT_EQ(find(list, "wood_nrm.svg")->kind, AssetKind::vector);

  // Progress: started once, ended once, with running counts between.
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["label"], "Scanning…");
  EXPECT_EQ(events.back()["label"], "Scan complete");
  EXPECT_EQ(events.back()["state"], "done");
  EXPECT_EQ(events.back()["fraction"], 1.0);
  // Nine, not eight: the eight indexed files plus fresh.png, which counts towards the total
  // although it is left for later.
  EXPECT_EQ(events[1]["label"], "Scanning art — 1/9");
  EXPECT_GE(store_changes(), 2) << "the final save and the finish each raise the revision";

  // The fresh file is indexed once it has settled, without a further change.
  EXPECT_FALSE(find(index("r1"), "fresh.png"));
  // No scan() call comes before this wait: the second scan has to be started by the scanner
  // itself.
  wait_scans(2);
  EXPECT_TRUE(find(index("r1"), "fresh.png"));
}

// Each step changes one thing and compares the result with the entries of the first scan, so the
// order of the scans matters.
TEST_F(Scanner, UnchangedFilesAreReusedAndIndexOnlyLeavesThumbnails) {
  fs::path art = path("art");
  write_file(art / "a.png", tiny_png());
  write_file(art / "b.obj", kObj);
  age(art / "a.png");
  age(art / "b.obj");
  set_roots({{"r1", art}});
  scan({{"mode", "indexOnly"}});
  wait_scans(1);
  auto first = index("r1");
  EXPECT_EQ(find(first, "a.png")->thumbState, ThumbState::pending);
  // The folder itself must be missing, which shows that no thumbnail at all was written in this
  // mode.
  EXPECT_FALSE(fs::exists(path("data/artistvault/thumbs-local")));

  scan();
  wait_scans(2);
  auto second = index("r1");
  EXPECT_EQ(find(second, "a.png")->thumbState, ThumbState::ready) << "an unchanged image gets its thumbnail";
  EXPECT_EQ(find(second, "a.png")->hashedAtMs, find(first, "a.png")->hashedAtMs) << "and is not hashed again";
  // The entry is compared whole, so reuse may not alter any field. That works for the model but
  // not for a.png, whose thumbnail state has just moved from pending to ready.
  EXPECT_EQ(*find(second, "b.obj"), *find(first, "b.obj"));

  // A file changed within the last seconds keeps its earlier entry; once it
  // has settled, it is read afresh.
  write_file(art / "b.obj", std::string(kObj) + "f 1 2 3\n");
  scan();
  wait_scans(3);
  // The file on disk already has two faces, yet the stored entry must still be the one that
  // describes the first version.
  EXPECT_EQ(*find(index("r1"), "b.obj"), *find(first, "b.obj"));
  // The appended line grew the file from 32 to 40 bytes, so it differs from the first version in
  // size even though both times lie about an hour back.
  age(art / "b.obj");
  scan();
  wait_scans(4);
  EXPECT_EQ(find(index("r1"), "b.obj")->triCount, 2u);
  EXPECT_EQ(find(index("r1"), "b.obj")->id, "blake3:" + b3sum(art / "b.obj"));
}

TEST_F(Scanner, PlaceholdersAreNeverOpenedAndKeepTheirIds) {
  fs::path art = path("art");
  write_file(art / "cloud/Big.PSD", "not really a psd");
  write_file(art / "cloud/other.png", tiny_png());
  age(art / "cloud/Big.PSD");
  age(art / "cloud/other.png");
  set_roots({{"r1", art}});
  // Files under a folder named cloud now count as placeholders. The variable belongs to the
  // process, and clearing it further down changes what the next scan sees.
  setenv("TOVEL_VAULT_FAKE_PLACEHOLDER", "/cloud/", 1);
  scan();
  wait_scans(1);
  auto first = index("r1");
  const IndexEntry* big = find(first, "cloud/Big.PSD");
  ASSERT_TRUE(big);
  // 16 is the length of the text written above. With the content unread, the id rests on the path
  // and the size alone.
  EXPECT_EQ(big->id, vault::placeholder_asset_id("cloud/Big.PSD", 16));
  EXPECT_EQ(big->hydration, Hydration::placeholder);
  EXPECT_EQ(big->thumbState, ThumbState::cloudOnly);
  // The bytes are no PSD, so the kind can only come from the extension, which is matched
  // regardless of case.
  EXPECT_EQ(big->kind, AssetKind::layered);
  struct stat st {};
  ASSERT_EQ(::stat((art / "cloud/Big.PSD").c_str(), &st), 0);
  EXPECT_EQ(big->fileIdHint, vault::file_identity(st.st_dev, st.st_ino));
  EXPECT_FALSE(big->hashedAtMs);

  // Moved and renamed: the same inode keeps the same id.
  fs::rename(art / "cloud/Big.PSD", art / "cloud/Renamed.psd");
  // An id made from the new path would differ from the old one. It can stay the same only if the
  // scan recognises the file by its identity, which a rename within one file system keeps.
  scan();
  wait_scans(2);
  EXPECT_EQ(find(index("r1"), "cloud/Renamed.psd")->id, big->id);
  EXPECT_FALSE(find(index("r1"), "cloud/Big.PSD"));

  // Downloaded since: same size and time, but the bytes are here now.
  unsetenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
  scan();
  wait_scans(3);
  auto third = index("r1");
  const IndexEntry* here = find(third, "cloud/other.png");
  ASSERT_TRUE(here);
  EXPECT_EQ(here->hydration, Hydration::hydrated);
  EXPECT_EQ(here->id, "blake3:" + b3sum(art / "cloud/other.png"));
  EXPECT_EQ(here->thumbState, ThumbState::ready);
}

TEST_F(Scanner, StartsDuringAScanQueueExactlyOneMore) {
  fs::path art = path("art");
  // Enough files that the scan is still under way when the pause arrives, and that rate-limited
  // progress stays well below one event per file.
  for (int i = 0; i < 1500; ++i) write_file(art / ("f" + std::to_string(i) + ".obj"), kObj);
  for (auto& e : fs::directory_iterator(art)) age(e.path());
  set_roots({{"r1", art}});

  // Uses call() because scan() expects success, and this request has to be refused.
  EXPECT_EQ(call("caps_files_scan", {{"pluginId", "vault"}, {"action", "pause"}}).value,
            (Json{{"code", "invalidState"}, {"message", "no scan is running"}}));

  Json started = scan({{"mode", "indexOnly"}});
  const std::string id = started["id"];
  Json paused = scan({{"action", "pause"}});
  // Paused is told by the label alone: the state stays "running" and the id is that of the scan
  // already started.
  EXPECT_EQ(paused, (Json{{"id", id}, {"kind", "artistVaultScan"}, {"label", "Scan paused"}, {"state", "running"}}));
  Json q1 = scan();
  // Naming a root does not make this a separate scan; it joins the request already queued, and
  // both replies carry the running scan's id.
  Json q2 = scan({{"rootId", "r1"}});
  EXPECT_EQ(q1["label"], "Scan queued");
  EXPECT_EQ(q1["id"], id);
  EXPECT_EQ(q2["id"], id);
  EXPECT_EQ(count_label("Scan complete"), 0) << "a paused scan waits";
  Json resumed = scan({{"action", "resume"}});
  EXPECT_EQ(resumed["label"], "Scanning…");
  EXPECT_EQ(resumed["id"], id);
  wait_scans(2);
  // Two scans have already ended here. The pause gives a wrongly queued third one time to appear
  // before the exact counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(count_label("Scan complete"), 2) << "queued requests become one further scan";
  // One start for each scan. The resume reply bears the same label, but only events are counted
  // here, not replies.
  EXPECT_EQ(count_label("Scanning…"), 2);
  EXPECT_EQ(index("r1").size(), 1500u);

  // Progress is rate-limited and counts up within the root.
  int counted = 0;
  for (const auto& t : progress()) counted += t["label"].get<std::string>().starts_with("Scanning art — ") ? 1 : 0;
  EXPECT_GE(counted, 1);
  // Covers both scans together: 3000 files were gone through, yet fewer than 1500 counting events
  // may have been sent.
  EXPECT_LT(counted, 1500);
}

TEST_F(Scanner, RefusalsOfTheGateAndTheScope) {
  // Returns just the error value. The first two plugins fail on the missing grant or installation,
  // the other two hold the grant and fail on their name as a scope.
  auto err = [&](const std::string& plugin) { return call("caps_files_scan", {{"pluginId", plugin}}).value; };
  EXPECT_EQ(err("nogrant"), (Json{{"code", "permissionDenied"},
                                  {"message", "plugin 'nogrant' did not declare the 'files:library' capability"},
                                  {"retryable", false}}));
  EXPECT_EQ(err("ghost"), (Json{{"code", "invalidArgument"},
                                {"message", "plugin 'ghost' is not installed / not compatible"},
                                {"retryable", false}}));
  EXPECT_EQ(err("main"), (Json{{"code", "invalidArgument"},
                               {"message", "'main' cannot address the reserved 'main' scope"},
                               {"retryable", false}}));
  EXPECT_EQ(err("Upper")["message"], "invalid vault scope Upper — want 1-64 chars of [a-z0-9_-]");
  auto missing = call("caps_files_scan", Json::object());
  EXPECT_FALSE(missing.ok);
  // A missing argument is answered with a plain string, unlike the refusals above, which are
  // objects with a code and a message.
  EXPECT_TRUE(missing.value.is_string());
  // No refused call may have started a scan, not even for a moment.
  EXPECT_EQ(progress().size(), 0u);
}

// Takes r1 through being present, missing, empty and unwritable. An absent folder must keep its
// index while an empty one clears it, or an unplugged drive would lose its entries.
TEST_F(Scanner, RootsThatCannotBeReadAndIndexWritesThatFail) {
  fs::path art = path("art");
  write_file(art / "a.obj", kObj);
  age(art / "a.obj");
  set_roots({{"r1", art}, {"r2", path("gone")}});
  scan();
  wait_scans(1);
  ASSERT_EQ(index("r1").size(), 1u);
  EXPECT_EQ(progress().back()["state"], "done") << "a root that is not there is no failure";

  // An unmounted drive: the root folder is gone, its index stays.
  fs::rename(art, path("art-away"));
  scan();
  wait_scans(2);
  EXPECT_EQ(index("r1").size(), 1u);
  EXPECT_TRUE(read_file(index_file("r1")).find("a.obj") != std::string::npos);
  // Back but empty: now the index follows the folder.
  fs::create_directories(art);
  scan();
  wait_scans(3);
  EXPECT_TRUE(index("r1").empty());

  // A root whose own name is hidden yields no files.
  write_file(path(".stash/c.obj"), kObj);
  age(path(".stash/c.obj"));
  set_roots({{"r1", art}, {"r3", path(".stash")}});
  scan();
  wait_scans(4);
  EXPECT_TRUE(index("r3").empty());
  // The index file is still written for a root without files, so an empty result is stored rather
  // than left out.
  EXPECT_TRUE(fs::exists(index_file("r3")));

  // The final write of a root fails: the scan still completes, as failed.
  write_file(art / "b.obj", kObj);
  age(art / "b.obj");
  // The file has to go first, since a folder cannot be created over it. With a folder in its place
  // the write fails with EISDIR, number 21 in the expected message.
  fs::remove(index_file("r1"));
  fs::create_directories(index_file("r1"));
  scan();
  wait_scans(5);
  Json end = progress().back();
  // A failed scan ends with the same label as a good one, which is why wait_scans() counts it;
  // only the state and the error tell them apart.
  EXPECT_EQ(end["label"], "Scan complete");
  EXPECT_EQ(end["state"], "failed");
  EXPECT_EQ(end["error"], "io error at " + index_file("r1").string() + ": Is a directory (os error 21)");
}

// Shows that the role word may stand first, in the middle or last. Taking it out of wood_orm_old
// leaves wood_old, a name that is nothing but the role leaves the folder (props/), and spaces,
// dashes and dots become underscores.
TEST(AssetNames, ChannelRolesAndMaterialKeys) {
  struct Case {
    const char* rel;
    const char* role;
    const char* key;
  } cases[] = {
      {"Rock/Rock_Wall_BaseColor.png", "baseColor", "rock/rock_wall"},
      {"wood_nrm.tga", "normal", "wood"},
      {"wood_orm_old.png", "orm", "wood_old"},
      {"metal_plate.png", "metallic", "plate"},
      {"Props/AO.png", "ao", "props/"},
      {"a b-c.Roughness.exr", "roughness", "a_b_c"},
  };
  for (const auto& c : cases) {
    auto g = vault::guess_channel(c.rel);
    ASSERT_TRUE(g) << c.rel;
    EXPECT_EQ(g->role, c.role) << c.rel;
    EXPECT_EQ(g->materialKey, c.key) << c.rel;
  }
  EXPECT_FALSE(vault::guess_channel("photo_of_sky.png"));
  EXPECT_FALSE(vault::guess_channel("verylongtokenthatislonger_than16chars.png"));

  // Literal ids pin the exact result. The placeholder test above compares with this same function
  // and so would not notice a change in it.
  EXPECT_EQ(vault::placeholder_asset_id("Dir\\A.png", 1234), "pv1:8dcf8b75facc32aa");
  EXPECT_EQ(vault::placeholder_asset_id("DIR/E\xcc\x81.PNG", 7), "pv1:dd0c2e2500f53d9c");
  // A device number of 32 set bits is widened with its sign, giving 2^64 - 1 =
  // 18446744073709551615 rather than 4294967295.
  EXPECT_EQ(vault::file_identity(0xFFFFFFFFull, 5), "ino:18446744073709551615/5");
  EXPECT_EQ(vault::root_label("/a/photos/"), "photos");
  // The root folder has no last part to name it by, so its whole path is the label.
  EXPECT_EQ(vault::root_label("/"), "/");
  EXPECT_EQ(vault::stored_rel_path("x\\E\xcc\x81\xff.png"), "x\\\xc3\x89\xef\xbf\xbd.png");
}

// What the scan opens to read a walked file, when something else has taken
// the file's place since the walk: a FIFO, a device, a link to a file or a
// folder outside. None of them is opened (inotify sees no open), and each is
// refused; the regular file beside them is opened and its status given. The
// same with and without the held descriptor folder.
TEST(ScanOpen, WhatTookAWalkedFilesPlaceIsNeverOpened) {
  char tmpl[] = "/tmp/tovel-scan-open-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path root = dir / "root", outside = dir / "outside";
  write_file(root / "ok.png", tiny_png());
  // The extra bytes make this file longer than ok.png, so the two cannot be confused by size.
  write_file(outside / "secret.png", tiny_png() + "secret");
  write_file(outside / "sub/x.png", tiny_png() + "x");
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0644), 0);
  // A device node needs the right to make one; /dev/null's numbers are harmless.
  const bool device = ::mknod((root / "dev.png").c_str(), S_IFCHR | 0644, ::makedev(1, 3)) == 0;
  fs::create_symlink(outside / "secret.png", root / "link.png");
  fs::create_directory_symlink(outside / "sub", root / "sub");

  // Non-blocking, so that reading an empty queue returns at once and ends the loop in opened().
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  std::map<int, std::string> watched;
  // The links' targets are watched rather than the links, so an open that followed link.png or the
  // sub folder would be reported.
  for (const fs::path& p : {root / "ok.png", root / "pipe.png", outside / "secret.png", outside / "sub/x.png"}) {
    watched[::inotify_add_watch(watch, p.c_str(), IN_OPEN)] = p.filename().string();
  }
  if (device) watched[::inotify_add_watch(watch, (root / "dev.png").c_str(), IN_OPEN)] = "dev.png";
  // Empties the event queue and returns the names opened since the last call. Each call therefore
  // also clears the way for the next check.
  auto opened = [&] {
    std::set<std::string> names;
    alignas(inotify_event) char buf[4096];
    for (long n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
      for (long at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        names.insert(watched[ev->wd]);
        // Events vary in length: a fixed header, then len bytes of name. Stepping by the header
        // alone would lose the place whenever a name follows.
        at += static_cast<long>(sizeof(inotify_event) + ev->len);
      }
    }
    return names;
  };

  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd proc_fd(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_fd.valid() && proc_fd.valid());
  // The first round passes the held folder, the second -1, which selects the way through the whole
  // path.
  for (const int via : {proc_fd.get(), -1}) {
    SCOPED_TRACE(via >= 0 ? "through the held folder" : "through the whole path");
    // In the last case the link is a folder on the way and not the file itself, so checking only
    // the final name would miss it.
    for (const char* rel : {"pipe.png", "dev.png", "link.png", "sub/x.png"}) {
      if (std::string_view(rel) == "dev.png" && !device) continue;
      auto f = vault::open_walked_file(root_fd.get(), via, rel);
      EXPECT_FALSE(f) << rel;
    }
    // Must come before ok.png is opened, or that open would be in the same set.
    EXPECT_EQ(opened(), std::set<std::string>{}) << "something other than the walked file was opened";
    auto ok = vault::open_walked_file(root_fd.get(), via, "ok.png");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->st.st_size, static_cast<off_t>(tiny_png().size()));
    char first[4] = {};
    // The descriptor has to be readable and stand at the start: byte 0 is 0x89, and the next three
    // spell PNG.
    EXPECT_EQ(::read(ok->fd.get(), first, sizeof first), 4);
    EXPECT_EQ(std::string(first + 1, 3), "PNG");
    EXPECT_EQ(opened(), std::set<std::string>{"ok.png"});
  }
  EXPECT_EQ(vault::open_walked_file(root_fd.get(), proc_fd.get(), "pipe.png").error(), "not a regular file");
  ::close(watch);
  fs::remove_all(dir);
}
