#pragma once
// Which chip a "pluginwin-" window belongs to. The page of every window may
// call every command, and a chip's commands name their chip in `pluginId`;
// a chip window may only name its own chip. The owner is recorded when the
// window is created; a label never recorded falls back to what its form
// says ("pluginwin-{id}-…").
#include <optional>
#include <string>
#include <string_view>

namespace tovel::chips {

void record_window_owner(const std::string& label, const std::string& plugin_id);

// Whether a call from `window` may name chip `plugin_id`. Windows that are
// not chip windows may name any chip.
bool window_may_name_chip(std::string_view window, std::string_view plugin_id);

}  // namespace tovel::chips
