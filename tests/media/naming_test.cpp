// The naming rules as tables of inputs and answers.
#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "tovel/media/naming.h"

using namespace tovel::media;

TEST(MediaNaming, FourccNames) {
  // Each code goes through both lookups, and one that a table doesn't know comes back as itself:
  // "avc1" is H.264 as video but stays "avc1" as audio. The trailing space counts, so "png " maps
  // and "pngx" doesn't. Each byte that is not UTF-8 becomes one U+FFFD. The literals are split
  // before "ab" because a and b would otherwise be read as more hex digits.
  struct Case {
    std::string code, video, audio;
  } cases[] = {
      {"avc1", "H.264", "avc1"},         {"hvc1", "H.265", "hvc1"}, {"apco", "ProRes 422 Proxy", "apco"},
      {"xyz1", "xyz1", "xyz1"},          {"png ", "PNG", "png "},   {"pngx", "pngx", "pngx"},
      {"fLaC", "fLaC", "FLAC"},          {"FLAC", "FLAC", "FLAC"},  {"mp4a", "mp4a", "AAC"},
      {"raw ", "raw ", "PCM"},           {"\xff\xfe" "ab", "\xEF\xBF\xBD\xEF\xBF\xBD" "ab", "\xEF\xBF\xBD\xEF\xBF\xBD" "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_fourcc_name(c.code), c.video) << c.code;
    EXPECT_EQ(audio_fourcc_name(c.code), c.audio) << c.code;
  }
  // Only the exact spelling maps: upper-case FLAC is not the FourCC fLaC.
  EXPECT_EQ(audio_fourcc_name("FLAC"), "FLAC");
  EXPECT_EQ(audio_fourcc_name("flac"), "flac");
}

TEST(MediaNaming, FfprobeCodecNames) {
  EXPECT_EQ(ffprobe_codec_name("h264", std::nullopt), "H.264");
  EXPECT_EQ(ffprobe_codec_name("pcm_s16le", std::nullopt), "PCM");
  // The prefix alone decides, even with no sample format after it.
  EXPECT_EQ(ffprobe_codec_name("pcm_", std::nullopt), "PCM");
  EXPECT_EQ(ffprobe_codec_name("theora", std::nullopt), "THEORA");
  EXPECT_EQ(ffprobe_codec_name("straße", std::nullopt), "STRASSE");  // full Unicode upper case
  EXPECT_EQ(ffprobe_codec_name("prores", std::string_view("HQ")), "ProRes HQ");
  // A profile may already carry the family name, even twice; the copies are taken off before one
  // is put in front.
  EXPECT_EQ(ffprobe_codec_name("prores", std::string_view("ProResProRes 4444 XQ")), "ProRes 4444 XQ");
  EXPECT_EQ(ffprobe_codec_name("prores", std::nullopt), "ProRes");
  // An empty profile counts as none, so no space is left hanging after the name.
  EXPECT_EQ(ffprobe_codec_name("prores", std::string_view("")), "ProRes");
  EXPECT_EQ(ffprobe_codec_name("h264", std::string_view("High")), "H.264");  // profiles only for ProRes
}

TEST(MediaNaming, Colours) {
  // The second number can only refine a known first one: 16 adds PQ to 9, but 5/16 gives no name
  // at all. 13 makes sRGB only together with 1; with 9 it adds nothing.
  struct Case {
    int p, t;
    std::optional<std::string> want;
  } cicp[] = {{1, 1, "Rec.709"},   {1, 13, "sRGB"},          {1, 2, "sRGB"},       {9, 16, "Rec.2020 PQ"},
              {12, 18, "Display P3 HLG"}, {9, 8, "Linear Rec.2020"}, {9, 13, "Rec.2020"}, {11, 1, "DCI-P3"},
              {5, 16, std::nullopt}};
  for (const auto& c : cicp) EXPECT_EQ(cicp_colour(c.p, c.t), c.want) << c.p << "/" << c.t;

  using namespace fixtures;
  // colr_colour takes the box body, so the 8 bytes of size and type are skipped first.
  auto colr = [](const Buf& b) { return colr_colour(std::span(b).subspan(8)); };
  // The same pair 1/13 is sRGB through cicp_colour but Rec.709 when it comes from a colr box.
  EXPECT_EQ(colr(colr_nclx(1, 13)), "Rec.709");
  EXPECT_EQ(colr(colr_nclx(9, 14)), "Rec.2020");
  EXPECT_EQ(colr(colr_nclx(256, 1)), std::nullopt);
  EXPECT_EQ(colr(box("colr", cat({bytes("prof"), zeros(8)}))), std::nullopt);
  EXPECT_EQ(colr(box("colr", bytes("nclx\0\1"))), std::nullopt);

  EXPECT_EQ(ffprobe_colour("bt709", std::nullopt), "Rec.709");
  EXPECT_EQ(ffprobe_colour("bt2020", "smpte2084"), "Rec.2020 PQ");
  EXPECT_EQ(ffprobe_colour("smpte432", "arib-std-b67"), "Display P3 HLG");
  // Linear goes in front of the name, while PQ and HLG follow it.
  EXPECT_EQ(ffprobe_colour("smpte431", "linear"), "Linear DCI-P3");
  EXPECT_EQ(ffprobe_colour("bt709", "bt709"), "Rec.709");
  EXPECT_EQ(ffprobe_colour("bt470bg", "smpte2084"), std::nullopt);
  EXPECT_EQ(ffprobe_colour(std::nullopt, "linear"), std::nullopt);

  EXPECT_EQ(icc_colour_space("ITU-R BT.2020"), "Rec.2020");
  EXPECT_EQ(icc_colour_space("Display P3"), "Display P3");
  EXPECT_EQ(icc_colour_space("Adobe RGB (1998)"), "Adobe RGB (1998)");
  EXPECT_EQ(icc_colour_space("sRGB IEC61966-2.1"), "sRGB");
  EXPECT_EQ(icc_colour_space("ACES CG linear"), "ACEScg");
  // Unknown profile names are kept as written, apart from blanks and tabs at the ends.
  EXPECT_EQ(icc_colour_space("  My Studio Profile \t"), "My Studio Profile");
}

TEST(MediaNaming, FrameRates) {
  // A rate close to a standard one snaps to it, others are rounded to three decimals: 23.98 is
  // 0.004 from 23.976 and snaps, 29.9 is 0.07 from 29.97 and stays.
  struct Case {
    double in, want;
  } cases[] = {{29.97003, 29.97}, {23.98, 23.976}, {12.3456, 12.346}, {29.9, 29.9}, {24.0, 24}, {120.005, 120},
               {59.94006, 59.94}, {0.0005, 0.001}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(snap_fps(c.in), c.want) << c.in;
}

TEST(MediaNaming, Timecodes) {
  // Drop-frame skips numbers, not frames: at 30 fps two per minute except every tenth, so ten
  // minutes hold 18000 - 9 * 2 = 17982 frames. At 60 fps it skips four, at 25 only the separator
  // changes. A rate of 0 counts as 1.
  struct Case {
    std::uint32_t frame;
    std::uint8_t fps;
    bool drop;
    std::string want;
  } cases[] = {
      {0, 24, false, "00:00:00:00"},       {86400, 24, false, "01:00:00:00"}, {1800, 30, true, "00:01:00;02"},
      {17982, 30, true, "00:10:00;00"},    {10, 0, false, "00:00:10:00"},     {25, 25, true, "00:00:01;00"},
      {3600, 60, true, "00:01:00;04"},     {24 * 3600 * 24, 24, false, "00:00:00:00"},
      {0xFFFFFFFFu, 30, true, "16:01:25;11"},
  };
  // The largest frame wraps by whole days of 2589408 frames, leaving 1728831: 16 hours of 107892,
  // then 2559 frames, which is 1:25;11.
  for (const auto& c : cases) EXPECT_EQ(format_timecode(c.frame, c.fps, c.drop), c.want) << c.frame;
}

TEST(MediaNaming, CameraText) {
  EXPECT_EQ(camera_text("Apple", "Apple iPhone 15"), "Apple iPhone 15");
  EXPECT_EQ(camera_text("Canon", "EOS R5"), "Canon EOS R5");
  // The make is left out only when the model repeats it in the same letter case.
  EXPECT_EQ(camera_text("apple", "APPLE X"), "apple APPLE X");
  EXPECT_EQ(camera_text("Sony", std::nullopt), "Sony");
  EXPECT_EQ(camera_text(std::nullopt, "FX3"), "FX3");
  EXPECT_EQ(camera_text(std::nullopt, std::nullopt), std::nullopt);
}
