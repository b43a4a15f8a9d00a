// JPEG through libjpeg-turbo. libjpeg reports errors by longjmp, so every
// call into it sits in a small function whose frame holds no object with a
// destructor; buffers are owned by the callers outside those frames.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs.h"
#include "io.h"

namespace tovel::assets::detail {
namespace {

struct ErrorMgr {
  // Must stay the first member: libjpeg only knows this part, and on_error casts its address back
  // to the whole ErrorMgr.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // Lands in the latest setjmp on this jump buffer, whose function must still be running. That is
  // why each wrapper below arms it again before its first libjpeg call that can fail.
  std::longjmp(err->jump, 1);
}

// Warnings are ignored, but for the end of data: libjpeg would pad a
// truncated file with grey and call it decoded.
void on_message(j_common_ptr cinfo, int level) {
  // Negative levels are warnings and the others trace output. Treating the end of data as an error
  // leaves through longjmp, so it does not return to the library.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

void setup_errors(ErrorMgr& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  err.message[0] = 0;
}

// A source manager over a file descriptor whose reads retry on EINTR and
// whose read errors keep their errno.
struct FdSource {
  // First member for the same reason as in ErrorMgr: the callbacks cast cinfo->src back to
  // FdSource.
  jpeg_source_mgr pub;
  int fd;
  int read_errno;
  bool started;
  JOCTET buffer[kDecodeBuffer];
};

void src_init(j_decompress_ptr) {}
void src_term(j_decompress_ptr) {}

// Refills the buffer with whatever one read delivers. A failed read, an empty file and an end of
// data part way each raise their own libjpeg condition.
boolean src_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<FdSource*>(cinfo->src);
  long n = read_some(src->fd, src->buffer, sizeof src->buffer);
  if (n < 0) {
    // Saved before ERREXIT jumps away, so that decoder_error can give the system's reason instead
    // of libjpeg's general read message.
    src->read_errno = errno;
    ERREXIT(cinfo, JERR_FILE_READ);
  }
  if (n == 0) {
    if (!src->started) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    static const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
    src->pub.next_input_byte = kEoi;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  src->started = true;
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void src_skip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<FdSource*>(cinfo->src);
  // Skips may run past the buffer. With 30 bytes buffered and 100 to skip, 30 are dropped, the
  // buffer is refilled and 70 are taken from it; a count of zero or less changes nothing.
  while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
    count -= static_cast<long>(src->pub.bytes_in_buffer);
    src_fill(cinfo);
  }
  if (count > 0) {
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= static_cast<std::size_t>(count);
  }
}

void attach_source(j_decompress_ptr cinfo, FdSource* src, int fd) {
  src->pub.init_source = src_init;
  src->pub.fill_input_buffer = src_fill;
  src->pub.skip_input_data = src_skip;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = src_term;
  // An empty buffer makes libjpeg call src_fill for its first byte.
  src->pub.bytes_in_buffer = 0;
  src->pub.next_input_byte = nullptr;
  src->fd = fd;
  src->read_errno = 0;
  src->started = false;
  cinfo->src = &src->pub;
}

// Everything one decode needs, in plain C storage.
struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  FdSource src;
  // Tells DecoderGuard whether cinfo was set up and so needs destroying.
  bool created;
};

// Prepares the decoder and reads the file as far as the image header; pick_scale and
// decode_rows_each rely on that state. The error manager has to be in place first, since even
// creating the decompressor can fail through it.
bool start(Decoder* d, int fd) {
  setup_errors(d->err);
  d->cinfo.err = &d->err.pub;
  d->created = false;
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  // Can only be set after creation, which is what makes the memory manager.
  d->cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeLimit);
  attach_source(&d->cinfo, &d->src, fd);
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

// The smallest n/8 scale whose output still covers `want`; 8 (full size)
// when none smaller does.
bool pick_scale(Decoder* d, Dims want) {
  if (setjmp(d->err.jump)) return false;
  // For a 4000x3000 image and a want of 512x384, n = 1 gives 500x375, which is too small, and n =
  // 2 gives 1000x750, which is taken. The choice stays in cinfo for the decode.
  for (unsigned n = 1; n <= 8; ++n) {
    d->cinfo.scale_num = n;
    d->cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&d->cinfo);
    if (d->cinfo.output_width >= want.width && d->cinfo.output_height >= want.height) break;
  }
  return true;
}

