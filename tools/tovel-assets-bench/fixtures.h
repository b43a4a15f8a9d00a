#pragma once
// Generators of asset files for the tests and the benchmark: every fixture
// is made by code, never committed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::assets::fixtures {

// A deterministic picture (gradients, rings and a little noise, so that
// codecs see realistic content): w * h pixels of `channels` 8-bit samples.
// With 4 channels, alpha is 255 unless `translucent`.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, int channels, bool translucent = false);

void write_bytes(const std::filesystem::path& path, std::string_view bytes);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int channels,
               bool translucent = false);
// A PNG of the given pixels (w * h samples of `channels` bytes).
void write_png_pixels(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int channels,
                      const std::vector<std::uint8_t>& px);
// A PNG through libpng: 8 or 16 bits per sample (16-bit samples repeat the
// 8-bit picture's byte in both halves), optionally Adam7-interlaced.
void write_png_with(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int channels, int depth,
                    bool interlaced);
void write_jpeg(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int quality = 90);
void write_tga(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int channels);
void write_hdr(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, float value);
void write_exr(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, float value);
// A version-1 RGB(A) Photoshop document with its flattened composite only.
std::vector<std::uint8_t> psd_bytes(std::uint32_t w, std::uint32_t h, int channels, int depth = 8);
void write_psd(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int channels);
std::string svg_text(double w, double h, bool translucent);

// Models.
// A grid of quads: `objects` objects of quads_per_object quads each.
std::string obj_text(std::uint32_t objects, std::uint32_t quads_per_object);
// glTF JSON for meshes with one indexed triangle primitive each.
std::string gltf_json(std::uint32_t meshes, std::uint32_t indices_per_mesh);
// The same document in a binary container (with an empty BIN chunk).
std::vector<std::uint8_t> glb_bytes(const std::string& json);
std::vector<std::uint8_t> stl_binary(std::uint32_t triangles, std::string_view header = "tovel");
std::string stl_ascii(std::uint32_t triangles);

// Full decode of a stored image (PNG, JPEG, TGA, PSD) to 8-bit RGBA, for
// checking what a thumbnail holds. Empty when the file does not decode.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
Decoded decode(const std::filesystem::path& path);

// A file of `size` bytes of deterministic pseudo-random content.
void write_random(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed = 1);

}  // namespace tovel::assets::fixtures
