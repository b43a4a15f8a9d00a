// The MP4/QuickTime box reader and the AVI header reader on byte fixtures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "media_fixtures.h"
#include "tovel/media/containers.h"

using namespace tovel::media;
using namespace tovel::media::fixtures;

namespace {

std::optional<MediaProbe> mp4(const Buf& file, std::string_view ext = "mp4") {
  MemorySource src(file);
  return probe_mp4(src, ext);
}

Buf video_track(std::uint16_t w = 320, std::uint16_t h = 240, const Buf& entry_children = {}) {
  return trak("vide", visual_entry("avc1", w, h, entry_children));
}

// A sparse file: the given pieces at their offsets, holes between.
std::filesystem::path sparse_file(const std::vector<std::pair<std::uint64_t, Buf>>& pieces, std::uint64_t size) {
  auto path = std::filesystem::temp_directory_path() /
              ("tovel-media-sparse-" + std::to_string(::getpid()) + "-" + std::to_string(pieces.size()) + ".mp4");
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  EXPECT_GE(fd, 0);
  for (auto& [off, b] : pieces) EXPECT_EQ(::pwrite(fd, b.data(), b.size(), off), ssize_t(b.size()));
  EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
  ::close(fd);
  return path;
}

}  // namespace

TEST(MediaBoxes, FormatFromBrandAndExtension) {
  Buf moov = minimal_video_moov();
  EXPECT_EQ(mp4(cat({ftyp("qt  "), moov}), "mp4")->format, "MOV");
  EXPECT_EQ(mp4(cat({ftyp("isom"), moov}), "mov")->format, "MOV");
  EXPECT_EQ(mp4(cat({ftyp("isom"), moov}), "m4v")->format, "M4V");
  EXPECT_EQ(mp4(cat({ftyp("isom"), moov}), "mp4")->format, "MP4");
  EXPECT_EQ(mp4(moov)->format, "MP4");
  auto p = mp4(moov);
  EXPECT_EQ(p->kind, "video");
  EXPECT_EQ(p->probed_by, "header");
  EXPECT_EQ(p->video_codec, "H.264");
  EXPECT_EQ(p->width, 320u);
  EXPECT_DOUBLE_EQ(*p->duration_sec, 1.0);  // movie header 600/600
  ASSERT_TRUE(p->audio.has_value());
  EXPECT_FALSE(p->audio->has_value());  // video without sound: null
}

TEST(MediaBoxes, MoovAfterLargeMdatAndTheMoovLimit) {
  Buf moov = minimal_video_moov();
  const std::uint64_t mdat = 256ull << 20;
  // 'mdat' with a 64-bit size, then 'moov' after it.
  auto after = sparse_file({{0, ftyp("isom")}, {20, cat({be32(1), bytes("mdat"), be64(mdat)})}, {20 + mdat, moov}},
                           20 + mdat + moov.size());
  {
    auto file = FileSource::open(after);
    auto p = probe_mp4(*file, "mp4");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->video_codec, "H.264");
  }
  // A 'moov' one byte over 64 MiB is not read.
  const std::uint64_t big = kMaxMoovBytes + 1 + 8;
  auto huge = sparse_file({{0, cat({be32(std::uint32_t(big)), bytes("moov"), moov})}}, big);
  {
    auto file = FileSource::open(huge);
    EXPECT_FALSE(probe_mp4(*file, "mp4"));
  }
  std::filesystem::remove(after);
  std::filesystem::remove(huge);
}

TEST(MediaBoxes, MalformedTreesGiveNothing) {
  Buf moov = minimal_video_moov();
  EXPECT_FALSE(mp4({}));
  EXPECT_FALSE(mp4(bytes("\0\0\0\x08mo")));
  EXPECT_FALSE(mp4(cat({be32(4), bytes("free"), moov})));           // smaller than its header
  EXPECT_FALSE(mp4(cat({be32(1), bytes("free"), be64(8), moov})));  // 64-bit size below 16
  EXPECT_FALSE(mp4(cat({be32(1), bytes("free"), be64(~0ull), moov})));  // runs past the file
  EXPECT_FALSE(mp4(cat({ftyp("isom"), box("free", zeros(10))})));     // no moov
  EXPECT_FALSE(mp4(box("moov", {mvhd(600, 600), trak("soun", sound_entry_v0("mp4a", 2, 48000))})));  // sound only
  EXPECT_FALSE(mp4(box("moov", {trak("vide", {})})));  // video track without a sample entry
  EXPECT_FALSE(mp4(cat({ftyp("isom"), box("moov", Buf{})})));  // an empty 'moov
  // A moov that claims more than the file holds.
  Buf cut = cat({ftyp("isom"), moov});
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(mp4(cut));
  // Size 0 runs to the end of the file.
  Buf open_ended = moov;
  put(open_ended, 0, be32(0));
  EXPECT_TRUE(mp4(open_ended));
  // Child boxes that overrun their parent stop the list, not the reader.
  EXPECT_TRUE(list_boxes(cat({box("free", {}), be32(1000), bytes("junk")})).size() == 1);
  EXPECT_EQ(list_boxes(cat({be32(1), bytes("wide"), be64(16)}))[0].type, "wide");
}

