/*
 * Forwards EXR and SVG calls to codec modules opened on first use. Each public function fetches
 * its module's cached load result, returns the load error if there is no table, and otherwise
 * calls through the table.
 */
#include "codec_modules.h"

#include <dlfcn.h>

#ifndef TOVEL_CODEC_DIR
#error "TOVEL_CODEC_DIR names the folder of the codec modules"
#endif

namespace tovel::assets::detail {
namespace {

// The module's table, or the loader's message. Loaded once per process and
// kept: a module is never unloaded, since threads may be inside it.
template <typename Table>
struct Loaded {
  const Table* table = nullptr;
  std::string error;
};

template <typename Table>
Loaded<Table> load(const char* file, const char* symbol) {
  // The slash makes dlopen open exactly this path instead of searching the library directories.
  const std::string path = std::string(TOVEL_CODEC_DIR) + "/" + file;
  // RTLD_NOW makes a missing dependency symbol fail here, as an error to return, not later in the
  // middle of a decode.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return {nullptr, std::string("codec module not loaded: ") + (why ? why : path.c_str())};
  }
  using Entry = const Table* (*)();
  // The cast is unchecked, so symbol and Table must match the extern "C" declarations in
  // codec_modules.h.
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, symbol));
  if (!entry) return {nullptr, std::string("codec module ") + path + " has no " + symbol};
  return {entry(), {}};
}

const Loaded<ExrModule>& exr() {
  // Concurrent first callers wait for this one load; a failure is kept too, so later calls repeat
  // its error without retrying.
  static const Loaded<ExrModule> m = load<ExrModule>("libtovel-codec-exr.so", "tovel_codec_exr");
  return m;
}

const Loaded<SvgModule>& svg() {
  static const Loaded<SvgModule> m = load<SvgModule>("libtovel-codec-svg.so", "tovel_codec_svg");
  return m;
}

}  // namespace

std::expected<Image, std::string> exr_thumb_decode(int fd, std::uint32_t edge) {
  const auto& m = exr();
  if (!m.table) return std::unexpected(m.error);
  return m.table->thumb_decode(fd, edge);
}

std::expected<SvgSize, std::string> svg_size(std::span<const std::uint8_t> data) {
  const auto& m = svg();
  if (!m.table) return std::unexpected(m.error);
  return m.table->size(data);
}

std::expected<Image, std::string> svg_render(std::span<const std::uint8_t> data, std::uint32_t edge) {
  const auto& m = svg();
  // Same prefix as the module's render puts on a document that does not parse.
  if (!m.table) return std::unexpected("svg parse: " + m.error);
  return m.table->render(data, edge);
}

}  // namespace tovel::assets::detail
