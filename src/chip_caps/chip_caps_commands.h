#pragma once
// The chips' folder roots and message bus as commands of their web parts.
#include <string_view>
#include <vector>

#include "app.h"
#include "handler.h"
#include "tovel/core/json.h"

namespace tovel {

// The chip's declared roots in manifest order, each {alias, prompt, path}
// with path null when unbound; empty for a chip that is not usable.
Json list_plugin_roots(App& app, std::string_view plugin_id);

void register_chip_caps_commands(CommandTable& t);

}  // namespace tovel
