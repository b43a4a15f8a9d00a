#pragma once
// Where the outside media tools are found. The application never installs
// them: a file in the data directory's "media-tools" folder wins, then the
// folders of PATH in order.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovel::media {

// The data directory joined with "media-tools"; not created here.
std::filesystem::path media_tools_dir();

// The first regular file of that name (execute permission does not matter);
// PATH is ignored when unset or not valid UTF-8. Answers an absolute path.
std::optional<std::filesystem::path> locate_tool(std::string_view name);

// A file path as ffprobe and ffmpeg must get it: absolute and behind the
// "file:" protocol, so a name starting with "-" or holding another protocol's
// prefix ("concat:", "subfile,") is read as the file it is.
std::string tool_file_arg(const std::filesystem::path& file);

}  // namespace tovel::media
