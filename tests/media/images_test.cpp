// The image header readers on byte fixtures.
#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "tovel/media/image_probes.h"

using namespace tovel::media;
using namespace tovel::media::fixtures;

// Without an embedded profile the colour space follows the component count: 4 gives CMYK, while 1
// and 3 both give sRGB. The first fixture puts another segment ahead of the frame header, so the
// reader must step over it by its length field.
TEST(MediaJpeg, SizeDepthAndChannels) {
  auto p = probe_jpeg(jpeg({jpeg_segment(0xE0, bytes("JFIF")), jpeg_sof(640, 480, 3)}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->format, "JPEG");
  EXPECT_EQ(p->width, 640u);
  EXPECT_EQ(p->height, 480u);
  EXPECT_EQ(p->bit_depth, 8u);
  EXPECT_EQ(p->channels, 3u);
  EXPECT_EQ(p->alpha, false);
  EXPECT_EQ(p->color_space, "sRGB");
  EXPECT_FALSE(p->audio.has_value());
  EXPECT_EQ(probe_jpeg(jpeg({jpeg_sof(10, 10, 4)}))->color_space, "CMYK");
  EXPECT_EQ(probe_jpeg(jpeg({jpeg_sof(10, 10, 1)}))->color_space, "sRGB");
}

TEST(MediaJpeg, ProfileChunksJoinInSequenceOrder) {
  Buf profile = icc_desc("Display P3");
  // The profile is 170 bytes, so the cut at 100 falls inside its 128 header bytes. Joined the
  // wrong way round, offset 128, where the tag count belongs, lands among the zeros of the first
  // part and no description is found.
  Buf first(profile.begin(), profile.begin() + 100), second(profile.begin() + 100, profile.end());
  // Stored 2 then 1, before the frame header.
  auto p = probe_jpeg(jpeg({jpeg_icc_chunk(2, 2, second), jpeg_icc_chunk(1, 2, first), jpeg_sof(8, 8, 3)}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->color_space, "Display P3");
  // In the wrong order the profile does not read; a CMYK frame then falls back.
  EXPECT_EQ(probe_jpeg(jpeg({jpeg_icc_chunk(1, 2, second), jpeg_icc_chunk(2, 2, first), jpeg_sof(8, 8, 4)}))->color_space,
            "CMYK");
}

TEST(MediaJpeg, MalformedGivesNothing) {
  // The length field counts its own two bytes, so 2 is the least it can hold. The buffer has 8
  // bytes, which keeps this case apart from the short one below.
  EXPECT_FALSE(probe_jpeg(Buf{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0}));  // length field of 1
  EXPECT_FALSE(probe_jpeg(Buf{0xFF, 0xD8, 0xFF}));                          // shorter than 6 bytes
  EXPECT_FALSE(probe_jpeg(jpeg({jpeg_segment(0xE0, bytes("JFIF"))})));     // no frame header
  EXPECT_FALSE(probe_jpeg(jpeg({jpeg_segment(0xC0, {})})));                  // empty frame header
  // A frame header cut by the end of the head keeps what it holds.
  Buf cut = cat({Buf{0xFF, 0xD8}, jpeg_sof(300, 200, 3)});
  // Keeps the start marker (2), the segment's marker and length (4), then precision and height
  // (3). The two zeros pushed next fill the width, so the data stop just before the component
  // count and only the channels are missing.
  cut.resize(2 + 4 + 3);
  cut.push_back(0);
  cut.push_back(0);
  auto p = probe_jpeg(cut);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->channels);
  // Fill bytes and restart markers are stepped over.
  p = probe_jpeg(cat({Buf{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD0}, jpeg_sof(5, 6, 3), Buf{0xFF, 0xD9}}));
  EXPECT_EQ(p->width, 5u);
}

TEST(MediaPng, ColourTypesAndTransparency) {
  // Type 3 is a palette: it reports the colours it expands to, 3 channels of 8 bits, not its 4-bit
  // indexes. The unknown type 7 still gives a result, with 0 channels.
  struct Case {
    std::uint8_t depth, type;
    std::uint32_t channels;
    bool alpha;
    std::uint32_t bit_depth;
  } cases[] = {{8, 0, 1, false, 8}, {16, 2, 3, false, 16}, {4, 3, 3, false, 8}, {8, 4, 2, true, 8},
               {16, 6, 4, true, 16}, {8, 7, 0, false, 8}};
  for (const auto& c : cases) {
    auto p = probe_png(png(10, 20, c.depth, c.type, {}));
    ASSERT_TRUE(p);
    // The cast makes a failure print the type as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(p->channels, c.channels) << int(c.type);
    EXPECT_EQ(p->alpha, c.alpha) << int(c.type);
    EXPECT_EQ(p->bit_depth, c.bit_depth) << int(c.type);
    EXPECT_EQ(p->color_space, "sRGB");
  }
  // Transparency on a palette image adds the fourth channel, and the 2-bit indexes are again
  // reported as 8 bits.
  auto p = probe_png(png(10, 20, 2, 3, {png_chunk("tRNS", Buf{0})}));
  EXPECT_EQ(p->channels, 4u);
  EXPECT_EQ(p->alpha, true);
  EXPECT_EQ(p->bit_depth, 8u);
  EXPECT_EQ(p->width, 10u);
  EXPECT_EQ(p->height, 20u);
}

TEST(MediaPng, ColourChunks) {
  auto colour = [](std::initializer_list<Buf> chunks) { return probe_png(png(1, 1, 8, 2, chunks))->color_space; };
  // An sRGB chunk beats gAMA whichever comes first, so both orders are tried. With gAMA alone, the
  // value is the gamma times 100000: 45455 is 1/2.2 and reads as sRGB, 100000 is 1.0 and reads as
  // Linear.
  EXPECT_EQ(colour({png_chunk("gAMA", be32(100000)), png_chunk("sRGB", Buf{0})}), "sRGB");
  EXPECT_EQ(colour({png_chunk("sRGB", Buf{0}), png_chunk("gAMA", be32(100000))}), "sRGB");
  EXPECT_EQ(colour({png_chunk("gAMA", be32(45455))}), "sRGB");
  EXPECT_EQ(colour({png_chunk("gAMA", be32(100000))}), "Linear");
  // The first two cICP bytes are the primaries and the transfer curve, and they choose the name.
  // The last case shows that cICP also overrides an sRGB chunk stored before it.
  EXPECT_EQ(colour({png_chunk("cICP", Buf{9, 16, 0, 1})}), "Rec.2020 PQ");
  EXPECT_EQ(colour({png_chunk("cICP", Buf{1, 13, 0, 1})}), "sRGB");
  EXPECT_EQ(colour({png_chunk("sRGB", Buf{0}), png_chunk("cICP", Buf{12, 16, 0, 1})}), "Display P3 PQ");
  // Chunks after the image data are not read.
  Buf late = png(1, 1, 8, 2, {});
  Buf gamma = png_chunk("gAMA", be32(100000));
  // IEND takes 12 bytes (length, type, no data, checksum), so this places gAMA between IDAT and
  // IEND. If the reader went on past IDAT, the result would be Linear.
  late.insert(late.end() - 12, gamma.begin(), gamma.end());
  EXPECT_EQ(probe_png(late)->color_space, "sRGB");
}

TEST(MediaPng, EmbeddedProfile) {
  Buf profile = icc_mluc(u"Adobe RGB (1998)");
  // Of the two zero bytes, the first ends the profile name and the second is the compression
  // method; the zlib stream follows.
  auto p = probe_png(png(1, 1, 8, 2, {png_chunk("iCCP", cat({bytes("prof"), Buf{0, 0}, zlib_compress(profile)}))}));
  EXPECT_EQ(p->color_space, "Adobe RGB (1998)");
  // A damaged stream yields what inflated before the damage: here too little.
  Buf damaged = zlib_compress(profile);
  damaged.resize(damaged.size() / 2);
  p = probe_png(png(1, 1, 8, 2, {png_chunk("iCCP", cat({bytes("prof"), Buf{0, 0}, damaged}))}));
  EXPECT_EQ(p->color_space, "sRGB");
  // A profile name without its zero byte ends the probe.
  EXPECT_FALSE(probe_png(png(1, 1, 8, 2, {png_chunk("iCCP", bytes("name"))})));
  // Here the name is ended, but the chunk stops before the compression method byte.
  EXPECT_FALSE(probe_png(png(1, 1, 8, 2, {png_chunk("iCCP", Buf{'n', 0})})));
  // A profile after sRGB is not looked at.
  EXPECT_EQ(probe_png(png(1, 1, 8, 2, {png_chunk("sRGB", Buf{0}), png_chunk("iCCP", bytes("x"))}))->color_space, "sRGB");
}

TEST(MediaPng, TruncatedHeads) {
  EXPECT_FALSE(probe_png(bytes("\x89PNG\r\n\x1a\n")));
  Buf p = png(7, 9, 8, 6, {});
  // 26 bytes are the signature (8), the chunk length and type (8), width and height (8), bit depth
  // and colour type. The rest of IHDR and its checksum are absent, yet the size is still reported.
  Buf short_head(p.begin(), p.begin() + 26);
  auto r = probe_png(short_head);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, 7u);
  // A chunk length far past the head ends the walk.
  Buf huge = png(1, 1, 8, 2, {cat({be32(0xFFFFFFF0), bytes("tEXt")})});
  EXPECT_TRUE(probe_png(huge));
}

