#pragma once
// Opening files, folders and links with the user's applications, and showing
// an item in the file manager.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tovel/core/api_error.h"

namespace tovel {

class App;

// The desktop's opener facility; registered with App::manage (tests put a
// fake in its place).
class Opener {
 public:
  virtual ~Opener() = default;
  // Hands a URI to the desktop's default handler, without waiting for it.
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
  // Asks the file manager to show the item selected.
  virtual std::expected<void, std::string> show_item(const std::string& file_uri) = 0;
};

// xdg-open for opening; org.freedesktop.FileManager1 on the session bus for
// showing, falling back to opening the containing folder.
std::shared_ptr<Opener> make_system_opener();

// "scheme:..." with a scheme of two or more characters (so "C:" and paths
// never count as links).
bool looks_like_url(std::string_view text);
// file:// URI of an absolute path, every byte outside the unreserved set
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

// A link is passed as it is; anything else is a path and goes as a file://
// URI, so a name beginning with "-" can never be read as an option.
std::expected<void, ApiError> open_with_os(App& app, std::string_view path);
std::expected<void, ApiError> reveal_path(App& app, std::string_view path);

}  // namespace tovel
