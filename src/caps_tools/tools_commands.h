#pragma once
#include "handler.h"

namespace tovel {

// The chips' local tools: MCP servers, bridge sessions, launching DCC
// applications, the tool catalog.
void register_tools_commands(CommandTable& t);

}  // namespace tovel
