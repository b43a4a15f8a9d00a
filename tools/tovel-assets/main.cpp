// tovel-assets: the asset analysis library from the shell.
//   tovel-assets hash FILE             the 64-hex BLAKE3 digest
//   tovel-assets sniff FILE            image facts as JSON (null for models)
//   tovel-assets stats FILE            triangle and mesh counts as JSON
//   tovel-assets thumb FILE EDGE POOL  makes the thumbnail, prints its path
// The extension of FILE picks the format. Failures print their message on
// stderr and exit 1; a wrong command line exits 2.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <tovel/assets/file_rules.h>
#include <tovel/assets/hash.h>
#include <tovel/assets/model_stats.h>
#include <tovel/assets/sniff.h>
#include <tovel/assets/thumb.h>

namespace {

int usage() {
  std::cerr << "usage: tovel-assets hash FILE | sniff FILE | stats FILE | thumb FILE EDGE POOL\n";
  return 2;
}

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

std::string ext_of(std::string_view path) {
  auto ext = tovel::assets::file_extension(path);
  return ext ? std::string(*ext) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovel::assets;
  if (argc < 3) return usage();
  const std::string_view cmd = argv[1];
  const std::string file = argv[2];
  if (cmd == "hash" && argc == 3) {
    auto h = hash_file_hex(file);
    if (!h) return fail(h.error());
    std::cout << *h << "\n";
    return 0;
  }
  if (cmd == "sniff" && argc == 3) {
    auto info = sniff(file, ext_of(file));
    if (!info) return fail(info.error());
    std::cout << to_json(*info).dump() << "\n";
    return 0;
  }
  if (cmd == "stats" && argc == 3) {
    auto stats = model_stats(file, ext_of(file));
    if (!stats) return fail(stats.error());
    std::cout << to_json(*stats).dump() << "\n";
    return 0;
  }
  if (cmd == "thumb" && argc == 5) {
    std::string_view edge_text = argv[3];
    std::uint32_t edge = 0;
    auto [end, ec] = std::from_chars(edge_text.data(), edge_text.data() + edge_text.size(), edge);
    if (ec != std::errc() || end != edge_text.data() + edge_text.size()) return usage();
    auto hash = hash_file_hex(file);
    if (!hash) return fail("hash: " + hash.error());
    const std::filesystem::path pool = argv[4];
    auto thumb = make_thumb(file, ext_of(file), *hash, edge, pool);
    if (!thumb) return fail(thumb.error());
    std::cout << (pool / thumb->rel).string() << "\n";
    return 0;
  }
  return usage();
}
