#pragma once
#include <filesystem>

#include "command.h"
#include "handler.h"

namespace tovel {

// The media tools of chips: status, setup and conversions ("media"), and
// the probe and poster of a library asset ("files:library").
void register_media_commands(CommandTable& t);

// The library-asset commands (caps_files_probe_media,
// caps_files_extract_video_poster) on a file the asset id already resolved
// to: the "files:library" gate, then the probe (the record or null) or the
// poster ({pngB64}).
Reply files_probe_media_at(App& app, const std::string& plugin_id, const std::filesystem::path& file);
Reply files_extract_video_poster_at(App& app, const std::string& plugin_id, const std::filesystem::path& file);

}  // namespace tovel
