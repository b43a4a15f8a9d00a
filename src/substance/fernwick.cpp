/*
 * Reports the state of a Fernwick tool-set folder as JSON, drawn from small text files,
 * environment variables and directory checks. fernwick_status gathers it all: it reads files
 * through read_small_text and key_value_map, and tests the module path through path_list_contains,
 * which normalizes both sides before comparing. It takes the root as given, so check_fernwick_root
 * has to come first. Nothing is written to disk, and a file that cannot be read shows up as an
 * empty object instead of an error.
 */
#include "fernwick.h"

#include <cstdlib>

#include "sbs_render.h"
#include "tovel/core/text.h"
#include "tovel/stores/store_io.h"

namespace tovel::substance {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetupFile = "S:\\Fernwick\\setup\\artist\\artist_setup.bat";

// Changes only A to Z, so the bytes of other UTF-8 characters pass through and the locale plays no
// part.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::string> env_lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A value that is not valid UTF-8 is treated as if the variable were unset.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::pair<std::string, std::string>> parse_key_value_line(std::string_view line) {
  // The split is at the first colon, so the value may hold more of them: "Time: 10:30" gives the
  // key time and the value 10:30.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string key = ascii_lower(std::string(trim_unicode_ws(line.substr(0, colon))));
  // A key is at most 40 bytes of ASCII letters, digits, dashes and underscores. A line of prose
  // such as "see the note: x" is dropped because of the spaces before its colon.
  if (key.empty() || key.size() > 40) return std::nullopt;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return std::nullopt;
  return std::pair{key, std::string(trim_unicode_ws(line.substr(colon + 1)))};
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::string read_small_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return "";
  auto size = fs::file_size(path, ec);
  // Tested before reading to keep a huge file out of memory, and once more on the bytes read, as
  // the file may have grown in between.
  if (ec || size > 16384) return "";
  auto bytes = read_file_bytes(path);
  if (!bytes || bytes->size() > 16384 || !is_valid_utf8(*bytes)) return "";
  return *bytes;
}

std::map<std::string, std::string> key_value_map(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto kv = parse_key_value_line(line)) out[kv->first] = kv->second;  // the file's last pair wins
  }
  return out;
}

std::string expand_percent_vars(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto open = text.find('%', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      // A percent sign without a partner is kept, along with the rest of the text.
      out.append(text.substr(open));
      return out;
    }
    std::string name(text.substr(open + 1, close - open - 1));
    // An unknown name goes back with its percent signs, and %% stays %%. Scanning resumes after
    // the closing sign, so a %NAME% inside a variable's value is not expanded in turn.
    std::optional<std::string> value = name.empty() ? std::nullopt : env_lookup(name);
    if (value) out += *value;
    else out += "%" + name + "%";
    pos = close + 1;
  }
}

std::string normalize_module_path(std::string_view text) {
  // Expansion comes before the trimming of separators, as a value may end in one. With
  // TOOLS=/opt/Tools, "%TOOLS%/Fernwick/" becomes /opt/tools/fernwick. The lower-cased result is a
  // key for comparing, not a path to open.
  std::string s = expand_percent_vars(trim_unicode_ws(text));
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return ascii_lower(s);
}

bool path_list_contains(std::string_view list, std::string_view folder) {
  std::string target = normalize_module_path(folder);
  // Blank text ends here, and so does "/", which normalizes to nothing.
  if (target.empty()) return false;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto semi = list.find(';', pos);
    std::string_view piece = list.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    // One past the end stops the loop, while pos equal to the size still gets a turn, for the
    // empty piece after a final semicolon.
    pos = semi == std::string_view::npos ? list.size() + 1 : semi + 1;
    if (trim_unicode_ws(piece).empty()) continue;
    if (normalize_module_path(piece) == target) return true;
  }
  return false;
}

std::optional<fs::path> fernwick_dev_root(std::string_view root) {
  // The variable wins over the folder derived from the root, unless it is blank once expanded and
  // trimmed.
  if (auto v = env_lookup("FERNWICK_DEV_ROOT")) {
    std::string e(trim_unicode_ws(expand_percent_vars(*v)));
    if (!e.empty()) return fs::path(e);
  }
  std::string r(root);
  while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
  fs::path p(r);
  // The result is a sibling of the root: /studio/fernwick gives /studio/fernWick_Dev. A bare name
  // or "/" has no parent to put it in and gives none.
  if (r.empty() || !p.has_parent_path() || p.parent_path() == p) return std::nullopt;
  return p.parent_path() / "fernWick_Dev";
}

std::expected<std::string, ApiError> check_fernwick_root(std::string_view raw) {
  std::string root(trim_unicode_ws(raw));
  bool ok = !root.empty() && root.size() <= 260 && root.find('\0') == std::string::npos && root.starts_with("/");
  // Refuses ".." as a whole component; a name that merely contains dots, such as a..b, passes.
  for (const auto& part : fs::path(root))
    if (part == "..") ok = false;
  if (!ok) return std::unexpected(sbs_error(ApiErrorCode::InvalidArgument, "the Fernwick folder must be an absolute path"));
  return root;
}

Json fernwick_status(const std::string& root) {
  const fs::path r(root);
  // When the folder is missing, the fields read from it become false or empty objects.
  const bool exists = is_dir(r);
  std::error_code ec;
  auto object_of = [](const std::map<std::string, std::string>& m) {
    Json j = Json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  };
  Json j = Json::object();
  j["root"] = root;
  j["rootExists"] = exists;
  j["hasModuleFile"] = exists && fs::is_regular_file(r / "studio.mod", ec);
  j["version"] = exists ? object_of(key_value_map(read_small_text(r / "version.txt"))) : Json::object();
  j["lastSync"] = exists ? object_of(key_value_map(read_small_text(r / "logs" / "last_sync_status.txt"))) : Json::object();
  // No machine-wide or per-user module path setting, and no login sync
  // registration, exist on this platform.
  j["modulePathMachine"] = nullptr;
  j["modulePathUser"] = nullptr;
  j["modulePathIncludesRoot"] = false;
  auto maya = env_lookup("MAYA_MODULE_PATH");
  j["processModulePathIncludesRoot"] = maya.has_value() && path_list_contains(*maya, root);
  j["loginSyncRegistered"] = false;
  auto dev = fernwick_dev_root(root);
  // A path need not be UTF-8 on this platform, so invalid bytes are replaced before it becomes a
  // JSON string. Null means that no folder could be derived.
  j["devRoot"] = dev ? Json(replace_invalid_utf8(dev->string())) : Json(nullptr);
  j["devRootExists"] = dev.has_value() && is_dir(*dev);
  return j;
}

ApiError fernwick_setup_error() {
  std::error_code ec;
  // A relative name here: looked up in the working folder, as written.
  if (fs::is_regular_file(kSetupFile, ec))
    return command_error(ApiErrorCode::InvalidState, "Fernwick setup runs only on Windows");
  return command_error(ApiErrorCode::NotFound, std::string("The Fernwick setup file was not found at ") + kSetupFile);
}

}  // namespace tovel::substance
