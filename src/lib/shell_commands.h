#pragma once
#include "handler.h"

namespace tovel {

// The application-wide commands: interface version, product configuration,
// snapshot, settings and modules (views and changes), device profile, opening
// a surface in the main window, restart.
void register_shell_commands(CommandTable& table);

SettingsView current_settings(AppCore& core);
ModulesState current_modules_state(AppCore& core);

}  // namespace tovel