TEST(MediaBoxes, TrackHeaderSizeWinsUnlessZero) {
  auto with_tkhd = [](std::uint32_t w, std::uint32_t h) {
    return mp4(box("moov", {trak("vide", visual_entry("avc1", 1440, 1080), {}, {}, tkhd(w, h))}));
  };
  auto p = with_tkhd(1920, 1080);
  EXPECT_EQ(p->width, 1920u);
  EXPECT_EQ(p->height, 1080u);
  p = with_tkhd(0, 1080);
  EXPECT_EQ(p->width, 1440u);
  EXPECT_EQ(p->height, 1080u);
  // A sample entry size of zero is absent.
  p = mp4(box("moov", {trak("vide", visual_entry("avc1", 0, 0))}));
  EXPECT_FALSE(p->width);
  EXPECT_FALSE(p->height);
}

TEST(MediaBoxes, MediaTimeAndFrameRate) {
  // 10.01 s in units of 1/24000 with 240 samples: 23.976 fps.
  auto p = mp4(box("moov", {mvhd(1000, 5000), trak("vide", visual_entry("avc1", 64, 48), stts({200, 40}),
                                                   time_header_v1("mdhd", 24000, 240240))}));
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(*p->duration_sec, 10.01);
  EXPECT_EQ(p->frames, 240u);
  EXPECT_DOUBLE_EQ(*p->fps, 23.976);
  // Without a media header the movie header's duration stands and no rate is derived.
  p = mp4(box("moov", {mvhd(1000, 5000), trak("vide", visual_entry("avc1", 64, 48), stts({120}))}));
  EXPECT_DOUBLE_EQ(*p->duration_sec, 5.0);
  EXPECT_EQ(p->frames, 120u);
  EXPECT_FALSE(p->fps);
  EXPECT_EQ(stts_frame_count(std::nullopt), std::nullopt);
  EXPECT_EQ(stts_frame_count(Buf{0, 0, 0}), 0u);
  // An entry count far past the payload counts what is there.
  Buf lying = cat({be32(0), be32(0xFFFFFFFF), be32(7), be32(1), be32(5)});
  EXPECT_EQ(stts_frame_count(lying), 12u);
}

TEST(MediaBoxes, DropFrameTimecodeTrack) {
  // The timecode sample (frame 1800) sits at the chunk offset in the file.
  Buf head = ftyp("qt  ");
  Buf sample = be32(1800);
  std::uint32_t sample_at = std::uint32_t(head.size() + 8);
  Buf mdat = box("mdat", sample);
  Buf moov = box("moov", {video_track(), trak("tmcd", tmcd_entry(30, true), stco(sample_at))});
  auto p = mp4(cat({head, mdat, moov}), "mov");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->timecode_start, "00:01:00;02");
  // A chunk offset past the end of the file leaves it unset.
  Buf bad = box("moov", {video_track(), trak("tmcd", tmcd_entry(30, true), stco(0xFFFFFF00))});
  EXPECT_FALSE(mp4(bad)->timecode_start);
  // Zero frames per second leaves it unset.
  Buf zero = box("moov", {video_track(), trak("tmcd", tmcd_entry(0, false), stco(0))});
  EXPECT_FALSE(mp4(zero)->timecode_start);
}

