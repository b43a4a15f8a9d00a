#pragma once
#include "handler.h"

namespace tovel {

// The caps_substance_* commands and the two caps_tools_fernwick_* commands.
void register_substance_commands(CommandTable& table);

}  // namespace tovel
