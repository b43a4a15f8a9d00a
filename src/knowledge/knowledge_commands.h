#pragma once
#include "handler.h"

namespace tovel {

// The caps_knowledge_* commands.
void register_knowledge_commands(CommandTable& t);
// Registers WatcherState.
void install_knowledge_services(App& app);

}  // namespace tovel
