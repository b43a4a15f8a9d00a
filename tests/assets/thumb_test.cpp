#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <fixtures.h>
#include <tovel/assets/hash.h>
#include <tovel/assets/sniff.h>
#include <tovel/assets/thumb.h>

#include "codecs.h"
#include "io.h"
#include "temp_dir.h"

namespace tovel::assets {
namespace {

using testing::TempDir;

struct Made {
  ThumbOut out;
  fixtures::Decoded pixels;
};

// Makes the thumbnail of `file` under its real content hash and decodes
// what was stored.
Made thumb_of(const std::filesystem::path& file, const std::string& ext, std::uint32_t edge,
              const std::filesystem::path& pool) {
  auto hash = hash_file_hex(file);
  EXPECT_TRUE(hash);
  auto t = make_thumb(file, ext, *hash, edge, pool);
  EXPECT_TRUE(t) << file << ": " << t.error();
  if (!t) return {};
  EXPECT_EQ(t->rel, hash->substr(0, 2) + "/" + *hash + t->rel.substr(t->rel.rfind('.')));
  auto px = fixtures::decode(pool / t->rel);
  EXPECT_EQ(px.width, int(t->width)) << t->rel;
  EXPECT_EQ(px.height, int(t->height)) << t->rel;
  return {*t, px};
}

std::string ext_of(const ThumbOut& t) { return t.rel.substr(t.rel.rfind('.') + 1); }

TEST(Thumb, FitsEveryFormatAndPicksTheEncoding) {
  TempDir dir;
  const auto pool = dir / "pool";
  fixtures::write_jpeg(dir / "big.jpg", 4000, 3000);
  fixtures::write_png(dir / "small.png", 300, 200, 3);
  fixtures::write_png(dir / "glass.png", 300, 200, 4, true);
  fixtures::write_png(dir / "strip.png", 10000, 3, 3);
  fixtures::write_tga(dir / "a.tga", 1024, 256, 4);
  fixtures::write_exr(dir / "a.exr", 640, 480, 2.0f);
  fixtures::write_hdr(dir / "a.hdr", 100, 1000, 0.5f);
  fixtures::write_psd(dir / "a.psd", 1030, 700, 3);
  fixtures::write_psd(dir / "alpha.psd", 60, 40, 4);
  fixtures::write_bytes(dir / "a.svg", fixtures::svg_text(16, 8, false));
  fixtures::write_bytes(dir / "clear.svg", fixtures::svg_text(100, 100, true));

  struct Case {
    const char* file;
    const char* ext;
    std::uint32_t w, h;
    const char* stored;
  };
  const Case cases[] = {
      {"big.jpg", "JPG", 512, 384, "jpg"},   {"small.png", "png", 300, 200, "jpg"},
      {"glass.png", "png", 300, 200, "png"}, {"strip.png", "png", 512, 1, "jpg"},
      {"a.tga", "tga", 512, 128, "jpg"},     {"a.exr", "exr", 512, 384, "jpg"},
      {"a.hdr", "hdr", 51, 512, "jpg"},      {"a.psd", "psd", 512, 348, "jpg"},
      {"alpha.psd", "psd", 60, 40, "png"},   {"a.svg", "svg", 512, 256, "jpg"},
      {"clear.svg", "svg", 512, 512, "png"},
  };
  for (const auto& c : cases) {
    auto made = thumb_of(dir / c.file, c.ext, 512, pool);
    EXPECT_EQ(made.out.width, c.w) << c.file;
    EXPECT_EQ(made.out.height, c.h) << c.file;
    EXPECT_EQ(ext_of(made.out), c.stored) << c.file;
  }
}

TEST(Thumb, PixelsSurviveTheRoundTrip) {
  TempDir dir;
  const auto pool = dir / "pool";
  // Tone mapping: 1.0 maps to 186, 0 to 0, huge values close to 255. Uniform
  // colours come through JPEG quality 80 within a step.
  const std::pair<float, int> hdr_cases[] = {{1.0f, 186}, {0.0f, 0}, {60000.0f, 255}};
  for (auto [value, byte] : hdr_cases) {
    auto file = dir / ("v" + std::to_string(int(value)) + ".hdr");
    fixtures::write_hdr(file, 16, 16, value);
    auto made = thumb_of(file, "hdr", 512, pool);
    ASSERT_FALSE(made.pixels.rgba.empty());
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(made.pixels.rgba[c], byte, 1) << value;
  }
  // A translucent SVG is stored as PNG with its fully transparent pixels
  // 0,0,0,0 and the drawn circle unpremultiplied back to its colour.
  fixtures::write_bytes(dir / "clear.svg", fixtures::svg_text(64, 64, true));
  auto svg = thumb_of(dir / "clear.svg", "svg", 64, pool);
  ASSERT_EQ(ext_of(svg.out), "png");
  const std::uint8_t* corner = svg.pixels.rgba.data();
  EXPECT_EQ(std::vector<int>(corner, corner + 4), (std::vector<int>{0, 0, 0, 0}));
  const std::uint8_t* centre = svg.pixels.rgba.data() + (32 * 64 + 32) * 4;
  EXPECT_EQ(std::vector<int>(centre, centre + 4), (std::vector<int>{0xe0, 0xa0, 0x30, 255}));
}

TEST(Thumb, StoredEntryIsAnsweredAsIs) {
  TempDir dir;
  const auto pool = dir / "pool";
  fixtures::write_png(dir / "a.png", 800, 400, 3);
  auto first = thumb_of(dir / "a.png", "png", 512, pool);
  ASSERT_EQ(first.out.width, 512u);
  const auto stored = pool / first.out.rel;
  struct stat before {};
  ASSERT_EQ(::stat(stored.c_str(), &before), 0);

  // The source is gone: a second call decodes nothing and answers the
  // stored size whatever the edge, even for an extension it cannot decode.
  std::filesystem::remove(dir / "a.png");
  const std::string hash = first.out.rel.substr(3, 64);
  for (const char* ext : {"png", "xyz", "psd"}) {
    auto again = make_thumb(dir / "a.png", ext, hash, 64, pool);
    ASSERT_TRUE(again) << ext << ": " << again.error();
    EXPECT_EQ(again->rel, first.out.rel);
    EXPECT_EQ(again->width, 512u);
    EXPECT_EQ(again->height, 256u);
  }
  struct stat after {};
  ASSERT_EQ(::stat(stored.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A model extension is refused even when an entry exists.
  auto model = make_thumb(dir / "a.glb", "GLB", hash, 512, pool);
  ASSERT_FALSE(model);
  EXPECT_TRUE(model.error().starts_with("make_thumb: ")) << model.error();
  EXPECT_NE(model.error().find("glb"), std::string::npos);
  EXPECT_TRUE(model.error().ends_with("3D thumbs come from the UI bake-back")) << model.error();
}

TEST(Thumb, ArgumentRefusals) {
  TempDir dir;
  fixtures::write_png(dir / "a.png", 4, 4, 3);
  const std::string bad_hash = "make_thumb: asset_hash_hex must be bare ascii hex (>= 2 chars)";
  for (const char* hash : {"", "a", "ab/cd", "ab.", "zz", "../etc"}) {
    auto got = make_thumb(dir / "a.png", "png", hash, 512, dir / "pool");
    ASSERT_FALSE(got) << hash;
    EXPECT_EQ(got.error(), bad_hash) << hash;
  }
  auto unsupported = make_thumb(dir / "a.png", "Gif", "abcd", 512, dir / "pool");
  EXPECT_EQ(unsupported.error(), "make_thumb: unsupported extension 'gif'");
  auto missing = make_thumb(dir / "none.png", "png", "abcd", 512, dir / "pool");
  EXPECT_EQ(missing.error(), "make_thumb: open: No such file or directory");
  auto missing_svg = make_thumb(dir / "none.svg", "svg", "abcd", 512, dir / "pool");
  EXPECT_EQ(missing_svg.error(), "make_thumb: open: No such file or directory");
  fixtures::write_bytes(dir / "flat.svg", std::string_view(R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"/>)"));
  EXPECT_EQ(make_thumb(dir / "flat.svg", "svg", "abcd", 512, dir / "pool").error(),
            "make_thumb: svg has a zero-sized viewport");
  fixtures::write_bytes(dir / "x.png", std::string_view("x"));
  EXPECT_EQ(make_thumb(dir / "x.png", "png", "abcd", 512, dir / "file-not-folder/x").error().substr(0, 12),
            "make_thumb: ");
}

// Truncated and hostile files fail with a message, write nothing, and leave
// the process running.
TEST(Thumb, TruncatedAndHostileFilesFailCleanly) {
  TempDir dir;
  const auto pool = dir / "pool";
  auto cut = [&](const std::string& name, double keep) {
    auto bytes = std::filesystem::file_size(dir / name);
    std::filesystem::resize_file(dir / name, static_cast<std::uintmax_t>(double(bytes) * keep));
  };
  fixtures::write_png(dir / "cut.png", 200, 200, 3);
  cut("cut.png", 0.6);
  fixtures::write_jpeg(dir / "cut.jpg", 200, 200);
  cut("cut.jpg", 0.6);
  fixtures::write_tga(dir / "cut.tga", 200, 200, 3);
  cut("cut.tga", 0.6);
  fixtures::write_hdr(dir / "cut.hdr", 200, 200, 1.0f);
  cut("cut.hdr", 0.6);
  fixtures::write_exr(dir / "cut.exr", 200, 200, 1.0f);
  cut("cut.exr", 0.6);
  fixtures::write_psd(dir / "cut.psd", 200, 200, 3);
  cut("cut.psd", 0.6);
  // Headers that promise more than the decode limit allows.
  auto huge_psd = fixtures::psd_bytes(1, 1, 3);
  for (int i : {14, 18}) huge_psd[i] = 0, huge_psd[i + 1] = 0x01, huge_psd[i + 2] = 0, huge_psd[i + 3] = 0;
  fixtures::write_bytes(dir / "huge.psd", huge_psd);
  auto zero_psd = fixtures::psd_bytes(1, 1, 3);
  zero_psd[21] = 0;  // width 0
  fixtures::write_bytes(dir / "zero.psd", zero_psd);
  fixtures::write_bytes(dir / "cmyk.psd", [] {
    auto b = fixtures::psd_bytes(2, 2, 3);
    b[25] = 4;  // CMYK colour mode
    return b;
  }());
  fixtures::write_bytes(dir / "junk.png", std::string(5000, '\x89'));
  fixtures::write_bytes(dir / "junk.exr", std::string("\x76\x2f\x31\x01\x02\0\0\0", 8) + std::string(300, '\xff'));
  fixtures::write_bytes(dir / "junk.svg", std::string_view("<svg><g><<<"));
  fixtures::write_bytes(dir / "ext.svg", std::string_view(
      R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="8" height="8">)"
      R"(<image width="8" height="8" xlink:href="/etc/passwd"/></svg>)"));

  const std::pair<const char*, const char*> failing[] = {
      {"cut.png", "make_thumb: decode: "},    {"cut.jpg", "make_thumb: decode: "},
      {"cut.tga", "make_thumb: decode: "},    {"cut.hdr", "make_thumb: decode: "},
      {"cut.exr", "make_thumb: decode: "},    {"cut.psd", "make_thumb: psd parse: "},
      {"huge.psd", "make_thumb: psd parse: "}, {"cmyk.psd", "make_thumb: psd parse: "},
      {"zero.psd", "make_thumb: psd "},       {"junk.png", "make_thumb: decode: "},
      {"junk.exr", "make_thumb: decode: "},   {"junk.svg", "make_thumb: svg parse: "},
  };
  for (const auto& [file, prefix] : failing) {
    auto ext = std::filesystem::path(file).extension().string().substr(1);
    auto got = make_thumb(dir / file, ext, "abcdef", 512, pool);
    ASSERT_FALSE(got) << file << " made " << got->rel;
    EXPECT_TRUE(got.error().starts_with(prefix)) << file << ": " << got.error();
  }
  EXPECT_FALSE(std::filesystem::exists(pool / "ab" / "abcdef.jpg"));
  EXPECT_FALSE(std::filesystem::exists(pool / "ab" / "abcdef.png"));
  // librsvg aborts on text too large for its layout; that costs this
  // thumbnail, not the process, and the next document still draws.
  const std::filesystem::path abort_svg = TOVEL_FINDINGS_DIR "/svg/svg-text-font-size-abort.svg";
  auto aborted = make_thumb(abort_svg, "svg", "abcdef", 64, pool);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), "make_thumb: svg render: stopped by SIGABRT");
  EXPECT_TRUE(sniff(abort_svg, "svg")) << "its size is still read";
  // An external reference is not loaded: the image draws nothing.
  auto ext = make_thumb(dir / "ext.svg", "svg", "0123", 8, pool);
  ASSERT_TRUE(ext) << ext.error();
  EXPECT_EQ(ext->rel, "01/0123.png");
}

// A header may declare a size whose decoder buffers alone are gigabytes, or
// an image (blank, a few bytes long) so wide that fitting it to the edge
// would be: the resampler's row accumulators and filter weights count in
// the budget too. Either is refused from its header, before anything that
// large is claimed. Measured in a child so the figure is this one call's peak.
TEST(Thumb, DeclaredSizesPastTheLimitAreRefusedBeforeDecoding) {
  TempDir dir;
  const auto pool = dir / "pool";
  const std::filesystem::path findings = TOVEL_FINDINGS_DIR "/exr";
  fixtures::write_bytes(dir / "huge.hdr", std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30000 +X 30000\n") +
                                             std::string(64, '\x02'));
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {findings / "exr-huge-line-buffer.exr", "exr"},
      // 16,776,706 x 3 and 67,108,864 x 1, one channel, no pixel data.
      {findings / "exr-wide-resize.exr", "exr"},
      {findings / "exr-wide-resize-1gib.exr", "exr"},
      {dir / "huge.hdr", "hdr"},
  };
  for (const auto& [file, ext] : cases) {
    int pipe_fd[2];
    ASSERT_EQ(::pipe(pipe_fd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto got = make_thumb(file, ext, "abcdef", 64, pool);
      std::string answer = got ? "made" : got.error();
      (void)!::write(pipe_fd[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(pipe_fd[1]);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
    ::close(pipe_fd[0]);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    EXPECT_EQ(answer, "make_thumb: decode: image needs more than the 512 MiB decode limit") << file;
    EXPECT_LT(usage.ru_maxrss, 100 * 1024) << file << ": peak RSS in KiB";
  }
}

// Two libraries read an EXR header: the core one behind the budget check and
// the RGBA one that decodes. A header they read differently (an attribute
// whose declared size does not match its type) is refused before the decoder
// allocates anything, here under an address-space limit far below the
// gigabytes its line buffers would ask for.
TEST(Thumb, AnExrHeaderTheReadersDisagreeOnIsRefusedBeforeAllocating) {
  TempDir dir;
  const auto pool = dir / "pool";
  const std::filesystem::path finding = TOVEL_FINDINGS_DIR "/exr/exr-core-header-mismatch.exr";
  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's current mappings plus 256 MiB.
    std::uint64_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t cap = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
    struct rlimit lim {cap, cap};
    ::setrlimit(RLIMIT_AS, &lim);
    auto got = make_thumb(finding, "exr", "abcdef", 512, pool);
    std::string answer = got ? "made" : got.error();
    (void)!::write(pipe_fd[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
  ::close(pipe_fd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(answer.starts_with("make_thumb: decode: inconsistent header: ")) << answer;
  // The size query refuses it as well, so nothing lists it as a 64 x 64 image.
  auto info = sniff(finding, "exr");
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().find("inconsistent header: "), std::string::npos) << info.error();
}

// PNG rows are resampled as they are inflated and JPEG is decoded at a DCT
// scale: the thumbnails keep the size of a full decode followed by the
// filter, and its content (PNG exactly; JPEG measured at 42-48 dB PSNR,
// held to 35).
TEST(Thumb, ReducedDecodesMatchTheFullSizePath) {
  TempDir dir;
  const auto pool = dir / "pool";
  auto reference = [](const std::filesystem::path& file, std::uint32_t edge) {
    auto full = fixtures::decode(file);
    detail::Image img{std::uint32_t(full.width), std::uint32_t(full.height), full.rgba};
    auto want = detail::fit_dims({img.width, img.height}, edge);
    return detail::resize_triangle(img, want.width, want.height);
  };
  auto psnr = [](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return se == 0 ? 1e9 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    double min_psnr;
  };
  const Case cases[] = {
      {"rgb.png", [](auto& p) { fixtures::write_png_with(p, 1001, 703, 3, 8, false); }, 1e9},
      {"deep.png", [](auto& p) { fixtures::write_png_with(p, 900, 1300, 4, 16, false); }, 1e9},
      {"grey.png", [](auto& p) { fixtures::write_png_with(p, 700, 300, 1, 8, false); }, 1e9},
      {"laced.png", [](auto& p) { fixtures::write_png_with(p, 640, 480, 3, 8, true); }, 1e9},
      {"small.png", [](auto& p) { fixtures::write_png_with(p, 100, 60, 2, 16, false); }, 1e9},
      {"photo.jpg", [](auto& p) { fixtures::write_jpeg(p, 4001, 2999); }, 35},
      {"odd.jpg", [](auto& p) { fixtures::write_jpeg(p, 1030, 517); }, 35},
      {"tiny.jpg", [](auto& p) { fixtures::write_jpeg(p, 300, 200); }, 35},
  };
  for (const auto& c : cases) {
    c.make(dir / c.name);
    const std::string ext = c.name.substr(c.name.find('.') + 1);
    auto ref = reference(dir / c.name, 512);
    auto made = thumb_of(dir / c.name, ext, 512, pool);
    ASSERT_EQ(made.out.width, ref.width) << c.name;
    ASSERT_EQ(made.out.height, ref.height) << c.name;
    // Through the same encoder, so only the decode and the filter differ.
    auto stored_ref = ext_of(made.out) == "jpg" ? detail::jpeg_encode(ref, 80) : detail::png_encode(ref);
    ASSERT_TRUE(stored_ref);
    fixtures::write_bytes(dir / ("ref." + ext_of(made.out)), *stored_ref);
    auto ref_px = fixtures::decode(dir / ("ref." + ext_of(made.out)));
    EXPECT_GE(psnr(made.pixels.rgba, ref_px.rgba), c.min_psnr) << c.name;
  }
  // EXR strips are tone-mapped and resampled as they are read (more than one
  // strip here): exactly the fitted full-size decode.
  fixtures::write_exr(dir / "wide.exr", 1500, 150, 3.0f);
  auto fd = detail::open_read(dir / "wide.exr");
  ASSERT_TRUE(fd);
  auto full = detail::exr_thumb_decode(fd->get(), 1500);
  auto fitted = detail::exr_thumb_decode(fd->get(), 512);
  ASSERT_TRUE(full && fitted);
  ASSERT_EQ(full->width, 1500u);
  auto want = detail::fit_dims({full->width, full->height}, 512);
  auto ref = detail::resize_triangle(*full, want.width, want.height);
  EXPECT_EQ(fitted->width, ref.width);
  EXPECT_EQ(fitted->height, ref.height);
  EXPECT_TRUE(fitted->rgba == ref.rgba);
}

TEST(Thumb, RacingWritersLeaveOneValidImage) {
  TempDir dir;
  const auto pool = dir / "pool";
  fixtures::write_png(dir / "a.png", 600, 300, 3);
  auto hash = *hash_file_hex(dir / "a.png");
  std::vector<std::expected<ThumbOut, std::string>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = make_thumb(dir / "a.png", "png", hash, 256, pool); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rel, hash.substr(0, 2) + "/" + hash + ".jpg");
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(pool / hash.substr(0, 2))) {
    names.push_back(e.path().filename().string());
  }
  ASSERT_EQ(names, std::vector<std::string>{hash + ".jpg"});
  auto px = fixtures::decode(pool / results[0]->rel);
  EXPECT_EQ(px.width, 256);
  EXPECT_EQ(px.height, 128);
  auto info = sniff(pool / results[0]->rel, "jpg");
  ASSERT_TRUE(info && *info);
}

}  // namespace
}  // namespace tovel::assets

#include "codecs.h"
#include "io.h"

namespace tovel::assets {
namespace {

// The table-driven tone mapping must agree with the formula everywhere:
// every float from 0 to beyond 2^20 in steps of a few thousand ulps, plus
// the special values.
TEST(ToneMap, FastPathMatchesTheFormula) {
  for (std::uint32_t bits = 0; bits < 0x49800000; bits += 997) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    ASSERT_EQ(detail::tonemap_colour_fast(v), detail::tonemap_colour(v)) << v;
  }
  for (float v : {-1.0f, 0.0f, 1.0f, 1e30f, INFINITY, -INFINITY, NAN}) {
    EXPECT_EQ(detail::tonemap_colour_fast(v), detail::tonemap_colour(v)) << v;
  }
  EXPECT_EQ(detail::tonemap_colour(1.0f), 186);
  EXPECT_EQ(detail::tonemap_colour(INFINITY), 0);
}

}  // namespace
}  // namespace tovel::assets