TEST(MediaIcc, Descriptions) {
  EXPECT_EQ(icc_description(icc_desc("sRGB IEC61966-2.1")), "sRGB IEC61966-2.1");
  EXPECT_EQ(icc_description(icc_mluc(u"Display P3")), "Display P3");
  EXPECT_EQ(icc_description(icc_mluc(u"\xD800x")), "\xEF\xBF\xBDx");  // a lone surrogate is replaced
  // One byte short of the 128-byte header plus the 4-byte tag count.
  EXPECT_FALSE(icc_description(zeros(131)));
  Buf bad_offset = icc_desc("x");
  // The only tag entry starts at 132: signature, then offset at 136, then size at 140. The tag
  // itself starts at 144, and its text length is 8 bytes in, which is what the next case
  // overwrites.
  put(bad_offset, 136, be32(5000));
  EXPECT_FALSE(icc_description(bad_offset));
  Buf bad_len = icc_desc("abc");
  put(bad_len, 144 + 8, be32(0xFFFFFFFF));
  EXPECT_FALSE(icc_description(bad_len));
  Buf many = icc_desc("x");
  put(many, 128, be32(0xFFFFFFFF));  // a tag count past the data reads what is there
  EXPECT_EQ(icc_description(many), "x");
}

TEST(MediaExr, ChannelsWindowAndChromaticities) {
  // The window's corners are inclusive, so 0 to 1919 is 1919 - 0 + 1 = 1920 pixels wide.
  Buf window = exr_attr("dataWindow", "box2i", exr_box2i(0, 0, 1919, 1079));
  auto p = probe_exr(exr({exr_attr("channels", "chlist", exr_channels({{"A", 1}, {"B", 1}, {"G", 1}, {"R", 1}})), window}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->channels, 4u);
  EXPECT_EQ(p->bit_depth, 16u);
  EXPECT_EQ(p->alpha, true);
  EXPECT_EQ(p->color_space, "Linear");
  EXPECT_EQ(p->width, 1920u);
  EXPECT_EQ(p->height, 1080u);

  // A layer prefix does not hide the alpha channel. Channel type 1 is a 16-bit half and 2 a 32-bit
  // float; the mix reports 32, the wider one.
  p = probe_exr(exr({exr_attr("channels", "chlist", exr_channels({{"layer.A", 2}, {"layer.R", 1}}))}));
  EXPECT_EQ(p->alpha, true);
  EXPECT_EQ(p->bit_depth, 32u);
  EXPECT_EQ(p->channels, 2u);

  // The attribute holds eight floats with red x first. The other seven stay zero, so the red x
  // value alone has to choose the name.
  auto chroma = [](float red_x) {
    return probe_exr(exr({exr_attr("chromaticities", "chromaticities", cat({f32le(red_x), zeros(28)}))}))->color_space;
  };
  EXPECT_EQ(chroma(0.713f), "ACEScg");
  EXPECT_EQ(chroma(0.7347f), "ACES2065-1");
  EXPECT_EQ(chroma(0.708f), "Linear Rec.2020");
  EXPECT_EQ(chroma(0.68f), "Linear P3");
  EXPECT_EQ(chroma(0.64f), "Linear");
  // Matching allows some distance: 0.7105 lies midway between 0.708 and 0.713 and must read as
  // ACEScg, while 0.7095 is nearer to 0.708.
  EXPECT_EQ(chroma(0.7105f), "ACEScg");
  EXPECT_EQ(chroma(0.7095f), "Linear Rec.2020");

  // A negative window size is left out.
  p = probe_exr(exr({exr_attr("dataWindow", "box2i", exr_box2i(10, 0, 5, 0))}));
  EXPECT_FALSE(p->width);
  EXPECT_EQ(p->height, 1u);
  EXPECT_FALSE(p->channels);
}

TEST(MediaExr, MalformedHeaders) {
  Buf magic{0x76, 0x2f, 0x31, 0x01};
  EXPECT_FALSE(probe_exr(cat({magic, le32(2)})));
  EXPECT_FALSE(probe_exr(cat({magic, le32(2), bytes("name")})));                      // no zero after the name
  EXPECT_FALSE(probe_exr(cat({magic, le32(2), exr_attr("a", "b", zeros(4))})));      // ends without the empty name
  EXPECT_FALSE(probe_exr(cat({magic, le32(2), bytes("a\0b\0"), le32(99), Buf{0}})));  // value runs past the head
  // Each value here is too short for its type: a box2i needs 16 bytes, a channel name its ending
  // zero and then 16 bytes, and the chromaticities at least one whole float.
  EXPECT_FALSE(probe_exr(exr({exr_attr("dataWindow", "box2i", zeros(12))})));
  EXPECT_FALSE(probe_exr(exr({exr_attr("channels", "chlist", bytes("R"))})));
  EXPECT_FALSE(probe_exr(exr({exr_attr("channels", "chlist", cat({bytes("R"), Buf{0}, Buf{1, 0}}))})));
  EXPECT_FALSE(probe_exr(exr({exr_attr("chromaticities", "chromaticities", zeros(3))})));
  // Attributes of other types under these names are skipped.
  EXPECT_TRUE(probe_exr(exr({exr_attr("dataWindow", "box2f", zeros(2))})));
}

TEST(MediaHdr, ResolutionLine) {
  auto hdr = [](std::string_view text) { return probe_hdr(bytes(text)); };
  auto p = hdr("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 768 +X 1024\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 1024u);
  EXPECT_EQ(p->height, 768u);
  EXPECT_EQ(p->bit_depth, 32u);
  EXPECT_EQ(p->channels, 3u);
  EXPECT_EQ(p->color_space, "Linear");
  // Also accepted are CRLF line ends, a line holding just a space as the blank one, the X axis
  // first, and no newline at the end.
  p = hdr("#?RGBE\r\n \r\n+X 640 -Y 480");
  EXPECT_EQ(p->width, 640u);
  EXPECT_EQ(p->height, 480u);
  // In order: no blank line, no width, a negative height, a letter inside a number, a width beyond
  // 32 bits, and a surplus word.
  for (auto bad : {"#?RADIANCE\nFORMAT=x\n", "#?RADIANCE\n\n-Y 768 +X", "#?RADIANCE\n\n-Y -768 +X 1024",
                   "#?RADIANCE\n\n-Y 7a8 +X 1024", "#?RADIANCE\n\n-Y 768 +X 99999999999", "#?RADIANCE\n\n-Y 1 +X 2 3"})
    EXPECT_FALSE(hdr(bad)) << bad;
}

TEST(MediaPsd, ModesAndAlpha) {
  // Alpha means more channels than the mode's colours need: 1 for grey modes 1 and 8, 4 for CMYK,
  // 3 for the rest. So 4 channels have alpha in mode 3 but not in mode 4. The unlisted mode 12 is
  // treated like RGB.
  struct Case {
    std::uint16_t channels, mode;
    bool alpha;
    const char* colour;
  } cases[] = {{4, 3, true, "sRGB"},  {3, 3, false, "sRGB"},       {2, 1, true, "Grayscale"}, {1, 8, false, "Grayscale"},
               {4, 4, false, "CMYK"}, {5, 4, true, "CMYK"},        {3, 9, false, "Lab"},      {4, 12, true, "sRGB"}};
  for (const auto& c : cases) {
    auto p = probe_psd(psd(c.channels, 300, 200, 16, c.mode));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->alpha, c.alpha) << c.mode << "/" << c.channels;
    EXPECT_EQ(p->color_space, c.colour);
    EXPECT_EQ(p->width, 300u);
    EXPECT_EQ(p->height, 200u);
    EXPECT_EQ(p->bit_depth, 16u);
  }
  EXPECT_FALSE(probe_psd(bytes("8BPS")));
}

TEST(MediaTga, Types) {
  auto p = probe_tga(tga(2, 100, 50, 32, 8));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->channels, 4u);
  EXPECT_EQ(p->alpha, true);
  EXPECT_EQ(p->width, 100u);
  p = probe_tga(tga(10, 1, 1, 24, 0));
  EXPECT_EQ(p->channels, 3u);
  EXPECT_EQ(p->alpha, false);
  // Channels come from the pixel depth and alpha from the low bits of the descriptor, so an 8-bit
  // grey image can report one channel and alpha together.
  p = probe_tga(tga(11, 1, 1, 8, 1));
  EXPECT_EQ(p->channels, 1u);
  EXPECT_EQ(p->alpha, true);
  EXPECT_FALSE(probe_tga(tga(0, 1, 1, 24, 0)));
  // One byte short of the 18-byte TGA header.
  EXPECT_FALSE(probe_tga(zeros(17)));
}

TEST(MediaImages, SignatureChoosesTheReader) {
  Buf jpg = jpeg({jpeg_sof(4, 4, 3)});
  EXPECT_EQ(probe_image_head(jpg, "png")->format, "JPEG");
  EXPECT_EQ(probe_image_head(png(1, 1, 8, 2, {}), "tga")->format, "PNG");
  EXPECT_EQ(probe_image_head(psd(3, 1, 1, 8, 3), "tga")->format, "PSD");
  // TGA has no leading signature, so it is tried only when the extension says so; the same bytes
  // named png give nothing.
  EXPECT_EQ(probe_image_head(tga(2, 1, 1, 24, 0), "tga")->format, "TGA");
  EXPECT_FALSE(probe_image_head(tga(2, 1, 1, 24, 0), "png"));
  EXPECT_FALSE(probe_image_head(bytes("hello"), "jpg"));
}
