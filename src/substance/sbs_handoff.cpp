/*
 * Turns a chip's package name into a plain file name and starts the outside applications on a
 * package file. Player is reached through the desktop's opener, while Designer is looked up on
 * this machine and run as a child process. A failed start comes back as an io error. No state is
 * kept between calls.
 */
#include "sbs_handoff.h"

#include <cstdlib>

#include "opener/opener.h"
#include "sbs_render.h"
#include "tovel/core/text.h"
#include "tovel/tools/child_process.h"

namespace tovel::substance {

namespace fs = std::filesystem;

// Each code point outside the ASCII set kept below becomes one dash, so "Holz/Eiche ä" gives
// "Holz-Eiche--.sbsar". A name with only dashes and dots left, or an empty one, becomes
// "material.sbsar".
std::string player_file_name(std::string_view name) {
  std::string mapped;
  for (char32_t c : utf8_to_u32(trim_unicode_ws(name))) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    mapped.push_back(keep ? static_cast<char>(c) : '-');
  }
  auto first = mapped.find_first_not_of("-.");
  std::string base = first == std::string::npos ? "material" : mapped;
  std::string lower = base;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The suffix is compared in lower case but the name keeps its spelling, so "Wood.SBSAR" gets no
  // second suffix.
  return lower.ends_with(".sbsar") ? base : base + ".sbsar";
}

std::optional<fs::path> find_designer() {
  std::error_code ec;
  if (const char* v = std::getenv("TOVEL_SBS_DESIGNER"); v != nullptr && *v != '\0' && is_valid_utf8(v)) {
    // A variable that names nothing existing falls through to the install paths.
    if (fs::exists(v, ec)) return fs::path(v);
  }
  for (const char* c : {"C:\\Program Files\\Adobe\\Adobe Substance 3D Designer\\Adobe Substance 3D Designer.exe",
                        "C:\\Program Files\\Allegorithmic\\Substance Designer\\Substance Designer.exe",
                        "/Applications/Adobe Substance 3D Designer.app"}) {
    // The Windows entries are relative here and would be looked up in the
    // working folder: only absolute paths count.
    fs::path p(c);
    if (p.is_absolute() && fs::exists(p, ec)) return p;
  }
  if (auto sbsrender = find_sbsrender()) {
    fs::path beside = sbsrender->parent_path() / "Adobe Substance 3D Designer";
    if (fs::is_regular_file(beside, ec)) return beside;
  }
  return std::nullopt;
}

fs::path sbs_player_dir() { return sbs_tmp_root() / "tovel-sbs-player"; }

std::expected<void, ApiError> open_in_player(App& app, const fs::path& file) {
  if (auto r = open_with_os(app, file.string()); !r) return std::unexpected(sbs_error(ApiErrorCode::Io, r.error().message));
  return {};
}

std::expected<void, ApiError> open_in_designer(const fs::path& designer, const fs::path& file) {
  // A bare name would be searched on PATH instead of the working folder.
  std::string program = designer.string();
  if (program.find('/') == std::string::npos) program = "./" + program;
  auto child = tools::spawn_child(program, {file.string()}, tools::SpawnOptions{.null_stdio = true});
  if (!child) return std::unexpected(sbs_error(ApiErrorCode::Io, child.error()));
  // Nothing here waits for Designer, so its pid is handed on; unreaped, it would stay a zombie
  // after its end.
  tools::reap_in_background(child->pid);
  return {};
}

}  // namespace tovel::substance
