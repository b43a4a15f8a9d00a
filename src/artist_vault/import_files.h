#pragma once
// Files the user picked are copied into the scope's inbox, a root of the
// scope kept in the application's data folder, and indexed from there. The
// sources are never moved or changed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel::vault {

// {plugins-data}/{scope}/inbox
std::filesystem::path scope_inbox_dir(std::string_view scope);

// Copies one regular file to a new file `to` (which must not exist) with
// copy_file_range. FIFOs, devices, sockets and folders are refused ("not a
// regular file") without being read; a failed copy leaves no target behind.
// The error is the system's text.
std::expected<void, std::string> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The body of caps_files_import_files: {copied, skipped, folder, separate}.
// The copies are new files, so the scan that follows leaves them for its
// re-check of files written just now, which indexes them once they settle.
std::expected<Json, ApiError> import_files(App& app, std::string_view plugin_id, const std::vector<std::string>& paths,
                                           bool separate);

}  // namespace tovel::vault
