#pragma once
#include "handler.h"

namespace tovel {

// local_data_sign_out_wipe and local_data_remove_device.
void register_local_data_commands(CommandTable& table);

}  // namespace tovel
