/*
 * Builds test images, models and raw data from code and writes them to disk, with the same bytes
 * of input on every call. Most image writers take their pixels from picture and pass them to stb,
 * libpng or the PSD builder, while HDR and EXR fill float pixels of their own. The model builders
 * and svg_text return the finished document in memory, and the caller stores it with write_bytes.
 * The writers throw when a file cannot be written, and decode reads an image back as RGBA.
 */
#include "fixtures.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <ImfRgbaFile.h>
#include <ImfArray.h>
#include <png.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

namespace tovel::assets::fixtures {

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, int channels, bool translucent) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * channels);
  // The fixed starting value makes the noise repeat exactly. It advances once per pixel across the
  // whole picture, so a pixel's noise depends on the width as well as on its position.
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      double fx = double(x) / std::max(1u, w), fy = double(y) / std::max(1u, h);
      double ring = 0.5 + 0.5 * std::sin(40.0 * std::hypot(fx - 0.5, fy - 0.5));
      // The top four bits of the noise add 0 to 15 to the blue ramp, and the division by 1.1 keeps
      // the sum within a byte: (255 + 15) / 1.1 is about 245.
      std::uint8_t v[4] = {static_cast<std::uint8_t>(255 * fx), static_cast<std::uint8_t>(255 * ring),
                           static_cast<std::uint8_t>((255 * fy + (noise >> 28)) / 1.1), 255};
      if (translucent) v[3] = static_cast<std::uint8_t>(255 * fy);
      std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * channels;
      // A one-channel picture takes the rings, not the horizontal ramp. Otherwise the first
      // channels values of v are copied, so channels may be at most 4.
      if (channels == 1) {
        p[0] = v[1];
      } else {
        for (int c = 0; c < channels; ++c) p[c] = v[c];
      }
    }
  }
  return px;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check is enough for both steps: if opening failed the stream is already in a failed state
  // and the write does nothing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  write_bytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {
void check(int ok, const std::filesystem::path& path) {
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}
}  // namespace

void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int channels, bool translucent) {
  write_png_pixels(path, w, h, channels, picture(w, h, channels, translucent));
}

void write_png_pixels(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int channels,
                      const std::vector<std::uint8_t>& px) {
  // This is a global setting of the stb writer, so it is set on each call. A low level trades file
  // size for quicker generation.
  stbi_write_png_compression_level = 3;
  check(stbi_write_png(path.c_str(), int(w), int(h), channels, px.data(), int(w) * channels), path);
}

void write_png_with(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int channels, int depth,
                    bool interlaced) {
  auto px = picture(w, h, channels);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this must be set before the first call that
  // writes. The branch releases the structures and the file, then turns the error into an
  // exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    throw std::runtime_error("png write failed: " + path.string());
  }
  png_init_io(png, f);
  png_set_compression_level(png, 3);
  const int type = channels == 1 ? PNG_COLOR_TYPE_GRAY
                   : channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                   : channels == 3 ? PNG_COLOR_TYPE_RGB
                                   : PNG_COLOR_TYPE_RGBA;
  png_set_IHDR(png, info, w, h, depth, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // depth must be 8 or 16, since the division gives whole bytes per sample. A 3840-pixel RGB row
  // at 16 bits takes 3840 * 3 * 2 = 23040 bytes.
  const std::size_t row = std::size_t(w) * channels * (depth / 8);
  std::vector<std::uint8_t> bytes(row * h);
  for (std::size_t i = 0; i < px.size(); ++i) {
    if (depth == 16) {
      // Repeating the byte scales the full 8-bit range onto the full 16-bit range, 255 becoming
      // 65535, and makes the byte order irrelevant.
      bytes[2 * i] = px[i], bytes[2 * i + 1] = px[i];
    } else {
      bytes[i] = px[i];
    }
  }
  std::vector<png_bytep> rows(h);
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = bytes.data() + y * row;
  // libpng takes the whole image as row pointers here, which lets it make the several passes that
  // interlacing needs. The rows point into bytes, which must stay alive until the write is done.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void write_jpeg(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int quality) {
  auto px = picture(w, h, 3);
  check(stbi_write_jpg(path.c_str(), int(w), int(h), 3, px.data(), quality), path);
}

void write_tga(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int channels) {
  auto px = picture(w, h, channels);
  // Another global of the stb writer; it selects run-length encoded output.
  stbi_write_tga_with_rle = 1;
  check(stbi_write_tga(path.c_str(), int(w), int(h), channels, px.data()), path);
}

