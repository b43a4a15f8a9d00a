/*
 * Turns a suggested download name into a plain file name and finds a path in a folder that is not
 * yet taken.
 */
#include "tovel/desktop/downloads.h"

namespace tovel::desktop {

namespace fs = std::filesystem;

std::string safe_download_name(std::string_view suggested) {
  std::string_view base = suggested;
  // Both separators count on any platform: "C:\x\.report.pdf." becomes ".report.pdf." here and
  // "report.pdf" after the trimming below.
  if (auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) base = base.substr(slash + 1);
  std::string out;
  for (unsigned char c : base) out.push_back(c < 0x20 || c == 0x7f ? '_' : static_cast<char>(c));
  std::size_t lead = out.find_first_not_of(". ");
  out = lead == std::string::npos ? std::string() : out.substr(lead);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  // The limit counts bytes, not characters.
  if (out.size() > 200) out.resize(200);
  return out.empty() ? std::string("download") : out;
}

fs::path free_download_path(const fs::path& dir, std::string_view suggested) {
  const fs::path name = safe_download_name(suggested);
  std::error_code ec;
  fs::path candidate = dir / name;
  // symlink_status makes a dangling link count as taken. A lookup that fails for another reason
  // counts as free, so the loop below cannot spin on it.
  if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  for (int i = 1;; ++i) {
    // With "a.tar.gz" taken, the next try is "a.tar (1).gz".
    candidate = dir / (stem + " (" + std::to_string(i) + ")" + ext);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace tovel::desktop
