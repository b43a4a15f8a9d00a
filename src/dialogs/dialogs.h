#pragma once
// Native open panels for the interface and for other areas (image and build
// pickers, the tunnel configuration import, chips' folder pickers).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"

namespace tovel {

class App;

struct DialogFilter {
  std::string label;
  std::vector<std::string> extensions;  // without the dot
};

// [label, [extensions...]]
std::expected<DialogFilter, std::string> dialog_filter_from_json(const Json& v);
std::expected<std::vector<DialogFilter>, std::string> dialog_filters_from_json(const Json& v);

// The desktop layer's panels, registered with App::manage. The call blocks
// the calling thread (never the main thread or an async task) until the user
// answers; an empty list means cancelled.
class DialogHost {
 public:
  enum class Kind { OneFile, Files, Folder };
  virtual ~DialogHost() = default;
  virtual std::expected<std::vector<std::string>, std::string> pick(Kind kind,
                                                                     const std::vector<DialogFilter>& filters) = 0;
  // The save panel, proposing `name` in `folder` when one is given; it asks
  // before an existing file is replaced. nullopt when cancelled.
  virtual std::expected<std::optional<std::string>, std::string> save(const std::string& name,
                                                                      const std::optional<std::string>& folder) {
    (void)name;
    (void)folder;
    return std::unexpected("save panels need the desktop window");
  }
};

// Native confirmation dialogs of the warning kind with an OK button and
// "Cancel", registered with App::manage. The call blocks the calling thread
// (never the main thread) until the user answers; true means OK.
class ConfirmHost {
 public:
  virtual ~ConfirmHost() = default;
  virtual std::expected<bool, std::string> confirm(const std::string& title, const std::string& message,
                                                   const std::string& ok_label) = 0;
};

std::expected<std::optional<std::string>, ApiError> dialog_pick_file(App& app, const std::vector<DialogFilter>& filters);
std::expected<std::optional<std::string>, ApiError> dialog_pick_folder(App& app);
std::expected<std::vector<std::string>, ApiError> dialog_pick_files(App& app, const std::vector<DialogFilter>& filters);
std::expected<std::optional<std::string>, ApiError> dialog_save_file(App& app, const std::string& name,
                                                                     const std::optional<std::string>& folder);

}  // namespace tovel
