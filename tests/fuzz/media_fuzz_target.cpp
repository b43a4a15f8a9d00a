// Fuzz targets of the media header readers, one per reader: the input is
// the bytes the reader would get (the head of an image file, or a whole
// video file behind a memory source). Any crash, hang, leak or sanitizer
// report is a finding; no result is the expected answer for most inputs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <tovel/media/byte_source.h>
#include <tovel/media/containers.h>
#include <tovel/media/image_probes.h>
#include <tovel/media/naming.h>

#ifndef TOVEL_MEDIA_READER
#error "TOVEL_MEDIA_READER names the reader"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovel::media;
  const std::string_view reader = TOVEL_MEDIA_READER;
  std::span<const std::uint8_t> bytes(data, size);
  if (reader == "box") {
    for (auto ext : {"mp4", "mov", "m4v"}) {
      MemorySource src(bytes);
      (void)probe_mp4(src, ext);
    }
    // The in-memory helpers over the raw bytes as if they were a payload.
    (void)read_meta_items(bytes);
    (void)stts_frame_count(bytes);
    (void)first_chunk_offset(bytes);
    (void)colr_colour(bytes);
  } else if (reader == "avi") {
    MemorySource src(bytes);
    (void)probe_avi(src);
  } else if (reader == "jpeg") {
    (void)probe_jpeg(bytes);
  } else if (reader == "png") {
    (void)probe_png(bytes);
  } else if (reader == "exr") {
    (void)probe_exr(bytes);
  } else if (reader == "hdr") {
    (void)probe_hdr(bytes);
  } else if (reader == "psd") {
    (void)probe_psd(bytes);
  } else if (reader == "tga") {
    (void)probe_tga(bytes);
  } else if (reader == "icc") {
    (void)icc_description(bytes);
  }
  return 0;
}
