#pragma once
// Where a page's download lands: a free name in the downloads folder, so
// that a download never replaces a file the person already has.
#include <filesystem>
#include <string>
#include <string_view>

namespace tovel::desktop {

// The last path part of a suggested name, with separators, control
// characters and leading dots made harmless; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// "{dir}/{name}", else "{dir}/{stem} (1){ext}", "(2)", … for the first name
// not taken.
std::filesystem::path free_download_path(const std::filesystem::path& dir, std::string_view suggested);

}  // namespace tovel::desktop
