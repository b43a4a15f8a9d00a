// The program's own icon, compiled in: the default window icon is 32 × 32
// pixels of RGBA with see-through corners, and the tray's icon file is
// written whole into a folder only the user may read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "icons.h"
#include "temp_dir.h"
#include "tovel/desktop/app_icon.h"

using namespace tovel::desktop;
using tovel::testing::TempDir;

namespace {
std::string bytes(const char* key) {
  auto data = tovel_icons().get(key);
  return data ? std::string(data->begin(), data->end()) : std::string();
}
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
}  // namespace

TEST(AppIcon, TheCompiledInIconsDecodeAtTheirSizes) {
  auto small = decode_icon(bytes("/32x32.png"));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->width, 32);
  EXPECT_EQ(small->height, 32);
  ASSERT_EQ(small->rgba.size(), 4096u);
  // A rounded square: the corner is clear, the middle is not.
  EXPECT_EQ(small->rgba[3], 0);
  EXPECT_EQ(small->rgba[(16 * 32 + 16) * 4 + 3], 255);
  auto large = decode_icon(bytes("/128x128.png"));
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->width, 128);
  EXPECT_FALSE(decode_icon("not a picture"));
}

TEST(AppIcon, TheTrayIconFileIsWrittenWholeIntoAPrivateFolder) {
  TempDir tmp("tovel-icon-");
  auto dir = tmp / "run/tovel";
  auto first = write_icon_file(bytes("/128x128.png"), dir, "tovel-tray");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir / "tovel-tray.png");
  EXPECT_EQ(read_all(*first), bytes("/128x128.png"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A later start replaces it; no part file stays behind.
  ASSERT_TRUE(write_icon_file(bytes("/32x32.png"), dir, "tovel-tray"));
  EXPECT_EQ(read_all(dir / "tovel-tray.png"), bytes("/32x32.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tovel-tray.png.part"));
}
