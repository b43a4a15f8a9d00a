#include "dialog_commands.h"

#include "document_text.h"

namespace tovel {

void register_dialog_commands(CommandTable& t) {
  t.add("extract_document_text", CommandKind::Blocking, [](Call& call) -> Reply {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto text = extract_document_text(*path);
    if (!text) return reject(text.error());
    return Json(std::move(*text));
  });
}

}  // namespace tovel