void write_hdr(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, float value) {
  // Every sample has the same value, which may exceed 1, so the image is one flat colour in high
  // dynamic range.
  std::vector<float> px(std::size_t(w) * h * 3, value);
  check(stbi_write_hdr(path.c_str(), int(w), int(h), 3, px.data()), path);
}

void write_exr(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, float value) {
  // The array is indexed row first, hence h before w. Green rises from 0 at the left to just under
  // value at the right, while red and blue stay constant.
  Imf::Array2D<Imf::Rgba> px(h, w);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) px[y][x] = Imf::Rgba(value, value * x / std::max(1u, w), value, 1.0f);
  }
  Imf::RgbaOutputFile file(path.c_str(), int(w), int(h), Imf::WRITE_RGBA);
  // Strides are counted in pixels: 1 to the next column, w to the next row. The buffer must be set
  // before writePixels. OpenEXR reports failures by throwing.
  file.setFrameBuffer(&px[0][0], 1, w);
  file.writePixels(int(h));
}

std::vector<std::uint8_t> psd_bytes(std::uint32_t w, std::uint32_t h, int channels, int depth) {
  std::vector<std::uint8_t> b;
  // PSD numbers are big-endian, so the high byte goes first: 4000 is stored as 0F A0.
  auto u16 = [&](unsigned v) { b.push_back(std::uint8_t(v >> 8)), b.push_back(std::uint8_t(v)); };
  auto u32 = [&](std::uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); };
  for (char c : std::string_view("8BPS")) b.push_back(std::uint8_t(c));
  u16(1);
  b.insert(b.end(), 6, 0);
  u16(unsigned(channels));
  u32(h);
  u32(w);
  u16(unsigned(depth));
  u16(3);  // RGB
  u32(0);  // colour mode data
  u32(0);  // image resources
  u32(0);  // layers and masks
  u16(0);  // raw image data, one plane per channel
  // Four channels are always generated so that the index i * 4 + c holds for 3 or 4 stored
  // channels; the alpha plane varies only when it is stored.
  auto px = picture(w, h, 4, channels == 4);
  int bytes_per_sample = depth / 8;
  // Samples are stored plane by plane, all red, then all green and so on, unlike the interleaved
  // source. At 16 bits the byte is written twice, so 0x80 becomes 0x8080.
  for (int c = 0; c < channels; ++c) {
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
      for (int k = 0; k < bytes_per_sample; ++k) b.push_back(px[i * 4 + c]);
    }
  }
  return b;
}

void write_psd(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int channels) {
  write_bytes(path, psd_bytes(w, h, channels));
}

std::string svg_text(double w, double h, bool translucent) {
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
                  std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(w) + " " + std::to_string(h) + "\">";
  // Without this full-size rectangle the area around the circle and text stays transparent, which
  // is all that translucent changes.
  if (!translucent) s += "<rect width=\"100%\" height=\"100%\" fill=\"#204080\"/>";
  s += "<circle cx=\"" + std::to_string(w / 2) + "\" cy=\"" + std::to_string(h / 2) + "\" r=\"" +
       std::to_string(std::min(w, h) / 3) + "\" fill=\"#e0a030\"/>";
  s += "<text x=\"2\" y=\"" + std::to_string(h - 2) + "\" font-size=\"" + std::to_string(h / 6) +
       "\" fill=\"white\">Tovel</text></svg>";
  return s;
}

std::string obj_text(std::uint32_t objects, std::uint32_t quads_per_object) {
  std::string s = "# generated\nmtllib missing.mtl\n";
  // Counts the vertices written so far and is not reset per object, because OBJ indices run
  // through the whole file.
  std::uint64_t base = 0;
  for (std::uint32_t o = 0; o < objects; ++o) {
    s += "o part" + std::to_string(o) + "\n";
    for (std::uint32_t q = 0; q < quads_per_object; ++q) {
      s += "v " + std::to_string(q) + " 0 " + std::to_string(o) + "\nv " + std::to_string(q + 1) + " 0 " +
           std::to_string(o) + "\nv " + std::to_string(q + 1) + " 1 " + std::to_string(o) + "\nv " +
           std::to_string(q) + " 1 " + std::to_string(o) + "\nvn 0 0 1\n";
      // Indices start at 1, and each quad adds four vertices but one normal. For the second quad
      // base is 4, so the face uses vertices 5 to 8 and normal 2.
      std::string n = std::to_string(base / 4 + 1);
      s += "f " + std::to_string(base + 1) + "//" + n + " " + std::to_string(base + 2) + "//" + n + " " +
           std::to_string(base + 3) + "//" + n + " " + std::to_string(base + 4) + "//" + n + "\n";
      base += 4;
    }
  }
  return s;
}

