#pragma once
#include "handler.h"

namespace tovel {

// open_path, reveal_in_dir, data_folder, caps_opener_open, caps_opener_reveal.
void register_opener_commands(CommandTable& table);

}  // namespace tovel
