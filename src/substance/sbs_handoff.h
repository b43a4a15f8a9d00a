#pragma once
// Handing a package to the outside Substance applications: Player through
// the desktop's opener (the file's default application), Designer as the
// program find_designer finds, started with the package as its argument.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "tovel/core/api_error.h"

namespace tovel::substance {

// The file name of a package the chip sends for Player.
std::string player_file_name(std::string_view name);

// TOVEL_SBS_DESIGNER when it names an existing entry, then the fixed
// install paths, then "Adobe Substance 3D Designer" beside sbsrender.
std::optional<std::filesystem::path> find_designer();

// "$TMPDIR/tovel-sbs-player", the parent of the server-file Player folders.
std::filesystem::path sbs_player_dir();

// The opener on the file; io with the opener's text when it cannot start.
std::expected<void, ApiError> open_in_player(App& app, const std::filesystem::path& file);

// Starts Designer with the package as its only argument, its standard
// streams on /dev/null; reaped when it ends, never waited for.
std::expected<void, ApiError> open_in_designer(const std::filesystem::path& designer,
                                               const std::filesystem::path& file);

}  // namespace tovel::substance
