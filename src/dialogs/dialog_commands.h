#pragma once
#include "handler.h"

namespace tovel {

// pick_folder, pick_file, pick_files, extract_document_text.
void register_dialog_commands(CommandTable& table);

}  // namespace tovel
