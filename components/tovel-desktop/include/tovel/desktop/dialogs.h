#pragma once
// The system's open panels (GtkFileChooserNative: the desktop portal where
// there is one, GTK's own dialog otherwise).
#include <functional>
#include <string>
#include <vector>

namespace tovel::desktop {

struct FileFilter {
  std::string label;
  std::vector<std::string> extensions;  // without the dot; matched in any letter case
};

enum class PanelKind { OneFile, Files, Folder };

// Shows a panel without a title or starting folder. Main thread only; `done`
// runs on the main thread with the chosen paths in the panel's order, empty
// when the user cancels.
void show_open_panel(PanelKind kind, const std::vector<FileFilter>& filters,
                     std::function<void(std::vector<std::string>)> done);

// The save panel, proposing `name` in `folder` (when not empty) and asking
// before an existing file is replaced. Main thread only; `done` runs on the
// main thread with the chosen path, empty when the user cancels.
void show_save_panel(const std::string& name, const std::string& folder, std::function<void(std::string)> done);

// A modal warning dialog with the given title and message and two buttons,
// `ok_label` and "Cancel". Main thread only; `done` runs on the main thread
// with true for OK, false for anything else.
void show_warning_confirm(const std::string& title, const std::string& message, const std::string& ok_label,
                          std::function<void(bool)> done);

}  // namespace tovel::desktop
