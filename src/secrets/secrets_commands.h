#pragma once
#include "handler.h"

namespace tovel {

// caps_secrets_set, caps_secrets_has, caps_secrets_list, caps_secrets_delete.
void register_secrets_commands(CommandTable& table);

}  // namespace tovel
