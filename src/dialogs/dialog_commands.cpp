/*
 * Binds the file panels and the text extraction to command names the pages can call. Each body
 * reads its arguments from the call, runs the blocking function and turns the outcome into a
 * reply. An argument that cannot be read returns its own error at once, before a panel opens,
 * while a failure of the function itself goes through reject.
 */
#include "dialog_commands.h"

#include "dialogs.h"
#include "document_text.h"

namespace tovel {

namespace {

// A cancelled panel reaches the page as null, which it can tell apart from a path.
Json optional_path(const std::optional<std::string>& p) { return p ? Json(*p) : Json(nullptr); }

}  // namespace

void register_dialog_commands(CommandTable& t) {
  // The panels are shown on the main thread; these bodies wait for the user
  // on the blocking pool.
  t.add("pick_folder", CommandKind::Blocking, [](Call& call) -> Reply {
    auto r = dialog_pick_folder(call.app());
    if (!r) return reject(r.error());
    return optional_path(*r);
  });
  t.add("pick_file", CommandKind::Blocking, [](Call& call) -> Reply {
    auto filters = call.opt_with<std::vector<DialogFilter>>("filters", dialog_filters_from_json);
    if (!filters) return std::unexpected(filters.error());
    // An omitted "filters" becomes an empty list.
    auto r = dialog_pick_file(call.app(), filters->value_or(std::vector<DialogFilter>{}));
    if (!r) return reject(r.error());
    return optional_path(*r);
  });
  t.add("pick_files", CommandKind::Blocking, [](Call& call) -> Reply {
    auto filters = call.opt_with<std::vector<DialogFilter>>("filters", dialog_filters_from_json);
    if (!filters) return std::unexpected(filters.error());
    auto r = dialog_pick_files(call.app(), filters->value_or(std::vector<DialogFilter>{}));
    if (!r) return reject(r.error());
    // Cancelling gives an empty array here, not null as with the single pickers.
    return Json(*r);
  });
  t.add("extract_document_text", CommandKind::Blocking, [](Call& call) -> Reply {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto text = extract_document_text(*path);
    if (!text) return reject(text.error());
    return Json(std::move(*text));
  });
}

}  // namespace tovel
