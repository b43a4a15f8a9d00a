/*
 * Exercises a content-addressed file store: bytes are hashed, written to a temporary file and
 * renamed to a path built from the digest. The tests follow that path from the whole write down to
 * its steps, the rename, the temporary name and the folder checks. They hold it to one promise: an
 * entry that exists is never replaced, even when threads and processes write it at once. Failures
 * must carry the label of the calling operation.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fixtures.h>
#include <tovel/assets/hash.h>
#include <tovel/assets/pool.h>

#include "temp_dir.h"

namespace tovel::assets {
namespace {

using testing::TempDir;

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a fixed list.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Pool, WriteBytesIsContentAddressedAndWriteOnce) {
  TempDir dir;
  const auto pool = dir / "deep" / "pool";
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  auto digest = pool_write_bytes(pool, bytes, "bin");
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, hash_bytes_hex(bytes));
  // The first two hex digits of the digest name the shard folder; the file inside carries the full
  // digest plus the extension.
  const auto entry = pool / digest->substr(0, 2) / (*digest + ".bin");
  EXPECT_EQ(read_all(entry), std::string("\1\2\3\4\5"));
  struct stat first {};
  ASSERT_EQ(::stat(entry.c_str(), &first), 0);

  auto again = pool_write_bytes(pool, bytes, "bin");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *digest);
  struct stat second {};
  ASSERT_EQ(::stat(entry.c_str(), &second), 0);
  // The same inode shows that the second write left the first file in place; a rename over it
  // would have brought in a new one.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(names_in(entry.parent_path()), std::vector<std::string>{*digest + ".bin"});
}

TEST(Pool, RenameNeverReplacesAnEntry) {
  TempDir dir;
  fixtures::write_bytes(dir / "target", std::string_view("first"));
  fixtures::write_bytes(dir / "tmp", std::string_view("second"));
  // Losing to an existing target counts as success, since equal names stand for equal content in
  // the pool. The temporary must be gone afterwards, or lost races would pile up files.
  ASSERT_TRUE(pool_rename(dir / "tmp", dir / "target", "pool_write_stream"));
  EXPECT_EQ(read_all(dir / "target"), "first");
  EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));

  fixtures::write_bytes(dir / "tmp2", std::string_view("new"));
  ASSERT_TRUE(pool_rename(dir / "tmp2", dir / "fresh", "pool_write_stream"));
  EXPECT_EQ(read_all(dir / "fresh"), "new");

  // With no source file there is nothing to publish, so this is a real error, prefixed with the
  // label passed as third argument.
  auto gone = pool_rename(dir / "no-such-tmp", dir / "other", "pool_write_stream");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "pool_write_stream: pool rename: No such file or directory");
}

TEST(Pool, Failures) {
  TempDir dir;
  fixtures::write_bytes(dir / "file", std::string_view("x"));
  const std::vector<std::uint8_t> bytes = {9};
  // A regular file stands where a parent folder is needed, so creating the pool below it fails.
  auto mkdir = pool_write_bytes(dir / "file" / "pool", bytes, "bin");
  ASSERT_FALSE(mkdir);
  EXPECT_TRUE(mkdir.error().starts_with("pool_write_bytes: mkdir: ")) << mkdir.error();
  // This lower-level call expects the pool folder to exist and reports its absence, whereas
  // pool_write_bytes creates the whole path, as "deep/pool" shows above.
  auto tmp = pool_write_atomic(dir / "missing-pool" / "ab", "e.bin", bytes, "make_thumb");
  ASSERT_FALSE(tmp);
  EXPECT_EQ(tmp.error(), "make_thumb: pool folder: No such file or directory");
}

TEST(Pool, TemporaryNamesAreUniquePerWriter) {
  TempDir dir;
  // Both come from one process for one entry, so the process id cannot tell them apart and the
  // part after it must. The leading dot makes the names hidden ones.
  auto a = pool_temp_file(dir.path(), "e.png", "t");
  auto b = pool_temp_file(dir.path(), "e.png", "t");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_TRUE(a->path.filename().string().starts_with(".e.png.tmp-" + std::to_string(::getpid()) + "-"));
}

// A pool or shard folder swapped for a link is refused, and nothing lands
// where the link points.
TEST(Pool, LinkedFoldersAreRefused) {
  TempDir dir;
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(dir / "pool");
  std::filesystem::create_directory_symlink(elsewhere, dir / "pool" / "ab");
  std::filesystem::create_directory_symlink(elsewhere, dir / "linked-pool");
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  // The two cases put the link at different levels: the shard itself, and the pool above a shard
  // that does not exist yet. Checking the last component alone would miss the second.
  for (const auto& shard : {dir / "pool" / "ab", dir / "linked-pool" / "cd"}) {
    auto w = pool_write_atomic(shard, "e.bin", bytes, "make_thumb");
    ASSERT_FALSE(w) << shard;
    EXPECT_NE(w.error().find("is not a real folder of this user"), std::string::npos) << w.error();
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// Threads of this process and forked processes write the same entry at
// once: all succeed and exactly one complete file remains, no temporaries.
TEST(Pool, RacingThreadsAndProcessesLeaveOneFile) {
  TempDir dir;
  const auto pool = dir / "pool";
  std::vector<std::uint8_t> bytes(1 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::string digest = hash_bytes_hex(bytes);

  // Children are forked before any thread starts, because fork copies just the calling thread and
  // a lock held by another would stay locked in the child.
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status and leaves by _exit, which skips destructors and
    // the rest of the test run; those belong to the parent.
    if (pid == 0) {
      auto r = pool_write_bytes(pool, bytes, "bin");
      ::_exit(r && *r == digest ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto r = pool_write_bytes(pool, bytes, "bin");
      if (r && *r == digest) ++ok;
    });
  }
  // Both the threads and the children must be finished before the folder is listed, otherwise a
  // temporary still in use could show up.
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ok, 8);
  const auto shard = pool / digest.substr(0, 2);
  EXPECT_EQ(names_in(shard), std::vector<std::string>{digest + ".bin"});
  // Hashing the surviving file again proves it complete, which its name alone would not.
  EXPECT_EQ(*hash_file_hex(shard / (digest + ".bin")), digest);
}

}  // namespace
}  // namespace tovel::assets
