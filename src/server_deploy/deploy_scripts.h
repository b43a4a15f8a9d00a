#pragma once
// The remote scripts: each one POSIX shell text sent as ssh's remote
// command, beginning with the shared prelude. Values enter only quoted.
#include <string>
#include <string_view>

namespace tovel::deploy {

std::string script_prelude(std::string_view project_dir);
std::string status_script(std::string_view dir);
std::string update_script(std::string_view dir, std::string_view new_tag);
std::string prune_script(std::string_view dir);
std::string restore_script(std::string_view dir, std::string_view backup, std::string_view prev);
std::string rollback_script(std::string_view dir);
std::string adopt_script(std::string_view dir, std::string_view container);
std::string adopt_restore_script(std::string_view dir, std::string_view container);
std::string adopt_cleanup_script(std::string_view dir, std::string_view container);

}  // namespace tovel::deploy
