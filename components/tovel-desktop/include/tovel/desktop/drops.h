#pragma once
// Files dropped on a window reach its page as one event, "tovel://drag-drop",
// with the payload {type: "drop", paths, position: {x, y}}.
#include <string>
#include <vector>

namespace tovel::desktop {

inline constexpr const char* kDragDropEvent = "tovel://drag-drop";

// The local paths of a drop's URI list: file URIs on this machine only,
// percent-decoded; anything else (web links, other hosts, junk) is left out.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

// The event's payload as JSON text.
std::string drop_payload(const std::vector<std::string>& paths, double x, double y);

}  // namespace tovel::desktop
