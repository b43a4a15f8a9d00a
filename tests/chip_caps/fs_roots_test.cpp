// Folder roots (resolution, links, placeholders, the walk) and the blob pool,
// on real folders in a temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tovel/caps/blob_pool.h"
#include "tovel/caps/fs_roots.h"

namespace fs = std::filesystem;
using namespace tovel::caps;

namespace {

// Creates missing parent folders, so tests can name nested files directly. The stream is a
// temporary that closes at the end of its statement, so the content is on disk when this returns.
void put(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test a fresh folder bound as photos, with one link for each way a link can behave:
// out of the root, to a file inside, to the root itself, and to nothing.
class Roots : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-roots-test-XXXXXX";
    // mkdtemp writes the final name into its argument, hence a writable array. The path is made
    // canonical because resolved paths are compared with it as text.
    dir = fs::canonical(mkdtemp(tmpl));
    root = dir / "root";
    put(root / "a.png");
    put(root / "sub/b.jpg");
    put(dir / "outside.txt", "secret");
    fs::create_symlink(dir / "outside.txt", root / "out-link");
    fs::create_symlink(root / "a.png", root / "in-link");
    fs::create_symlink(root, root / "self");
    fs::create_symlink(dir / "missing", root / "dangling");
    ASSERT_TRUE(roots.bind("photos", root));
    // A value inherited from the environment would turn ordinary files into placeholders.
    unsetenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
  }
  void TearDown() override {
    unsetenv("TOVEL_VAULT_FAKE_PLACEHOLDER");
    std::error_code ec;
    // The overload with an error code is used so that a failed cleanup does not throw out of
    // TearDown.
    fs::remove_all(dir, ec);
  }
  std::string resolved(const std::string& rel) {
    auto r = roots.resolve("photos", rel);
    return r ? r->string() : "!" + to_text(r.error());
  }
  fs::path dir, root;
  FsRoots roots;
};

}  // namespace

