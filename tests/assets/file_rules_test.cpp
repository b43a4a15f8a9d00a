/*
 * Pins the rules that judge a file by its name alone; nothing is opened. An extension is matched
 * against a fixed list and mapped to a kind, with a channel-role flag as second input. Whole names
 * pass through extension extraction and the hidden-or-lock check before they count as assets.
 */
#include <gtest/gtest.h>

#include <tovel/assets/file_rules.h>

namespace tovel::assets {
namespace {

TEST(FileRules, AllowListFoldsOnlyAsciiCase) {
  for (const char* ext : {"png", "jpg", "jpeg", "exr", "hdr", "tga", "glb", "gltf", "obj", "fbx", "stl", "svg",
                          "psd", "sbs", "sbsar", "spp", "mp4", "mov", "avi", "mkv", "m4v", "webm", "mhpkg"}) {
    EXPECT_TRUE(is_supported_asset_ext(ext)) << ext;
  }
  for (const char* ext : {"PNG", "Png", "JPEG", "WebM", "SbSaR"}) EXPECT_TRUE(is_supported_asset_ext(ext)) << ext;
  // Apart from ASCII case the match is exact: a trailing space or leading dot is refused, so
  // callers must pass the bare extension.
  for (const char* ext : {"tif", "tiff", "jpe", "gif", "blend", "ma", "", "png ", ".png", "gz",
                          "\xEF\xBC\xB0\xEF\xBC\xAE\xEF\xBC\xA7" /* full-width PNG */}) {
    EXPECT_FALSE(is_supported_asset_ext(ext)) << ext;
  }
}

TEST(FileRules, KindByExtensionAndChannelRole) {
  struct Case {
    const char* ext;
    bool role;
    AssetKind kind;
  };
  // The role flag turns png, and the unknown xyz, from image into texture. tga is a texture either
  // way, and obj stays a model even with the flag set.
  const Case cases[] = {
      {"png", false, AssetKind::image},     {"png", true, AssetKind::texture},  {"exr", true, AssetKind::texture},
      {"tga", false, AssetKind::texture},   {"tga", true, AssetKind::texture},  {"obj", true, AssetKind::model},
      {"glb", false, AssetKind::model},     {"psd", true, AssetKind::layered},  {"svg", true, AssetKind::vector},
      {"sbsar", false, AssetKind::substance}, {"webm", true, AssetKind::video}, {"mhpkg", true, AssetKind::metahuman},
      {"xyz", false, AssetKind::image},     {"xyz", true, AssetKind::texture},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_kind_for_ext(c.ext, c.role), c.kind) << c.ext << " role=" << c.role;
  }
  EXPECT_EQ(to_string(AssetKind::metahuman), "metahuman");
}

TEST(FileRules, ExtensionOfFileNames) {
  struct Case {
    const char* name;
    std::optional<std::string_view> ext;
    bool asset;
  };
  // The text after the last dot of the last path component counts, in its stored case. "name." has
  // an empty extension, which differs from the missing one of README or .png.
  const Case cases[] = {
      {"photo.final.png", "png", true},
      {"archive.tar.gz", "gz", false},
      {".png", std::nullopt, false},
      {"README", std::nullopt, false},
      {"name.", "", false},
      {"dir.d/README", std::nullopt, false},
      {"shots/Hero.PNG", "PNG", true},
      {"bad.\xff\xfe", std::nullopt, false},
      {".hidden.png", "png", false},  // hidden files are never assets
      {"~$lock.psd", "psd", false},   // office lock files neither
      {"dir/.cache.jpg", "jpg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
    EXPECT_EQ(is_asset_file_name(c.name), c.asset) << c.name;
  }
  EXPECT_TRUE(is_hidden_or_lock_name(".artistvault"));
  EXPECT_TRUE(is_hidden_or_lock_name("~$x"));
  EXPECT_FALSE(is_hidden_or_lock_name("~x.png"));
}

TEST(FileRules, ContentId) {
  const std::string hash(64, 'a');
  EXPECT_EQ(content_id(hash), "blake3:" + hash);
  // The prefix takes 7 characters and the digest 64.
  EXPECT_EQ(content_id(hash).size(), 71u);
}

}  // namespace
}  // namespace tovel::assets
