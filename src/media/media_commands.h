#pragma once
#include <filesystem>

#include "command.h"
#include "handler.h"

namespace tovel {

// The media tools of chips: status, setup and conversions ("media").
void register_media_commands(CommandTable& t);

// The bodies of the library-asset commands once the asset id has become a
// local file: the "files:library" gate, then the probe (the record or null)
// or the poster ({pngB64}). They are registered once the vault resolves
// asset ids to files.
Reply files_probe_media_at(App& app, const std::string& plugin_id, const std::filesystem::path& file);
Reply files_extract_video_poster_at(App& app, const std::string& plugin_id, const std::filesystem::path& file);

}  // namespace tovel
