#pragma once
#include "handler.h"

namespace tovel {

// The eleven server_deploy_* commands.
void register_server_deploy_commands(CommandTable& t);

}  // namespace tovel
