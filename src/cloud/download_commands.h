#pragma once
#include "handler.h"

namespace tovel {

// cloud_download_to_file, cloud_download_cancel, cloud_file_stream_url.
void register_download_commands(CommandTable& t);

}  // namespace tovel
