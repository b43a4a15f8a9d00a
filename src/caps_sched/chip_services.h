#pragma once
#include "handler.h"

namespace tovel {

// Chips' timers, relay webhooks, the BookStack proxy, backup bundles,
// folder packing and archive install.
void register_chip_services_commands(CommandTable& t);

}  // namespace tovel