// Decodes row by row into `row` (output_width RGBA pixels), handing each to
// `sink`; a sink answering false stops the decode as out of memory.
bool decode_rows_each(Decoder* d, std::uint8_t* row, bool cmyk, bool (*sink)(void*, std::uint8_t*), void* user) {
  if (setjmp(d->err.jump)) return false;
  // libjpeg turns YCCK into CMYK but has no conversion from CMYK to RGB, so those rows come out as
  // CMYK and the sink converts them. The colour space must be chosen before decompression starts.
  d->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&d->cinfo);
  while (d->cinfo.output_scanline < d->cinfo.output_height) {
    JSAMPROW r = row;
    jpeg_read_scanlines(&d->cinfo, &r, 1);
    if (!sink(user, row)) {
      // Stored where decoder_error looks, so this stop is reported like a libjpeg failure.
      std::snprintf(d->err.message, sizeof d->err.message, "out of memory");
      return false;
    }
  }
  // Reads on to the end-of-image marker, so a file cut off after its last row can still fail here.
  jpeg_finish_decompress(&d->cinfo);
  return true;
}

std::string decoder_error(const Decoder& d) {
  if (d.src.read_errno != 0) return errno_text(d.src.read_errno);
  return d.err.message;
}

bool is_cmyk(const jpeg_decompress_struct& cinfo) {
  return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
}

// Adobe writes inverted CMYK, which is what libjpeg hands back as is.
void cmyk_to_rgba(std::uint8_t* px, std::size_t bytes, bool inverted) {
  for (std::size_t i = 0; i < bytes; i += 4) {
    unsigned c = px[i], m = px[i + 1], y = px[i + 2], k = px[i + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    // Works on inverted values, where 255 means no ink. For example c = 255, m = 128, y = 0, k =
    // 128 becomes red 128, green 64, blue 0.
    px[i] = static_cast<std::uint8_t>(c * k / 255);
    px[i + 1] = static_cast<std::uint8_t>(m * k / 255);
    px[i + 2] = static_cast<std::uint8_t>(y * k / 255);
    px[i + 3] = 255;
  }
}

// Declared after the Decoder's owner in both users, so it runs before that storage is freed, on
// every return path.
struct DecoderGuard {
  Decoder* d;
  ~DecoderGuard() {
    if (d->created) jpeg_destroy_decompress(&d->cinfo);
  }
};

}  // namespace

// Reads only the header, so no pixels are decoded; the size is the stored one, before any scaling.
std::expected<Dims, std::string> jpeg_dims(int fd) {
  auto d = std::make_unique<Decoder>();
  DecoderGuard guard{d.get()};
  if (!start(d.get(), fd)) return std::unexpected(decoder_error(*d));
  return Dims{d->cinfo.image_width, d->cinfo.image_height};
}

