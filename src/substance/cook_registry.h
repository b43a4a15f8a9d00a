#pragma once
// The running cooks that carry a request id, for the whole process: a newer
// cook of the same chip and family sets the older ones' cancel flags, and a
// cancel sets the flag of exactly its id.
#include <string>
#include <string_view>

#include "sbs_render.h"

namespace tovel::substance {

// The part of a request id before its last ":", else the whole id.
std::string_view cook_family_key(std::string_view request_id);

// Supersedes this chip's cooks of the id's family and registers a new flag.
CancelFlag register_cook(const std::string& plugin_id, const std::string& request_id);
// Removes the entry holding this very flag.
void unregister_cook(const CancelFlag& flag);
// Sets the flags of this chip's entries with exactly this id.
void cancel_cook(const std::string& plugin_id, const std::string& request_id);
// Entries now registered (for tests).
std::size_t running_cooks();

}  // namespace tovel::substance
