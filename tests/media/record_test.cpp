// The probe record's JSON form: key order, the three states of audio, and
// strict reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "media_fixtures.h"
#include "tovel/core/json.h"
#include "tovel/media/byte_source.h"
#include "tovel/media/probe_record.h"

using namespace tovel;
using namespace tovel::media;

namespace {

// Tests compare the whole text, so a moved key or an unexpected one fails just as a wrong value
// does.
std::string compact(const MediaProbe& p) { return *to_compact(to_json(p)); }

// Malformed JSON and a record with bad fields both come back as a plain error text, so callers
// needn't know which step refused.
std::expected<MediaProbe, std::string> read_text(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j) return std::unexpected(j.error());
  return read_media_probe(*j);
}

}  // namespace

TEST(MediaRecord, WritesDeclaredOrderAndLeavesAbsentOut) {
  MediaProbe p = new_probe("video", "MOV");
  EXPECT_EQ(compact(p), R"({"kind":"video","format":"MOV","probedBy":"header"})");
  // The fields are set in another order than they are written, which shows that the order comes
  // from the writer.
  p.probed_by = "ffprobe";
  p.colour = "Rec.709";
  // The outer optional says whether the key is there, the inner one whether it holds an object or
  // null. The unset last member leaves "channels" out.
  p.audio = std::optional<AudioProbe>(AudioProbe{"AAC", 48000, std::nullopt});
  p.timecode_start = "01:00:00:00";
  p.fps = 29.97;
  p.frames = 300;
  p.width = 1920;
  // False is a value, not an absence, so it must appear in the text.
  p.alpha = false;
  EXPECT_EQ(compact(p),
            R"({"kind":"video","width":1920,"format":"MOV","alpha":false,"frames":300,"fps":29.97,)"
            R"("audio":{"codec":"AAC","sampleRate":48000},"timecodeStart":"01:00:00:00","colour":"Rec.709",)"
            R"("probedBy":"ffprobe"})");
}

TEST(MediaRecord, AudioKeepsItsThreeStates) {
  // Each text is read and written back unchanged: no key, null and an object must stay distinct,
  // or the second text would lose its "audio" key.
  for (std::string text : {R"({"kind":"image","probedBy":"header"})", R"({"kind":"video","audio":null,"probedBy":"header"})",
                           R"({"kind":"video","audio":{"codec":"PCM","channels":2},"probedBy":"ffprobe"})"}) {
    auto p = read_text(text);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(compact(*p), text);
  }
  auto null_audio = read_text(R"({"kind":"video","audio":null,"probedBy":"header"})");
  ASSERT_TRUE(null_audio->audio.has_value());
  EXPECT_FALSE(null_audio->audio->has_value());
}

TEST(MediaRecord, StrictReading) {
  // Unknown keys are skipped, but a known key with a wrong type or range refuses the whole record.
  // Width ends at 4294967295, while frames takes the full unsigned 64-bit range, up to
  // 18446744073709551615.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"kind":"image","width":4,"height":3,"bitDepth":8,"colorSpace":"sRGB","probedBy":"header","extra":[1]})", true},
      {R"({"kind":"image"})", false},                                                 // no probedBy
      {R"({"probedBy":"header"})", false},                                            // no kind
      {R"({"kind":"video","audio":{"sampleRate":1},"probedBy":"header"})", false},    // audio without codec
      {R"({"kind":"video","width":"4","probedBy":"header"})", false},                 // wrong type
      {R"({"kind":"video","width":-1,"probedBy":"header"})", false},
      {R"({"kind":"video","width":4294967296,"probedBy":"header"})", false},          // past 32 bits
      {R"({"kind":"video","alpha":1,"probedBy":"header"})", false},
      {R"({"kind":"video","audio":[],"probedBy":"header"})", false},
      {R"({"kind":"video","Kind":"x","probedBy":"header"})", true},                  // other spellings are other keys
      {R"({"kind":"video","kind":"image","probedBy":"header"})", false},              // a key given twice
      {R"({"kind":"video","durationSec":10,"fps":29.97,"frames":18446744073709551615,"probedBy":"ffprobe"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.text).has_value(), c.ok) << c.text;
  // Reading drops what it doesn't know: "extra" is gone when the record is written again.
  auto p = read_text(cases[0].text);
  EXPECT_EQ(compact(*p), R"({"kind":"image","width":4,"height":3,"bitDepth":8,"colorSpace":"sRGB","probedBy":"header"})");
}

TEST(MediaRecord, ReadHeadStopsAtLimitOrEnd) {
  // The process id keeps runs that happen side by side from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("tovel-media-head-" + std::to_string(::getpid()));
  std::string content(100'000, 'x');
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path, std::ios::binary) << content;
  auto file = FileSource::open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(read_head(*file, 1 << 20).size(), 100'000u);
  // The call before has read to the end, yet this one gets its 70000 bytes: every read_head here
  // starts from the beginning of the file.
  EXPECT_EQ(read_head(*file, 70'000).size(), 70'000u);
  EXPECT_EQ(read_head(*file, 0).size(), 0u);
  std::filesystem::remove(path);
  EXPECT_FALSE(FileSource::open(path));
}