TEST_F(Roots, ResolveTable) {
  const std::string r = root.string();
  // Doubled slashes, an inner "." and a trailing slash are smoothed away, but a leading "." or any
  // ".." is refused, even in sub/../a.png, which would stay inside. Links are judged by where they
  // end. The name with a zero byte is given its length of 3, as it would otherwise stop after the
  // a.
  struct Case {
    std::string rel, want;
  } cases[] = {
      {"a.png", r + "/a.png"},
      {"sub//b.jpg", r + "/sub/b.jpg"},
      {"sub/./b.jpg", r + "/sub/b.jpg"},
      {"sub/", r + "/sub"},
      {"self", r},
      {"in-link", r + "/a.png"},
      {"./a.png", "!denied: rel \"./a.png\" is not a plain relative path"},
      {".", "!denied: rel \".\" is not a plain relative path"},
      {"/etc/passwd", "!denied: rel \"/etc/passwd\" is not a plain relative path"},
      {"sub/../a.png", "!denied: rel \"sub/../a.png\" is not a plain relative path"},
      {"", "!denied: invalid rel \"\""},
      {std::string("a\0b", 3), "!denied: invalid rel \"a\\u{0}b\""},
      {"out-link", "!denied: \"out-link\" escapes root 'photos'"},
      {"dangling", "!denied: \"dangling\" does not canonicalize: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.rel), c.want) << c.rel;
  auto unbound = roots.resolve("refs", "a.png");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(to_text(unbound.error()), "fs alias 'refs' is not bound");
}

TEST_F(Roots, BindRules) {
  // A table of its own, because the fixture's already has photos bound and could not show that
  // failed binds leave nothing behind.
  FsRoots t;
  EXPECT_EQ(to_text(t.bind("my.photos", root).error()), "denied: invalid alias 'my.photos'");
  EXPECT_EQ(to_text(t.bind("", root).error()), "denied: invalid alias ''");
  EXPECT_EQ(to_text(t.bind("a", root / "a.png").error()), "denied: root '" + (root / "a.png").string() + "' is not a directory");
  EXPECT_EQ(to_text(t.bind("a", dir / "nope").error()),
            "denied: root '" + (dir / "nope").string() + "' does not canonicalize: No such file or directory (os error 2)");
  EXPECT_TRUE(t.empty()) << "a failed bind leaves the table unchanged";
  // Bound through a link: stored as the target; the second binding wins.
  fs::create_symlink(root / "sub", dir / "sub-link");
  ASSERT_TRUE(t.bind("a", root));
  ASSERT_TRUE(t.bind("a", dir / "sub-link"));
  EXPECT_EQ(*t.root("a"), root / "sub");
  EXPECT_EQ(t.resolve("a", "b.jpg").value(), root / "sub/b.jpg");
}

TEST_F(Roots, OpenStaysBeneathTheRootAndPinsTheFile) {
  auto f = roots.open("photos", "sub/b.jpg");
  ASSERT_TRUE(f) << to_text(f.error());
  // Renaming the file away after the open changes nothing for the reader.
  fs::rename(root / "sub/b.jpg", dir / "moved.jpg");
  fs::create_symlink(dir / "outside.txt", root / "sub/b.jpg");
  // Reads through the descriptor that was opened before the swap. Going by name would now follow
  // the new link to outside.txt and give "secret" instead of "x".
  std::ifstream in(f->fd_path());
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "x");
  EXPECT_FALSE(roots.open("photos", "sub/b.jpg")) << "the swapped-in link escapes";
  EXPECT_FALSE(roots.open("photos", "out-link"));
  // A FIFO is pinned for its status, never opened for reading (that would block).
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  auto pipe = roots.open("photos", "pipe");
  ASSERT_TRUE(pipe);
  // The open succeeds for a FIFO, so callers that want content must check the file type
  // themselves.
  EXPECT_TRUE(S_ISFIFO(pipe->status().st_mode));
}

TEST_F(Roots, PlaceholdersAndTimes) {
  // Two things can make a placeholder: the flag passed in, or a path that contains the text of the
  // environment variable. Both are tried with a file that matches and one that does not.
  EXPECT_FALSE(placeholder_state(root / "sub/b.jpg", 0));
  EXPECT_TRUE(placeholder_state(root / "a.png", kDatalessFlag));
  setenv("TOVEL_VAULT_FAKE_PLACEHOLDER", "/sub/", 1);
  EXPECT_TRUE(placeholder_state(root / "sub/b.jpg", 0));
  EXPECT_FALSE(placeholder_state(root / "a.png", 0));
  auto e = ensure_hydrated(root / "sub/b.jpg");
  ASSERT_FALSE(e);
  EXPECT_EQ(to_text(e.error()), "'" + (root / "sub/b.jpg").string() + "' is a cloud placeholder \u2014 reading would hydrate it");
  // A missing file is reported as an io error, distinct from the placeholder refusal.
  EXPECT_EQ(to_text(ensure_hydrated(dir / "gone").error()), "io: No such file or directory (os error 2)");
  setenv("TOVEL_VAULT_FAKE_PLACEHOLDER", "", 1);
  EXPECT_FALSE(placeholder_state(root / "sub/b.jpg", 0));

  EXPECT_EQ(mtime_ms(-1, 0), 0);
  // One second is 1000 ms, and 2,999,999 ns is cut down to 2 ms, not rounded to 3. A time before
  // the epoch, or a nanosecond part of a full second or more, gives 0.
  EXPECT_EQ(mtime_ms(1, 2'999'999), 1002);
  EXPECT_EQ(mtime_ms(1, 1'000'000'000), 0);
}

TEST_F(Roots, ScanSkipsHiddenLockAndLinkedEntries) {
  put(root / ".hidden.png");
  put(root / "~$lock.psd");
  put(root / ".git/objects/x.png");
  // The dot inside the folder name must neither hide the folder nor be taken for the start of an
  // extension, and the extension is reported in lower case.
  put(root / "v1.2/c.PNG");
  put(root / "noext");
  fs::create_directory_symlink(dir, root / "up");  // never followed
  auto all = scan_root(roots, "photos", {}, std::nullopt);
  ASSERT_TRUE(all);
  std::set<std::string> rels;
  for (const auto& e : *all) rels.insert(e.rel);
  // The link in-link is missing although its target lies inside the root: resolve() accepts such a
  // link by name, but the walk lists no links.
  EXPECT_EQ(rels, (std::set<std::string>{"a.png", "sub/b.jpg", "v1.2/c.PNG", "noext"}));
  for (const auto& e : *all) {
    if (e.rel == "v1.2/c.PNG") {
      EXPECT_EQ(e.ext, "png");
    }
    if (e.rel == "noext") {
      EXPECT_EQ(e.ext, "");
    }
  }
  auto png = scan_root(roots, "photos", {"png"}, std::nullopt);
  ASSERT_TRUE(png);
  // The two are a.png and v1.2/c.PNG, so the filter compares with the lowered extension.
  EXPECT_EQ(png->size(), 2u);
  EXPECT_TRUE(scan_root(roots, "photos", {".png"}, std::nullopt)->empty());
  EXPECT_EQ(scan_root(roots, "photos", {}, 1)->size(), 1u);
  // A limit of 0 really means no entries; no limit is expressed by nullopt.
  EXPECT_TRUE(scan_root(roots, "photos", {}, 0)->empty());
  setenv("TOVEL_VAULT_FAKE_PLACEHOLDER", "sub", 1);
  auto jpg = scan_root(roots, "photos", {"jpg"}, std::nullopt);
  ASSERT_TRUE(jpg);
  ASSERT_EQ(jpg->size(), 1u);
  EXPECT_TRUE(jpg->front().placeholder);
  EXPECT_EQ(to_text(scan_root(roots, "refs", {}, std::nullopt).error()), "fs alias 'refs' is not bound");
}

TEST_F(Roots, BlobPool) {
  fs::path pool = dir / "blobs";
  std::string bytes = "blob bytes";
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto a = blob_put(pool, span, "PNG");
  auto b = blob_put(pool, span, "..png");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // "PNG" and "..png" both become "png", so equal bytes give equal ids, and the count below shows
  // that they are stored as one file.
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(a->size(), 64u + 4u);
  EXPECT_EQ(a->substr(64), ".png");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(pool)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(blob_resolve(pool, *a).value(), pool / a->substr(0, 2) / *a);

  // Leading dots are dropped, but something must remain, and a dot or space further in is refused,
  // as is a name of nine letters.
  for (std::string bad : {"", "...", "abcdefghi", "tar.gz", "p g"}) {
    auto r = blob_put(pool, span, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(to_text(r.error()).rfind("denied: invalid blob extension \"", 0), 0u) << to_text(r.error());
  }
  std::string upper = *a;
  // Only the digest is put in upper case; the extension stays valid, so the refusal is due to the
  // digest alone.
  for (std::size_t i = 0; i < 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // This id is well formed but was never stored, so it must give "not found" as an io error, while
  // malformed ids are denied.
  std::string missing = std::string(64, 'a') + ".png";
  struct Case {
    std::string id, want;
  } cases[] = {
      {upper, "denied: invalid blob id \"" + upper + "\""},
      {"ab", "denied: invalid blob id \"ab\""},
      {"a.png", "denied: invalid blob id \"a.png\""},
      {"ab.tar.gz", "denied: invalid blob id \"ab.tar.gz\""},
      {"zz.png", "denied: invalid blob id \"zz.png\""},
      {missing, "io: blob '" + missing + "' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(blob_resolve(pool, c.id).error()), c.want) << c.id;
}
