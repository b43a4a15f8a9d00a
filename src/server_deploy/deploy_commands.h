#pragma once
#include "handler.h"

namespace tovel {

// The eleven server_deploy_* commands, and the build picking for publishing
// (app_update_pick_build, app_update_read_build) and the application's own
// updates (app_update_check, app_update_download).
void register_server_deploy_commands(CommandTable& t);

}  // namespace tovel
