#include "tovel/caps/roots_file.h"

#include <fstream>
#include <map>
#include <sstream>

#include "tovel/core/json.h"
#include "tovel/stores/store_io.h"

namespace tovel::caps {

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> load(std::string_view plugin_id) {
  std::map<std::string, std::string> out;
  std::ifstream in(roots_file_path(plugin_id), std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  // A file edited by hand may name an alias twice; the later entry is the
  // binding, and the others still count, rather than all of them reading as
  // none and the next bind dropping them.
  auto j = parse_json(ss.str());
  if (!j || !j->is_object()) return out;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

fs::path roots_file_path(std::string_view plugin_id) {
  return plugins_data_dir() / std::string(plugin_id) / "roots.json";
}

std::vector<RootBinding> read_root_bindings(std::string_view plugin_id) {
  std::vector<RootBinding> out;
  for (auto& [alias, path] : load(plugin_id)) out.push_back({alias, path});
  return out;
}

std::expected<void, std::string> store_root_binding(std::string_view plugin_id, std::string_view alias,
                                                    std::string_view path) {
  auto map = load(plugin_id);
  map[std::string(alias)] = std::string(path);
  fs::path file = roots_file_path(plugin_id);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  Json obj = Json::object();
  for (auto& [k, v] : map) obj[k] = v;  // std::map: ascending byte order
  std::string text;
  try {
    text = obj.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto w = write_atomic(file, text);
  if (!w) return std::unexpected(w.error().error ? os_error_text(w.error().error) : w.error().detail);
  return {};
}

}  // namespace tovel::caps
