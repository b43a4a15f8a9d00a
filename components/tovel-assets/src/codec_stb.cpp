// PNG, TGA and Radiance HDR through stb_image. The implementation
// is compiled here inside a namespace of its own, with only the formats
// needed, every allocation capped, and the file fed through a reader that
// notices when the decoder runs past the end of a truncated file (stb_image
// itself would quietly read zeros there).
#include <assert.h>
#include <emmintrin.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

#include "codecs.h"
#include "io.h"

namespace tovel::assets::detail {
namespace {

// stb_image frees its buffers by hand on every error path it knows. A decode
// cut short by an exception from the reader (the file ended) bypasses those
// paths, so the allocations of the decode running on this thread are
// tracked and released when it is abandoned.
struct Arena {
  bool active = false;
  std::vector<void*> live;
  void forget(void* p) {
    auto it = std::find(live.begin(), live.end(), p);
    if (it != live.end()) live.erase(it);
  }
};
thread_local Arena t_arena;

void* track(void* p) {
  if (p && t_arena.active) {
    try {
      t_arena.live.push_back(p);
    } catch (const std::bad_alloc&) {
      std::free(p);
      return nullptr;
    }
  }
  return p;
}

void* capped_malloc(std::size_t size) { return size > kDecodeLimit ? nullptr : track(std::malloc(size)); }

void* capped_realloc(void* p, std::size_t size) {
  if (size > kDecodeLimit) return nullptr;
  // Find the old block's slot before realloc, which may move it.
  auto slot = std::find(t_arena.live.begin(), t_arena.live.end(), p);
  void* q = std::realloc(p, size);
  if (q && t_arena.active) {
    if (slot != t_arena.live.end()) {
      *slot = q;
      return q;
    }
    return track(q);
  }
  return q;
}

void tracked_free(void* p) {
  if (t_arena.active) t_arena.forget(p);
  std::free(p);
}

// Thrown from the read callback when the decoder wants bytes the file does
// not have, or the read fails. stb_image would otherwise go on with zeros,
// and some of its loops (Radiance HDR run lengths) never end on zeros.
struct InputEnded {
  int error;
};

}  // namespace

namespace stb {
#define STBI_ONLY_PNG
#define STBI_ONLY_TGA
#define STBI_ONLY_HDR
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_FAILURE_USERMSG
#define STB_IMAGE_STATIC
#define STBI_MALLOC(sz) ::tovel::assets::detail::capped_malloc(sz)
#define STBI_REALLOC(p, sz) ::tovel::assets::detail::capped_realloc(p, sz)
#define STBI_FREE(p) ::tovel::assets::detail::tracked_free(p)
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
}  // namespace stb

namespace {

struct Source {
  explicit Source(int fd) : reader(fd, kDecodeBuffer) {
    callbacks.read = [](void* user, char* data, int size) -> int {
      auto& reader = static_cast<Source*>(user)->reader;
      std::size_t n = reader.read(data, static_cast<std::size_t>(size));
      if (reader.error() != 0) throw InputEnded{reader.error()};
      if (n == 0 && size > 0) throw InputEnded{0};
      return static_cast<int>(n);
    };
    callbacks.skip = [](void* user, int n) {
      if (n > 0) static_cast<Source*>(user)->reader.skip(static_cast<std::size_t>(n));
    };
    callbacks.eof = [](void* user) -> int { return static_cast<Source*>(user)->reader.eof() ? 1 : 0; };
    stb::stbi__g_failure_reason = nullptr;
  }
  // Starting reads the first bytes, so it may throw too.
  void start() { stb::stbi__start_callbacks(&context, &callbacks, this); }
  BufferedReader reader;
  stb::stbi_io_callbacks callbacks{};
  stb::stbi__context context{};
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::string failure(const Source& src, const char* fallback) {
  if (src.reader.error() != 0) return errno_text(src.reader.error());
  const char* reason = stb::stbi__g_failure_reason;
  if (reason == nullptr) return fallback;
  if (std::strcmp(reason, "Out of memory") == 0) return "image needs more than the 512 MiB decode limit";
  return reason;
}

// Runs one decode step with allocation tracking; a file that ends early or
// fails to read becomes an error, with everything the decoder held freed.
template <typename F>
auto guarded(Source& src, F&& step) -> std::expected<decltype(step()), std::string> {
  t_arena.active = true;
  t_arena.live.clear();
  try {
    src.start();
    auto result = step();
    t_arena.active = false;
    t_arena.live.clear();
    return result;
  } catch (const InputEnded& e) {
    t_arena.active = false;
    for (void* p : t_arena.live) std::free(p);
    t_arena.live.clear();
    if (e.error != 0) return std::unexpected(errno_text(e.error));
    return std::unexpected(std::string("truncated file"));
  }
}

std::expected<Image, std::string> to_image(std::unique_ptr<void, FreeDeleter> pixels, int x, int y, int bits) {
  Image img;
  img.width = static_cast<std::uint32_t>(x);
  img.height = static_cast<std::uint32_t>(y);
  std::size_t count = std::size_t(img.width) * img.height * 4;
  try {
    img.rgba.resize(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected("image needs more than the 512 MiB decode limit");
  }
  if (bits == 16) {
    const auto* p = static_cast<const std::uint16_t*>(pixels.get());
    for (std::size_t i = 0; i < count; ++i) img.rgba[i] = static_cast<std::uint8_t>(p[i] >> 8);
  } else if (count > 0) {
    std::memcpy(img.rgba.data(), pixels.get(), count);
  }
  return img;
}

}  // namespace

std::expected<Image, std::string> stb_decode(int fd, StbFormat format, std::uint32_t edge) {
  // The size from the header (both formats keep it in fixed places), for
  // the budget: the decoder's RGBA and our copy of it, and the fitting.
  std::uint8_t h[24];
  auto got = read_full(fd, h, sizeof h);
  if (!got) return std::unexpected(errno_text(got.error()));
  Dims dims{};
  if (format == StbFormat::tga && *got >= 18) {
    dims = Dims{std::uint32_t(h[12] | h[13] << 8), std::uint32_t(h[14] | h[15] << 8)};
  } else if (format == StbFormat::png && *got >= 24) {
    auto be32 = [](const std::uint8_t* p) {
      return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    dims = Dims{be32(h + 16), be32(h + 20)};
  }
  if (auto budget = check_thumb_budget(dims, edge, mul_sat(mul_sat(dims.width, dims.height), 8)); !budget) {
    return std::unexpected(budget.error());
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
  Source src(fd);
  int x = 0, y = 0, comp = 0;
  stb::stbi__result_info ri{};
  ri.bits_per_channel = 8;
  auto raw = guarded(src, [&]() -> void* {
    switch (format) {
      case StbFormat::png: return stb::stbi__png_load(&src.context, &x, &y, &comp, 4, &ri);
      case StbFormat::tga: return stb::stbi__tga_load(&src.context, &x, &y, &comp, 4, &ri);
    }
    return nullptr;
  });
  if (!raw) return std::unexpected(raw.error());
  std::unique_ptr<void, FreeDeleter> pixels(*raw);
  if (!pixels) return std::unexpected(failure(src, "corrupt image"));
  return to_image(std::move(pixels), x, y, ri.bits_per_channel);
}

std::expected<Dims, std::string> hdr_dims(int fd) {
  Source src(fd);
  int x = 0, y = 0, comp = 0;
  auto ok = guarded(src, [&] { return stb::stbi__hdr_info(&src.context, &x, &y, &comp); });
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::unexpected(failure(src, "not a Radiance HDR header"));
  return Dims{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

std::expected<Image, std::string> hdr_decode(int fd, std::uint32_t edge) {
  // The reader holds float RGBA for the whole image, beside which the 8-bit
  // result is made and then fitted to the thumbnail; refuse a declared size
  // past the limit before anything is allocated.
  auto dims = hdr_dims(fd);
  if (!dims) return std::unexpected(dims.error());
  const std::uint64_t area = mul_sat(dims->width, dims->height);
  if (mul_sat(area, 16) > kDecodeLimit) return std::unexpected(std::string(kBudgetError));
  if (auto budget = check_thumb_budget(*dims, edge, area * 20); !budget) return std::unexpected(budget.error());
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
  Source src(fd);
  int x = 0, y = 0, comp = 0;
  stb::stbi__result_info ri{};
  auto raw = guarded(src, [&]() -> void* { return stb::stbi__hdr_load(&src.context, &x, &y, &comp, 4, &ri); });
  if (!raw) return std::unexpected(raw.error());
  std::unique_ptr<void, FreeDeleter> pixels(*raw);
  if (!pixels) return std::unexpected(failure(src, "corrupt Radiance HDR file"));
  Image img;
  img.width = static_cast<std::uint32_t>(x);
  img.height = static_cast<std::uint32_t>(y);
  std::size_t count = std::size_t(img.width) * img.height;
  try {
    img.rgba.resize(count * 4);
  } catch (const std::bad_alloc&) {
    return std::unexpected("image needs more than the 512 MiB decode limit");
  }
  const auto* f = static_cast<const float*>(pixels.get());
  tonemap_rgba(f, img.rgba.data(), count);
  return img;
}

}  // namespace tovel::assets::detail