TEST(MediaBoxes, FirstVideoTrackWithASampleEntryWins) {
  auto p = mp4(box("moov", {trak("vide", {}), trak("vide", visual_entry("hvc1", 640, 360)),
                            trak("vide", visual_entry("avc1", 1920, 1080))}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->video_codec, "H.265");
  EXPECT_EQ(p->width, 640u);
}

TEST(MediaBoxes, SoundTracks) {
  auto p = mp4(box("moov", {video_track(), trak("soun", sound_entry_v0("mp4a", 2, 48000)),
                            trak("soun", sound_entry_v0("ac-3", 6, 44100))}));
  ASSERT_TRUE(p->audio && *p->audio);
  EXPECT_EQ(**p->audio, (AudioProbe{"AAC", 48000, 2}));
  p = mp4(box("moov", {video_track(), trak("soun", sound_entry_v2("lpcm", 8, 96000.7))}));
  EXPECT_EQ(**p->audio, (AudioProbe{"PCM", 96000, 8}));
  p = mp4(box("moov", {video_track(), trak("soun", sound_entry_v2("fl32", 2, -5.0))}));
  EXPECT_EQ(**p->audio, (AudioProbe{"PCM", std::nullopt, 2}));
  p = mp4(box("moov", {video_track(), trak("soun", box("Opus", zeros(4)))}));
  EXPECT_EQ(**p->audio, (AudioProbe{"Opus", std::nullopt, std::nullopt}));
}

TEST(MediaBoxes, ColourFromTheSampleEntry) {
  auto p = mp4(box("moov", {video_track(64, 48, colr_nclx(9, 16))}));
  EXPECT_EQ(p->colour, "Rec.2020 PQ");
  p = mp4(box("moov", {video_track(64, 48, colr_nclx(1, 13))}));
  EXPECT_EQ(p->colour, "Rec.709");
}

TEST(MediaBoxes, CameraAndLensFromMetadata) {
  Buf meta = qt_meta(keys({"com.apple.quicktime.make", "com.apple.quicktime.model", "com.apple.quicktime.camera.lens_model"}),
                     cat({ilst_item(1, "Apple"), ilst_item(2, "Apple iPhone 15 Pro"), ilst_item(3, " back camera ")}));
  auto p = mp4(minimal_video_moov(meta));
  EXPECT_EQ(p->camera, "Apple iPhone 15 Pro");
  EXPECT_EQ(p->lens, "back camera");

  // Text atoms in 'udta', after any 'meta' items.
  auto text_atom = [](std::string_view type, std::string_view text) {
    return box(type, cat({be16(std::uint32_t(text.size())), be16(0), bytes(text)}));
  };
  Buf udta = box("udta", {text_atom("\xA9mak", "Canon"), text_atom("\xA9mod", "EOS R5")});
  p = mp4(minimal_video_moov(udta));
  EXPECT_EQ(p->camera, "Canon EOS R5");
  // A length longer than the atom is skipped.
  Buf bad = box("udta", {box("\xA9mak", cat({be16(50), be16(0), bytes("Canon")}))});
  EXPECT_FALSE(mp4(minimal_video_moov(bad))->camera);
}

TEST(MediaBoxes, MetaItemNames) {
  // ISO form (version and flags first); item type 3 with only two keys is
  // named by its type bytes.
  Buf meta_payload = cat({be32(0), keys({"a.make", "a.model"}),
                          box("ilst", cat({ilst_item(2, "M"), ilst_item(3, "X"), box("\xA9too", {box("data", cat({be32(1), be32(0), bytes("enc")}))}),
                                           box("\xA9nam", {box("data", cat({be32(0), be32(0), bytes("bin")}))})}))});
  auto items = read_meta_items(meta_payload);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].key, "a.model");
  EXPECT_EQ(items[1].key, std::string("\0\0\0\3", 4));
  EXPECT_EQ(items[2].key, "\xEF\xBF\xBDtoo");
  EXPECT_EQ(items[2].value, "enc");
  EXPECT_TRUE(read_meta_items(Buf{0, 0}).empty());
}

TEST(MediaAvi, MainHeader) {
  Buf file = avi(33367, 300, 1280, 720, "h264");
  MemorySource src(file);
  auto p = probe_avi(src);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->format, "AVI");
  EXPECT_DOUBLE_EQ(*p->fps, 29.97);
  EXPECT_NEAR(*p->duration_sec, 10.01, 0.001);
  EXPECT_EQ(p->frames, 300u);
  EXPECT_EQ(p->width, 1280u);
  EXPECT_EQ(p->video_codec, "H264");
  EXPECT_FALSE(p->audio.has_value());

  Buf zero = avi(0, 0, 0, 0, "xvid");
  MemorySource zsrc(zero);
  p = probe_avi(zsrc);
  EXPECT_FALSE(p->fps);
  EXPECT_FALSE(p->frames);
  EXPECT_FALSE(p->width);
  EXPECT_EQ(p->video_codec, "XVID");

  for (Buf bad : {bytes("RIFF\0\0\0\0WAVE"), bytes("RIFF\0\0\0\0AVI "), cat({bytes("RIFF\0\0\0\0AVI avih"), zeros(40)})}) {
    MemorySource b(bad);
    EXPECT_FALSE(probe_avi(b));
  }
}
