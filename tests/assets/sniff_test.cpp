/*
 * Checks how image dimensions, channels, bit depth and the HDR flag are read from file headers,
 * and which errors come back otherwise. Fixtures are real small files or headers built byte by
 * byte here. Most go through a helper that sniffs the path, then the same bytes from memory, and
 * requires equal answers. Three outcomes are kept apart throughout: filled-in info, success with
 * nothing to tell, as for models, and an error text.
 */
#include <gtest/gtest.h>

#include <fixtures.h>
#include <fstream>
#include <iterator>
#include <tovel/assets/sniff.h>

#include "temp_dir.h"

namespace tovel::assets {
namespace {

using testing::TempDir;

// An empty channels or depth is itself an expectation: the format's answer must leave that field
// unset, not put zero there.
struct Expect {
  std::uint32_t w, h;
  std::optional<std::uint8_t> channels, depth;
  bool hdr;
};

void expect_info(const std::expected<std::optional<SniffInfo>, std::string>& got, const Expect& e,
                 const std::string& what) {
  // Two layers are opened in turn, first the error and then the optional, because a model
  // extension succeeds with no info. Only after both checks may the double dereference run.
  ASSERT_TRUE(got) << what << ": " << got.error();
  ASSERT_TRUE(got->has_value()) << what;
  const SniffInfo& i = **got;
  EXPECT_EQ(i.width, e.w) << what;
  EXPECT_EQ(i.height, e.h) << what;
  EXPECT_EQ(i.channels, e.channels) << what;
  EXPECT_EQ(i.bitDepth, e.depth) << what;
  EXPECT_EQ(i.hdr, e.hdr) << what;
}

// A PNG signature and IHDR with the given fields; the rest is not read.
std::vector<std::uint8_t> png_header(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
  // The fixed start is the 8-byte signature, the chunk length 13 in big-endian order and the chunk
  // name IHDR, 16 bytes in total.
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h}) {
    // PNG stores numbers with the high byte first, so a width of 3 becomes 0, 0, 0, 3.
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
  }
  // Depth and colour type are followed by three more IHDR fields and a 4-byte checksum, left zero.
  // That brings the header to 16 + 8 + 9 = 33 bytes, the least the PNG reader accepts.
  b.insert(b.end(), {depth, colour, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

std::vector<std::uint8_t> tga_header(std::uint16_t w, std::uint16_t h, std::uint8_t bpp) {
  std::vector<std::uint8_t> b(18, 0);
  // Image type 2 is uncompressed true colour. It stays fixed while the pixel depth varies, so the
  // tests change one field at a time.
  b[2] = 2;
  // TGA stores sizes with the low byte first, the reverse of PNG: a width of 258 would be 2, 1.
  b[12] = std::uint8_t(w), b[13] = std::uint8_t(w >> 8), b[14] = std::uint8_t(h), b[15] = std::uint8_t(h >> 8);
  b[16] = bpp;
  return b;
}

// sniff of the file; a file that can be read is also sniffed from its
// bytes, as the scan does with a file the hash read whole, and where that
// answers it must answer the same.
std::expected<std::optional<SniffInfo>, std::string> sniff_both(const std::filesystem::path& file,
                                                                std::string_view ext) {
  auto got = sniff(file, ext);
  std::ifstream in(file, std::ios::binary);
  // The missing-file cases end here, with the system's open error already in the result.
  if (!in) return got;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto held = sniff_held(bytes, ext);
  // The in-memory reader may decline with an empty outer optional; then there is nothing to
  // compare.
  if (!held) return got;
  EXPECT_EQ(held->has_value(), got.has_value()) << file;
  if (held->has_value() && got.has_value()) {
    // Here both succeeded, so they must also agree on whether there is any info before its fields
    // are compared.
    EXPECT_EQ(held->value().has_value(), got->has_value()) << file;
    if (held->value() && *got) {
      EXPECT_EQ((*held)->value().width, (*got)->width) << file;
      EXPECT_EQ((*held)->value().height, (*got)->height) << file;
      EXPECT_EQ((*held)->value().channels, (*got)->channels) << file;
      EXPECT_EQ((*held)->value().bitDepth, (*got)->bitDepth) << file;
      EXPECT_EQ((*held)->value().hdr, (*got)->hdr) << file;
    }
  } else if (!held->has_value() && !got.has_value()) {
    EXPECT_EQ(held->error(), got.error()) << file;
  }
  return got;
}

TEST(Sniff, RealFilesOfEveryFormat) {
  TempDir dir;
  fixtures::write_png(dir / "a.png", 64, 32, 4);
  fixtures::write_png(dir / "grey.png", 5, 7, 1);
  fixtures::write_jpeg(dir / "a.jpg", 40, 30);
  fixtures::write_tga(dir / "a.tga", 9, 4, 3);
  fixtures::write_hdr(dir / "a.hdr", 12, 6, 1.0f);
  fixtures::write_exr(dir / "a.exr", 20, 10, 1.0f);
  fixtures::write_bytes(dir / "a.psd", fixtures::psd_bytes(8, 6, 3, 16));
  // The inner rect has a width of its own, so a reader that took the first width it met anywhere
  // but on the root would answer 9.
  fixtures::write_bytes(dir / "a.svg", std::string_view(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="100.2" height="50"><rect width="9" height="9"/></svg>)"));
  fixtures::write_bytes(dir / "vb.svg", std::string_view(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30.5 20"><rect width="9" height="9"/></svg>)"));

  expect_info(sniff_both(dir / "a.png", "png"), {64, 32, 4, 8, false}, "png");
  expect_info(sniff_both(dir / "a.png", "PNG"), {64, 32, 4, 8, false}, "PNG");
  expect_info(sniff_both(dir / "grey.png", "png"), {5, 7, 1, 8, false}, "grey png");
  expect_info(sniff_both(dir / "a.jpg", "Jpg"), {40, 30, std::nullopt, 8, false}, "jpg");
  expect_info(sniff_both(dir / "a.jpg", "jpeg"), {40, 30, std::nullopt, 8, false}, "jpeg");
  expect_info(sniff_both(dir / "a.tga", "tga"), {9, 4, 3, 8, false}, "tga");
  expect_info(sniff_both(dir / "a.hdr", "hdr"), {12, 6, 3, std::nullopt, true}, "hdr");
  // EXR and HDR leave opposite gaps: EXR gives a depth of 16 but no channel count, HDR gives 3
  // channels but no depth. Both set the HDR flag.
  expect_info(sniff_both(dir / "a.exr", "exr"), {20, 10, std::nullopt, 16, true}, "exr");
  // The fixture has 3 channels, yet 4 is expected: a PSD is reported as 4 whatever its header
  // says.
  expect_info(sniff_both(dir / "a.psd", "psd"), {8, 6, 4, 16, false}, "psd depth 16, 3 channels");
  // Fractional SVG sizes round up, so 100.2 becomes 101, and 30.5 from the viewBox below becomes
  // 31. Rounding to the nearest would give 100 for the first.
  expect_info(sniff_both(dir / "a.svg", "svg"), {101, 50, 4, 8, false}, "svg 100.2 x 50");
  expect_info(sniff_both(dir / "vb.svg", "svg"), {31, 20, 4, 8, false}, "svg viewBox only");
}

TEST(Sniff, HeaderFieldsAsStored) {
  TempDir dir;
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* ext;
    Expect e;
  };
  // Channels are derived from the stored code: PNG colour type 3 gives 1 and type 4 gives 2, while
  // an unknown type leaves them unset without refusing the file. TGA goes by bits per pixel, so 15
  // gives 2, 32 gives 4 and 8 gives 1, with the depth at 8 each time.
  const Case cases[] = {
      {png_header(3, 2, 4, 3), "png", {3, 2, 1, 4, false}},             // palette
      {png_header(3, 2, 8, 5), "png", {3, 2, std::nullopt, 8, false}},  // unknown colour type
      {png_header(7, 9, 16, 4), "png", {7, 9, 2, 16, false}},
      {tga_header(4, 3, 15), "tga", {4, 3, 2, 8, false}},
      {tga_header(4, 3, 32), "tga", {4, 3, 4, 8, false}},
      {tga_header(4, 3, 8), "tga", {4, 3, 1, 8, false}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto file = dir / ("f" + std::to_string(i) + "." + cases[i].ext);
    fixtures::write_bytes(file, cases[i].bytes);
    expect_info(sniff_both(file, cases[i].ext), cases[i].e, file.filename().string());
  }
  // Photoshop: the channel count in the header is not read; depth is capped.
  auto psd = fixtures::psd_bytes(2, 2, 3, 8);
  // Byte 23 is the low byte of the big-endian depth field, so the header now says 64; the answer
  // must be capped at 32.
  psd[23] = 64;
  fixtures::write_bytes(dir / "deep.psd", psd);
  expect_info(sniff_both(dir / "deep.psd", "psd"), {2, 2, 4, 32, false}, "psd depth 64");
}

TEST(Sniff, Refusals) {
  TempDir dir;
  // 20 bytes are short of the 33 needed, and the length error must come first, although the
  // signature is wrong as well.
  fixtures::write_bytes(dir / "short.png", std::vector<std::uint8_t>(20, 0x89));
  fixtures::write_bytes(dir / "empty.tga", std::string_view());
  fixtures::write_bytes(dir / "zero.tga", tga_header(0, 3, 24));
  fixtures::write_bytes(dir / "bpp12.tga", tga_header(3, 3, 12));
  auto bad_sig = png_header(1, 1, 8, 6);
  bad_sig[1] = 'Q';
  fixtures::write_bytes(dir / "sig.png", bad_sig);
  auto no_ihdr = png_header(1, 1, 8, 6);
  // Byte 12 starts the chunk name, so the signature stays intact and just the IHDR check can fail.
  no_ihdr[12] = 'X';
  fixtures::write_bytes(dir / "ihdr.png", no_ihdr);
  auto psb = fixtures::psd_bytes(2, 2, 3);
  // Byte 5 is the low byte of the version field; 2 marks the large-document variant.
  psb[5] = 2;
  fixtures::write_bytes(dir / "big.psd", psb);
  // 30 bytes exceed the 26-byte PSD header, so the length check passes and the signature check is
  // reached.
  fixtures::write_bytes(dir / "sig.psd", std::string(30, 'x'));
  fixtures::write_png(dir / "png.jpg", 4, 4, 3);
  fixtures::write_bytes(dir / "broken.svg", std::string_view("<svg"));
  fixtures::write_bytes(dir / "junk.exr", std::string(100, 'j'));
  fixtures::write_bytes(dir / "junk.hdr", std::string(100, 'j'));

  struct Case {
    // For messages that end in a decoder's own words just the prefix is fixed, and the test asks
    // that some detail follows it.
    std::string file, ext, message;
    bool prefix_only;
  };
  // The extension argument decides, not the file's name: empty.tga read as psd reports the 26-byte
  // PSD minimum. The x files are never created, so their unsupported-extension errors show that
  // this check comes before opening.
  const Case cases[] = {
      {"short.png", "png", "sniff: file shorter than 33-byte header", false},
      {"empty.tga", "tga", "sniff: file shorter than 18-byte header", false},
      {"empty.tga", "psd", "sniff: file shorter than 26-byte header", false},
      {"zero.tga", "tga", "sniff: not a plausible TGA header", false},
      {"bpp12.tga", "tga", "sniff: not a plausible TGA header", false},
      {"sig.png", "png", "sniff: not a PNG (bad signature/IHDR)", false},
      {"ihdr.png", "png", "sniff: not a PNG (bad signature/IHDR)", false},
      {"big.psd", "psd", "sniff: PSD version 2 unsupported (PSB is not indexed in v1)", false},
      {"sig.psd", "psd", "sniff: not a PSD (bad signature)", false},
      {"png.jpg", "jpg", "sniff dimensions: ", true},  // never guessed from content
      {"junk.exr", "exr", "sniff dimensions: ", true},
      {"junk.hdr", "hdr", "sniff dimensions: ", true},
      {"broken.svg", "svg", "sniff svg: ", true},
      {"missing.png", "png", "sniff open: No such file or directory", false},
      {"missing.jpg", "jpg", "sniff open: No such file or directory", false},
      {"missing.svg", "svg", "sniff open: No such file or directory", false},
      {"x.sbsar", "sbsar", "sniff: unsupported extension 'sbsar'", false},
      {"x.mp4", "MP4", "sniff: unsupported extension 'mp4'", false},
      {"x", "", "sniff: unsupported extension ''", false},
      {"x", "\xC3\x89XR", "sniff: unsupported extension '\xC3\x89xr'", false},  // only ASCII is folded
  };
  for (const auto& c : cases) {
    auto got = sniff_both(dir / c.file, c.ext);
    ASSERT_FALSE(got) << c.file << " answered";
    if (c.prefix_only) {
      EXPECT_TRUE(got.error().starts_with(c.message)) << c.file << ": " << got.error();
      EXPECT_GT(got.error().size(), c.message.size()) << c.file;
    } else {
      EXPECT_EQ(got.error(), c.message) << c.file;
    }
  }
}

TEST(Sniff, ModelsAnswerNothingWithoutOpening) {
  for (const char* ext : {"glb", "gltf", "OBJ", "fbx", "stl"}) {
    auto got = sniff("/nonexistent/model", ext);
    // Success with an empty optional tells callers that a model has no image header to read; an
    // error here would mark a good file as broken.
    ASSERT_TRUE(got) << ext << ": " << got.error();
    EXPECT_FALSE(got->has_value()) << ext;
  }
}

TEST(Sniff, JsonShape) {
  // Values fill the fields in order: width, height, channels, bit depth, HDR. The unset channel
  // count must appear as null and not be dropped from the object.
  SniffInfo info{12, 6, std::nullopt, 16, true};
  EXPECT_EQ(to_json(info).dump(), R"({"width":12,"height":6,"channels":null,"bitDepth":16,"hdr":true})");
  // A missing info as a whole becomes a bare null, not an object full of nulls.
  EXPECT_EQ(to_json(std::optional<SniffInfo>{}).dump(), "null");
}

}  // namespace
}  // namespace tovel::assets
