#pragma once
#include "handler.h"

namespace tovel {

// extract_document_text (the pickers join it once the dialog layer exists).
void register_dialog_commands(CommandTable& table);

}  // namespace tovel
