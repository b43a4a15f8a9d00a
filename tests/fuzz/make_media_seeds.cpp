// Writes a seed corpus for every media reader's fuzz target from the byte
// builders the media tests use, edge cases included.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "media_fixtures.h"

using namespace tovel::media::fixtures;

// Fills one folder for each media reader, media_box to media_icc, under the directory given as the
// single argument. Nested fixture calls build each seed as a buffer in memory, and the local seed
// function creates the folder and writes the file. The folder suffixes are the reader names that
// the media fuzz target compares against. A wrong argument count returns 2 before anything is
// written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_media_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // One counter serves all readers, so the first avi seed is seed5, and a seed inserted earlier
  // renumbers those after it.
  int n = 0;
  auto seed = [&](const char* reader, const Buf& b) {
    auto d = root / (std::string("media_") + reader);
    std::filesystem::create_directories(d);
    std::ofstream(d / ("seed" + std::to_string(n++)), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  Buf meta = qt_meta(keys({"com.apple.quicktime.make", "com.apple.quicktime.model"}),
                     cat({ilst_item(1, "Acme"), ilst_item(2, "Acme 5"), ilst_item(3, "x")}));
  seed("box", cat({ftyp("qt  "), minimal_video_moov(meta)}));
  seed("box", cat({ftyp("isom"), box("mdat", be32(1800)),
                   box("moov", {mvhd(600, 6000),
                                trak("vide", visual_entry("avc1", 64, 48, colr_nclx(9, 16)), stts({10, 20}),
                                     time_header_v1("mdhd", 24000, 240240), tkhd(1920, 1080)),
                                trak("soun", sound_entry_v2("lpcm", 2, 48000)),
                                trak("tmcd", tmcd_entry(30, true), stco(28))})}));
  seed("box", box("moov", {trak("soun", sound_entry_v0("mp4a", 2, 44100)), trak("vide", visual_entry("hvc1", 8, 8))}));
  // A 32-bit box size of 1 means the real size follows in 64 bits. Here 16 covers just the header,
  // 4 + 4 + 8, so moov starts right behind it.
  seed("box", cat({be32(1), bytes("wide"), be64(16), minimal_video_moov()}));
  seed("box", cat({ftyp("isom"), box("mdat", zeros(4)), box("moov", Buf{}), minimal_video_moov()}));
  seed("avi", avi(33367, 300, 1280, 720, "h264"));
  seed("avi", avi(40000, 0, 64, 48, "FMP4"));
  Buf profile = icc_desc("Display P3");
  // The cut needs a profile of at least 100 bytes. The later part is stored first below, so a
  // reader must join the parts by sequence number.
  Buf first(profile.begin(), profile.begin() + 100), second(profile.begin() + 100, profile.end());
  seed("jpeg", jpeg({jpeg_icc_chunk(2, 2, second), jpeg_icc_chunk(1, 2, first), jpeg_sof(640, 480, 3)}));
  seed("jpeg", jpeg({jpeg_segment(0xE0, bytes("JFIF")), jpeg_sof(8, 8, 4)}));
  seed("png", png(10, 20, 8, 3, {png_chunk("tRNS", Buf{0}), png_chunk("gAMA", be32(100000))}));
  seed("png", png(1, 1, 8, 2, {png_chunk("iCCP", cat({bytes("prof"), Buf{0, 0}, zlib_compress(icc_mluc(u"Adobe RGB (1998)"))}))}));
  seed("png", png(1, 1, 16, 6, {png_chunk("cICP", Buf{9, 16, 0, 1}), png_chunk("sRGB", Buf{0})}));
  // The window's maxima are inclusive, so 1919 and 1079 mean 1920 by 1080.
  seed("exr", exr({exr_attr("channels", "chlist", exr_channels({{"A", 1}, {"B", 1}, {"G", 1}, {"layer.R", 2}})),
                   exr_attr("dataWindow", "box2i", exr_box2i(0, 0, 1919, 1079)),
                   exr_attr("chromaticities", "chromaticities", cat({f32le(0.713f), zeros(28)}))}));
  seed("hdr", bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 768 +X 1024\n"));
  seed("hdr", bytes("#?RGBE\r\n\r\n+X 5 -Y 6\r\n"));
  seed("psd", psd(4, 300, 200, 16, 3));
  seed("psd", psd(5, 3, 2, 8, 4));
  seed("tga", tga(2, 100, 50, 32, 8));
  seed("tga", tga(11, 3, 3, 8, 0));
  seed("icc", icc_desc("sRGB IEC61966-2.1"));
  seed("icc", icc_mluc(u"Display P3"));
  return 0;
}
