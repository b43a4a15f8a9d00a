#pragma once
#include "handler.h"

namespace tovel {

// caps_http_fetch, caps_http_fetch_to_blob, caps_oauth_connect, caps_oauth_status, caps_oauth_disconnect.
void register_http_commands(CommandTable& table);

}  // namespace tovel
