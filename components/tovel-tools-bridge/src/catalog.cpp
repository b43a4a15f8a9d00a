/*
 * Lists the tools built into the application and checks tool names. The table is fixed at compile
 * time, and a chip sees just the entries its grants name.
 */
#include "tovel/tools/catalog.h"

namespace tovel::tools {

namespace {

struct CatalogEntry {
  const char* name;
  const char* label;
  const char* description;
  const char* version;
};

constexpr CatalogEntry kCatalog[] = {
    {"sagethumbs2k", "TGA / EXR thumbnails (SageThumbs 2K)",
     "Adds Windows File Explorer thumbnails for .tga and .exr (plus 300+ other formats). Free, open-source shell "
     "extension.",
     "2.5.0"},
};

}  // namespace

// An entry needs its own grant, here "tools:install:sagethumbs2k"; without a match the answer is
// an empty array and not an error.
Json tools_catalog_for(const std::set<std::string>& grants) {
  Json out = Json::array();
  for (const auto& e : kCatalog) {
    if (!grants.contains(std::string("tools:install:") + e.name)) continue;
    Json o = Json::object();
    o["name"] = e.name;
    o["label"] = e.label;
    o["description"] = e.description;
    o["version"] = e.version;
    o["canInstall"] = false;
    out.push_back(std::move(o));
  }
  return out;
}

bool is_builtin_tool(std::string_view name) {
  for (const auto& e : kCatalog)
    if (name == e.name) return true;
  return false;
}

// Checks form, not existence: 2 to 40 lower-case ASCII letters, digits or hyphens, with no hyphen
// first. "a-1" passes, "-a1" and "A1" do not.
bool is_valid_tool_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 40) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

ApiError install_unsupported_here() {
  return command_error(ApiErrorCode::InvalidState, "installing this tool is only supported on Windows");
}
ApiError scripts_unsupported_here() {
  return command_error(ApiErrorCode::InvalidState, "running scripts is only supported on Windows");
}

}  // namespace tovel::tools
