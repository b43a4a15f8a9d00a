#pragma once
// Native uploads of plug-in files: one local file goes into "plugin-files"
// for a company's chip, skipped when the cloud already holds the same
// content, registered with the "pf_*" procedures, followed by the cloud's
// garbage collection and, when asked, opened to the whole team.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel {

class App;

// Blocking; runs on the caller's thread. Answers the "pf_upload_check"
// reply when the content was unchanged, else the "pf_register" reply
// without its "gcPending" member. Files above 6 MiB go up as a resumable
// upload in 6 MiB chunks, hashed as acknowledged and checked at the end.
std::expected<Json, ApiError> cloud_upload_plugin_file(App& app, std::string_view company, std::string_view chip,
                                                       std::string_view collection, std::string_view file_id,
                                                       const std::filesystem::path& file,
                                                       const std::optional<std::string>& name,
                                                       const std::optional<std::string>& note, bool apply_team_access);

// Takes "gcPending" out of a register reply; when it was true, asks "pf_gc"
// for unreferenced paths and removes up to 100 of them. Never fails (a
// failure is logged as "sweep skipped: {}").
Json sweep_plugin_files(App& app, std::string_view company, Json register_reply);

}  // namespace tovel