std::string gltf_json(std::uint32_t meshes, std::uint32_t indices_per_mesh) {
  std::string s = R"({"asset":{"version":"2.0"},"accessors":[)";
  for (std::uint32_t m = 0; m < meshes; ++m) {
    if (m) s += ",";
    // Each mesh owns two accessors in a row, indices first and positions second, and the mesh loop
    // below relies on that order: mesh 3 refers to accessors 6 and 7. Only counts are declared; no
    // buffers are described.
    s += R"({"componentType":5125,"count":)" + std::to_string(indices_per_mesh) + R"(,"type":"SCALAR"},)";
    s += R"({"componentType":5126,"count":)" + std::to_string(indices_per_mesh) + R"(,"type":"VEC3"})";
  }
  s += R"(],"meshes":[)";
  for (std::uint32_t m = 0; m < meshes; ++m) {
    if (m) s += ",";
    s += R"({"primitives":[{"attributes":{"POSITION":)" + std::to_string(2 * m + 1) + R"(},"indices":)" +
         std::to_string(2 * m) + "}]}";
  }
  s += "]}";
  return s;
}

std::vector<std::uint8_t> glb_bytes(const std::string& json) {
  // Chunks in the container must be a multiple of four bytes long, and JSON is padded with spaces
  // so that it still parses.
  std::string padded = json;
  while (padded.size() % 4) padded += ' ';
  std::vector<std::uint8_t> b;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  };
  for (char c : std::string_view("glTF")) b.push_back(std::uint8_t(c));
  u32(2);
  // The total length covers the 12-byte file header, the 8-byte JSON chunk header, the padded text
  // and the 8-byte header of the empty last chunk. A 10-byte document is padded to 12 and gives
  // 40.
  u32(std::uint32_t(12 + 8 + padded.size() + 8));
  u32(std::uint32_t(padded.size()));
  u32(0x4E4F534A);
  b.insert(b.end(), padded.begin(), padded.end());
  u32(0);
  u32(0x004E4942);
  return b;
}

std::vector<std::uint8_t> stl_binary(std::uint32_t triangles, std::string_view header) {
  std::vector<std::uint8_t> b(80, ' ');
  // Longer headers are cut at 80 bytes and shorter ones leave spaces behind, so the triangle count
  // always starts at byte 80.
  std::copy(header.begin(), header.begin() + std::min<std::size_t>(80, header.size()), b.begin());
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(triangles >> (8 * i)));
  // Each triangle record takes 50 bytes, so a million triangles give 50,000,084 bytes. The records
  // are all zero: the count is right but the triangles have no area.
  b.resize(84 + std::size_t(triangles) * 50, 0);
  return b;
}

// Repeats one identical facet, so the text grows with the count while the bounds stay those of a
// single triangle.
std::string stl_ascii(std::uint32_t triangles) {
  std::string s = "solid gen\n";
  for (std::uint32_t t = 0; t < triangles; ++t) {
    s += "  facet normal 0 0 1\n    outer loop\n      vertex 0 0 0\n      vertex 1 0 0\n      vertex 0 1 0\n"
         "    endloop\n  endfacet\n";
  }
  s += "endsolid gen\n";
  return s;
}

Decoded decode(const std::filesystem::path& path) {
  Decoded d;
  int comp = 0;
  // Asking for 4 channels makes stb convert any source to RGBA, so the size below uses 4 whatever
  // comp reports. The buffer belongs to stb and is freed after the copy.
  stbi_uc* px = stbi_load(path.c_str(), &d.width, &d.height, &comp, 4);
  if (!px) return {};
  d.rgba.assign(px, px + std::size_t(d.width) * d.height * 4);
  stbi_image_free(px);
  return d;
}

void write_random(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // One block is 131072 words of 8 bytes, or 1 MiB, so memory use stays the same for any file
  // size.
  std::vector<std::uint64_t> block(1 << 17);
  // Adding 1 lets seed 0 start from 1; from a state of zero the shifts and xors below would
  // produce nothing but zeros.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (size > 0) {
    for (auto& v : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      v = x;
    }
    // The last block may be used only in part, so size need not be a multiple of 8. The stream
    // keeps any earlier failure, and the check after the loop reports it.
    std::uint64_t n = std::min<std::uint64_t>(size, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tovel::assets::fixtures
