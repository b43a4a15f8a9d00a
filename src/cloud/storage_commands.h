#pragma once
#include "handler.h"

namespace tovel {

// The storage commands: uploads (resumable and small), company images,
// chip blobs, flow files and plug-in files.
void register_storage_commands(CommandTable& table);

}  // namespace tovel
