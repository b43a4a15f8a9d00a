#pragma once
// The user's well-known folders outside the data directory.
#include <filesystem>
#include <optional>

namespace tovel {

// The user's Downloads folder: the XDG_DOWNLOAD_DIR entry of
// "user-dirs.dirs" (in $XDG_CONFIG_HOME, else ~/.config) when it names an
// absolute folder or one under $HOME, else "Downloads" under the home
// folder; nullopt when the home folder cannot be determined. Creates nothing.
std::optional<std::filesystem::path> user_downloads_dir();

// Only the XDG_DOWNLOAD_DIR entry, without the "~/Downloads" fallback:
// nullopt when the entry is missing, switched off ("$HOME/") or unusable, or
// when there is no home folder. Creates nothing.
std::optional<std::filesystem::path> xdg_download_dir();

}  // namespace tovel
