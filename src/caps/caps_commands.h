#pragma once
#include "handler.h"

namespace tovel {

// caps_version and the document commands of the chips' web parts.
void register_caps_commands(CommandTable& t);

}  // namespace tovel
