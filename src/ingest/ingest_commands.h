#pragma once
#include "handler.h"

namespace tovel {

// The ingest commands (caps_ingest_*) and the plug-in file transfers
// (caps_files_upload_asset_to_server, caps_files_download_server_file).
void register_ingest_commands(CommandTable& t);

}  // namespace tovel
