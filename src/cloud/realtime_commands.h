#pragma once
#include "handler.h"

namespace tovel {

// cloud_rt_join, cloud_rt_leave, cloud_rt_send.
void register_realtime_commands(CommandTable& table);

}  // namespace tovel