// Streams the image through libjpeg's own reduction and then the resampler, one row at a time. The
// size checks come before the buffers they cover are allocated.
std::expected<Image, std::string> jpeg_thumb_decode(int fd, std::uint32_t edge) {
  auto d = std::make_unique<Decoder>();
  DecoderGuard guard{d.get()};
  if (!start(d.get(), fd)) return std::unexpected(decoder_error(*d));
  const Dims source{d->cinfo.image_width, d->cinfo.image_height};
  // Judged by the full-size RGBA pixels although they are never held at once: 10000x10000 needs
  // 400,000,000 bytes and passes, 12000x12000 needs 576,000,000 and is refused.
  if (std::size_t(source.width) * source.height * 4 > kDecodeLimit) {
    return std::unexpected("image needs more than the 512 MiB decode limit");
  }
  const Dims want = fit_dims(source, edge);
  if (!pick_scale(d.get(), want)) return std::unexpected(decoder_error(*d));
  // libjpeg's own memory is capped by its memory manager; here one row and
  // the resampler from the scaled size.
  const Dims scaled{d->cinfo.output_width, d->cinfo.output_height};
  if (std::uint64_t(scaled.width) * 4 + resample_bytes(scaled, want) > kDecodeLimit) {
    return std::unexpected(std::string(kBudgetError));
  }
  struct Sink {
    std::vector<std::uint8_t> row;
    std::unique_ptr<RowResampler> resampler;
    bool cmyk;
    bool inverted;
  };
  Sink sink;
  sink.cmyk = is_cmyk(d->cinfo);
  sink.inverted = d->cinfo.saw_Adobe_marker;
  try {
    // Sized from the scaled width, so this has to follow pick_scale.
    sink.row.resize(std::size_t(d->cinfo.output_width) * 4);
    sink.resampler = std::make_unique<RowResampler>(d->cinfo.output_width, d->cinfo.output_height, want.width,
                                                    want.height);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
  // Captures nothing, so that it converts to the plain function pointer decode_rows_each takes;
  // its state arrives through user. The row is s.row itself, which is why s.row.size() is its
  // length.
  auto push = [](void* user, std::uint8_t* row) -> bool {
    auto& s = *static_cast<Sink*>(user);
    if (s.cmyk) cmyk_to_rgba(row, s.row.size(), s.inverted);
    try {
      s.resampler->push(row);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  };
  if (!decode_rows_each(d.get(), sink.row.data(), sink.cmyk, push, &sink)) return std::unexpected(decoder_error(*d));
  return sink.resampler->take();
}

namespace {

struct Encoder {
  jpeg_compress_struct cinfo;
  ErrorMgr err;
  unsigned char* out;
  unsigned long out_size;
  bool created;
};

bool encode(Encoder* e, const Image* img, int quality) {
  setup_errors(e->err);
  e->cinfo.err = &e->err.pub;
  if (setjmp(e->err.jump)) return false;
  jpeg_create_compress(&e->cinfo);
  e->created = true;
  jpeg_mem_dest(&e->cinfo, &e->out, &e->out_size);
  e->cinfo.image_width = img->width;
  e->cinfo.image_height = img->height;
  e->cinfo.input_components = 4;
  // The fourth byte of each pixel is ignored, so alpha is dropped. This must be set before
  // jpeg_set_defaults, which derives the file's colour space from it.
  e->cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&e->cinfo);
  jpeg_set_quality(&e->cinfo, quality, TRUE);
  jpeg_start_compress(&e->cinfo, TRUE);
  while (e->cinfo.next_scanline < e->cinfo.image_height) {
    // The cast only satisfies libjpeg's non-const row type; the rows are read, not written.
    // next_scanline moves on with each call.
    auto* row = const_cast<JSAMPROW>(img->rgba.data() + std::size_t(e->cinfo.next_scanline) * img->width * 4);
    jpeg_write_scanlines(&e->cinfo, &row, 1);
  }
  jpeg_finish_compress(&e->cinfo);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> jpeg_encode(const Image& image, int quality) {
  // Zeroed, because jpeg_mem_dest allocates a buffer of its own only when out is null or out_size
  // is 0.
  Encoder e{};
  bool ok = encode(&e, &image, quality);
  std::expected<std::vector<std::uint8_t>, std::string> result = std::unexpected(std::string(e.err.message));
  if (ok) {
    try {
      // Copied while the library's buffer is alive; that buffer comes from malloc, hence std::free
      // below.
      result = std::vector<std::uint8_t>(e.out, e.out + e.out_size);
    } catch (const std::bad_alloc&) {
      result = std::unexpected(std::string("out of memory"));
    }
  }
  if (e.created) jpeg_destroy_compress(&e.cinfo);
  std::free(e.out);
  return result;
}

}  // namespace tovel::assets::detail
