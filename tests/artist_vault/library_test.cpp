// The library folder: making a folder a scope's library root, content
// roots, the shared thumbnail pool and the allow list of the webview.
#include <regex>
#include <set>

#include "artist_vault/vault_library.h"
#include "tovel/stores/state_doc.h"
#include "tovel/stores/vault_manifest.h"
#include "vault_fixture.h"

using namespace tovel;

namespace {

constexpr auto kOnRequest = vault::LibraryOpen::OnRequest;

// Stands in for the webview's allow list and keeps what it is given. Folders go into a set as
// strings, so allowing one twice leaves one entry. The lock covers the insert; the test reads the
// set without it, once the open has returned.
class RecordingAllowList : public vault::FolderAllowList {
 public:
  void allow_recursive(const fs::path& folder) override {
    std::lock_guard l(mu);
    folders.insert(folder.string());
  }
  std::mutex mu;
  std::set<std::string> folders;
};

}  // namespace

class Library : public VaultFixture {
 protected:
  // Gives the live handle, not a copy. Fields read through it need the handle's mu wherever
  // another thread may be writing.
  StoreHandle& store() { return *the_app().core().vault_scopes.scope_store("vault"); }
  // Copies the roots under the store's lock, so the checks work on a snapshot that a later open
  // cannot change.
  std::vector<VaultRoot> roots() {
    std::lock_guard l(store().mu);
    return store().store.roots;
  }
};

TEST_F(Library, FirstOpenCreatesTheLibraryFolder) {
  auto allow = std::make_shared<RecordingAllowList>();
  // Registered before the first open, so that the folders allowed during that open reach this
  // recorder.
  the_app().manage<vault::FolderAllowList>(allow);
  fs::path lib = path("lib");
  fs::create_directories(lib);
  auto root = vault::open_vault_library(the_app(), "vault", lib.string(), kOnRequest);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->kind, "library");
  EXPECT_EQ(store_changes(), 1);

  auto manifest = load_vault_manifest(vault_manifest_path(lib));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(root->libraryId, manifest->libraryId);
  EXPECT_EQ(manifest->formatVersion, 1u);
  const std::string device = store().store.identity.deviceId;
  EXPECT_EQ(manifest->createdByDevice, device);
  // The open also starts this device's own state document, named after its deviceId and still
  // without assets.
  auto doc = load_state_doc(state_doc_path(lib, device), DocOwner::ThisDevice);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->deviceId, device);
  EXPECT_TRUE(doc->assets.empty());
  EXPECT_TRUE(allow->folders.contains(lib.string()));
  EXPECT_TRUE(allow->folders.contains((path("data/artistvault/thumbs-local")).string()));

  // Again: the same library, nothing rewritten but the roots.
  const std::string manifest_text = read_file(vault_manifest_path(lib));
  auto again = vault::open_vault_library(the_app(), "vault", lib.string(), kOnRequest);
  ASSERT_TRUE(again);
  // The root keeps its id when the same path is opened again, yet the open counts as a store
  // change: two by now.
  EXPECT_EQ(again->id, root->id);
  EXPECT_EQ(read_file(vault_manifest_path(lib)), manifest_text);
  EXPECT_EQ(store_changes(), 2);

  // A second folder takes the library role; the first stays as content.
  fs::path second = path("second");
  fs::create_directories(second);
  ASSERT_TRUE(vault::open_vault_library(the_app(), "vault", second.string(), kOnRequest));
  auto list = roots();
  ASSERT_EQ(list.size(), 2u);
  // Only the role moves. The first root keeps its place in the list and its libraryId, so it can
  // still be told which library the folder holds.
  EXPECT_EQ(list[0].kind, "content");
  EXPECT_EQ(list[0].libraryId, root->libraryId);
  EXPECT_EQ(list[1].kind, "library");
}

TEST_F(Library, RefusalsLeaveTheRootsAlone) {
  auto not_dir = vault::open_vault_library(the_app(), "vault", path("nope").string(), kOnRequest);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), (ApiError{ApiErrorCode::InvalidArgument, "not a folder: " + path("nope").string(), {}}));

  fs::path newer = path("newer");
  // A manifest of format 2 where 1 is understood. The refusal has to come before any write: no
  // root, no roots.json, no state folder in the library and no store change.
  write_file(vault_manifest_path(newer),
             R"({"formatVersion":2,"libraryId":"x","createdAtMs":1,"createdByDevice":"d","createdByUser":"u","note":1})");
  auto refused = vault::open_vault_library(the_app(), "vault", newer.string(), kOnRequest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ApiErrorCode::Io);
  EXPECT_EQ(refused.error().message,
            "library format v2 is newer than this Tovel understands (v1) — update Tovel; refusing to write");
  EXPECT_TRUE(roots().empty());
  EXPECT_FALSE(fs::exists(path("data/artistvault/scopes/vault/roots.json")));
  EXPECT_FALSE(fs::exists(library_state_dir(newer)));
  EXPECT_EQ(store_changes(), 0);
}

TEST_F(Library, ContentRootsAreAddedOnce) {
  fs::path a = path("a");
  fs::create_directories(a);
  auto first = vault::add_content_root(the_app(), "vault", a.string());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "content");
  EXPECT_FALSE(first->libraryId);
  auto same = vault::add_content_root(the_app(), "vault", a.string());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  // The slash makes the text differ though the folder is the same, so a second root appears. Three
  // calls give three store changes, counting the one that only found its root again.
  auto slash = vault::add_content_root(the_app(), "vault", a.string() + "/");
  ASSERT_TRUE(slash);
  EXPECT_NE(slash->id, first->id) << "paths are compared exactly";
  EXPECT_EQ(roots().size(), 2u);
  EXPECT_EQ(store_changes(), 3);
}

TEST_F(Library, ScansOfTheLibraryRootShareTheirThumbnails) {
  fs::path lib = path("lib");
  fs::path other = path("other");
  write_file(lib / "a.png", tiny_png());
  write_file(other / "b.svg",
             R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)");
  // Freshly written files count as still settling; both are aged so that the first scan takes
  // them.
  age(lib / "a.png");
  age(other / "b.svg");
  auto l = vault::open_vault_library(the_app(), "vault", lib.string(), kOnRequest);
  auto o = vault::add_content_root(the_app(), "vault", other.string());
  ASSERT_TRUE(l && o);

  // A scan of the content root alone writes where the records point.
  scan({{"rootId", o->id}});
  wait_scans(1);
  auto b = index(o->id);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_TRUE(b[0].thumbRel);
  EXPECT_TRUE(fs::exists(library_thumbs_dir(lib) / *b[0].thumbRel));
  // With a library root present, a content root's thumbnails belong in the library's pool and not
  // in the device's local one.
  EXPECT_FALSE(fs::exists(path("data/artistvault/thumbs-local") / *b[0].thumbRel));

  // Without a rootId the scan covers the library root too. The number given to wait_scans is the
  // running total, hence 2.
  scan();
  wait_scans(2);
  auto a = index(l->id);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(a[0].thumbRel);
  EXPECT_TRUE(fs::exists(library_thumbs_dir(lib) / *a[0].thumbRel));
  EXPECT_TRUE(index(o->id).size() == 1u);
  EXPECT_FALSE(fs::exists(lib / ".artistvault/state/a.png")) << "the library folder is never indexed";
  // The thumbnails written into the library folder start no further scan.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Two scans were asked for, so a third "Scanning…" within the wait would come from the thumbnail
  // writes themselves.
  EXPECT_EQ(count_label("Scanning…"), 2);
}
