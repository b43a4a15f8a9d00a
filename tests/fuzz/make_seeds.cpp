// Writes a small seed corpus for every fuzz target: valid files of each
// format (and of each package reader layer), made by the same generators the
// tests use.
#include <cstdio>
#include <filesystem>

#include <fixtures.h>

#include "sbsar_seeds.h"

namespace fx = tovel::assets::fixtures;

// Builds the asset corpus under the one directory given on the command line, with a subfolder for
// each format. The dir helper creates a folder and hands back its path, so a write call prepares
// its own target. Some fixtures write the file themselves, while others return bytes or text for
// write_bytes to store. The package reader seeds go last, under the same root.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  auto dir = [&](const char* format) {
    auto d = root / format;
    std::filesystem::create_directories(d);
    return d;
  };
  fx::write_png(dir("png") / "rgb.png", 17, 9, 3);
  fx::write_png(dir("png") / "rgba.png", 8, 8, 4, true);
  fx::write_png(dir("png") / "grey.png", 5, 5, 1);
  fx::write_jpeg(dir("jpeg") / "a.jpg", 24, 16);
  fx::write_tga(dir("tga") / "rgb.tga", 9, 7, 3);
  fx::write_tga(dir("tga") / "rgba.tga", 4, 4, 4);
  fx::write_hdr(dir("hdr") / "a.hdr", 16, 8, 1.5f);
  fx::write_exr(dir("exr") / "a.exr", 12, 6, 2.0f);
  fx::write_psd(dir("psd") / "rgb.psd", 10, 6, 3);
  fx::write_bytes(dir("psd") / "rgba16.psd", fx::psd_bytes(4, 4, 4, 16));
  fx::write_bytes(dir("svg") / "a.svg", fx::svg_text(16, 8, false));
  fx::write_bytes(dir("svg") / "clear.svg", fx::svg_text(10, 30, true));
  fx::write_bytes(dir("gltf") / "a.gltf", fx::gltf_json(2, 6));
  fx::write_bytes(dir("glb") / "a.glb", fx::glb_bytes(fx::gltf_json(1, 9)));
  fx::write_bytes(dir("obj") / "a.obj", fx::obj_text(2, 3));
  // Negative indices count back from the latest vertex, so with three vertices -3, -2 and -1 name
  // 1, 2 and 3. The second face also leaves out the texture index.
  fx::write_bytes(dir("obj") / "mixed.obj",
                  std::string_view("v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvn 0 0 1\ng a\nf 1/1/1 2/1/1 3/1/1\nl 1 2\n"
                                   "p -1\no b\nf -3//1 -2//1 -1//1\n"));
  fx::write_bytes(dir("stl") / "bin.stl", fx::stl_binary(3));
  fx::write_bytes(dir("stl") / "ascii.stl", fx::stl_ascii(2));
  write_sbsar_seeds(root);
  return 0;
}
