#pragma once
// An installed chip with only a web part: its manifest with the given grants
// under "{data}/plugins/{id}/1.0.0". `extra` adds manifest keys (a tile, a
// label); `ui` is the ui.js source (by default one that no shell accepts).
#include <filesystem>
#include <fstream>
#include <string>

#include "tovel/core/json.h"

namespace tovel::testing_support {

inline void write_ui_chip(const std::filesystem::path& data, const std::string& id, const Json& grants,
                          const Json& extra = Json::object(), const std::string& ui = "export default {};\n") {
  auto dir = data / "plugins" / id / "1.0.0";
  std::filesystem::create_directories(dir);
  Json m = {{"schemaVersion", 1},          {"id", id},
            {"version", "1.0.0"},          {"engineApiRange", "0.25.0"},
            {"entry", {{"ui", "ui.js"}}}, {"capabilities", {{"grants", grants}}}};
  m.update(extra);
  std::ofstream(dir / "manifest.json") << m.dump(2);
  std::ofstream(dir / "ui.js") << ui;
}

}  // namespace tovel::testing_support
