#pragma once
// The vault's commands and state objects.
#include "app.h"
#include "handler.h"

namespace tovel {

// The vault's state objects (the scan registry).
void install_vault_services(App& app);
// caps_files_scan, the root commands and the edits.
void register_vault_commands(CommandTable& t);

}  // namespace tovel
