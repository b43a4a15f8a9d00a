#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fixtures.h>
#include <tovel/assets/hash.h>
#include <tovel/assets/sniff.h>

#include "temp_dir.h"

namespace tovel::assets {
namespace {

using testing::TempDir;

std::string b3sum(const std::filesystem::path& file) {
  std::string cmd = std::string(TOVEL_B3SUM) + " --no-names '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Hash, MatchesB3sumAcrossSizes) {
  TempDir dir;
  // Sizes around BLAKE3's 1024-byte chunks and the reader's 1 MiB buffer.
  // Sizes around BLAKE3's 1024-byte chunks, the reader's 1 MiB buffer, and
  // the 16 MiB from which large files are hashed on several threads in 1 MiB
  // subtrees (odd subtree counts, a last subtree of one chunk or one byte).
  constexpr std::uint64_t M = 1 << 20;
  const std::uint64_t sizes[] = {0,          1,          1023,           1024,           1025,
                                 64 * 1024 - 1, 64 * 1024, 64 * 1024 + 7, M,       M + 1,          16 * M - 1,     16 * M,
                                 16 * M + 1, 17 * M,     17 * M + 1024,  19 * M + 1023,  64 * M};
  for (std::uint64_t size : sizes) {
    auto file = dir / ("f" + std::to_string(size));
    fixtures::write_random(file, size, size + 1);
    auto h = hash_file_hex(file);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(*h, b3sum(file)) << size << " bytes";
    EXPECT_EQ(h->size(), 64u);
    // With the status given and a buffer to keep a small file in, as the
    // scan hashes: the same digest, and the bytes held exactly when the
    // file is smaller than the buffer.
    std::vector<std::uint8_t> held(kHeldFileBytes);
    std::optional<std::size_t> held_len;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    auto with_status = hash_fd_hex(fd, st, held, &held_len);
    ::close(fd);
    ASSERT_TRUE(with_status) << with_status.error();
    EXPECT_EQ(*with_status, *h) << size << " bytes";
    EXPECT_EQ(held_len.has_value(), size < kHeldFileBytes) << size << " bytes";
    if (held_len) {
      ASSERT_EQ(*held_len, size);
      EXPECT_EQ(hash_bytes_hex(std::span(held.data(), *held_len)), *h) << size << " bytes";
    }
  }
  EXPECT_EQ(*hash_file_hex(dir / "f0"), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Hash, SparseGigabyteFile) {
  TempDir dir;
  auto file = dir / "sparse";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "tail", 4, (1ll << 30) - 4), 4);
  ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
  ::close(fd);
  auto h = hash_file_hex(file);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, b3sum(file));
}

// Files are hashed from a mapping; one that another writer truncates
// meanwhile raises SIGBUS on the pages past its new end. That costs a
// re-read, never the process: every answer is a digest, and the file hashed
// once it stands still is hashed right. The writer cuts the file to 1 MiB
// and extends it again (zeros past the first MiB, as it was made), so the
// mapping keeps losing pages under the readers, on one thread and on several.
TEST(Hash, AFileTruncatedWhileHashedIsReRead) {
  TempDir dir;
  constexpr std::uint64_t M = 1 << 20;
  for (std::uint64_t size : {4 * M, 32 * M}) {
    auto file = dir / ("moving" + std::to_string(size));
    fixtures::write_random(file, M, 7);
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop) {
        (void)!::ftruncate(fd, off_t(M));
        (void)!::ftruncate(fd, off_t(size));
      }
    });
    for (int i = 0; i < 200; ++i) {
      auto h = hash_file_hex(file);
      ASSERT_TRUE(h) << h.error();
      ASSERT_EQ(h->size(), 64u);
    }
    stop = true;
    writer.join();
    ::close(fd);
    EXPECT_EQ(*hash_file_hex(file), b3sum(file)) << size;
  }
}

TEST(Hash, SameBytesSameIdWhateverTheName) {
  TempDir dir;
  fixtures::write_bytes(dir / "a.png", std::string_view("same"));
  fixtures::write_bytes(dir / "b.tga", std::string_view("same"));
  EXPECT_EQ(*hash_file_hex(dir / "a.png"), *hash_file_hex(dir / "b.tga"));
  const std::uint8_t bytes[] = {'s', 'a', 'm', 'e'};
  EXPECT_EQ(hash_bytes_hex(bytes), *hash_file_hex(dir / "a.png"));
}

TEST(Hash, OpenAndReadErrorsAreTheSystemsText) {
  TempDir dir;
  auto missing = hash_file_hex(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto folder = hash_file_hex(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
}

// A writer that feeds a FIFO slowly while it interrupts the reading thread
// with a signal whose handler does not restart system calls: every blocked
// read returns EINTR, which must be retried, not reported.
template <typename Read>
void read_under_signals(const std::filesystem::path& fifo, const std::vector<std::uint8_t>& data, Read read) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    std::size_t half = data.size() / 2;
    for (int i = 0; i < 20; ++i) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)!::write(fd, data.data(), half);
    for (int i = 0; i < 20; ++i) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)!::write(fd, data.data() + half, data.size() - half);
    ::close(fd);
    done = true;
  });
  read();
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(done);
}

TEST(Hash, InterruptedReadsAreRetried) {
  TempDir dir;
  std::vector<std::uint8_t> data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::expected<std::string, std::string> h;
  read_under_signals(dir / "fifo", data, [&] { h = hash_file_hex(dir / "fifo"); });
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, hash_bytes_hex(data));
}

TEST(Hash, InterruptedHeaderReadIsRetried) {
  TempDir dir;
  std::vector<std::uint8_t> png(40, 0);
  const std::uint8_t head[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                               0,    0,   1,   0,   0,  0,  0,  2, 8, 6};
  std::copy(std::begin(head), std::end(head), png.begin());
  std::expected<std::optional<SniffInfo>, std::string> info;
  read_under_signals(dir / "fifo", png, [&] { info = sniff(dir / "fifo", "png"); });
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->width, 256u);
  EXPECT_EQ((*info)->height, 2u);
}

}  // namespace
}  // namespace tovel::assets
