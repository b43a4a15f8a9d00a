// Fuzz targets of the package reader, one per layer (TOVEL_SBSAR_FUZZ):
//   7z     the input is a package file: container, decoders, XML and model
//   lzma   byte 0 the properties byte, bytes 1-3 the bound (LE, < 16 MiB), then the stream
//   lzma2  bytes 0-2 the bound (LE), then the stream
//   xml    the input is a description document: XML reader and model
// Any crash, hang, leak or sanitizer report is a finding; error answers are
// the expected outcome for most inputs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <tovel/core/text.h>
#include <tovel/sbsar/description_reader.h>
#include <tovel/sbsar/lzma.h>
#include <tovel/sbsar/xml.h>

#ifndef TOVEL_SBSAR_FUZZ
#error "TOVEL_SBSAR_FUZZ names the layer"
#endif

namespace {

std::uint32_t le24(const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16); }

void describe_text(std::string_view text) {
  auto root = tovel::sbsar::parse_xml(tovel::replace_invalid_utf8(text));
  if (!root) return;
  std::vector<tovel::sbsar::SbsGraph> graphs;
  if (!tovel::sbsar::append_description_graphs(*root, graphs)) return;
  for (const auto& g : graphs) (void)tovel::sbsar::to_json(g).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view layer = TOVEL_SBSAR_FUZZ;
  if (layer == "7z") {
    // The reader wants a seekable file: an anonymous one in memory.
    const int fd = ::memfd_create("fuzz-7z", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    auto graphs = tovel::sbsar::read_sbsar_description(fd);
    if (graphs)
      for (const auto& g : *graphs) (void)tovel::sbsar::to_json(g).dump();
    ::close(fd);
  } else if (layer == "lzma") {
    if (size < 4) return 0;
    const std::uint8_t props[] = {data[0]};
    (void)tovel::sbsar::lzma_decode(props, std::span(data + 4, size - 4), le24(data + 1));
  } else if (layer == "lzma2") {
    if (size < 3) return 0;
    (void)tovel::sbsar::lzma2_decode(std::span(data + 3, size - 3), le24(data));
  } else if (layer == "xml") {
    describe_text(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
