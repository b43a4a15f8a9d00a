#pragma once
#include "handler.h"

namespace tovel {

// The application-wide commands: interface version, product configuration,
// snapshot, settings and modules views, device profile.
void register_shell_commands(CommandTable& table);

SettingsView current_settings(AppCore& core);
ModulesState current_modules_state(AppCore& core);

}  // namespace tovel
