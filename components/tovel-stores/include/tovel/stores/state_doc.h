#pragma once
// State documents on disk: reading one (and what happens to one that does
// not parse) and writing this device's own.
#include <optional>

#include "tovel/core/state_doc.h"
#include "tovel/stores/store_io.h"

namespace tovel {

// Whose document is being read. A document that cannot be parsed is never
// moved or rewritten: this device's own holds edits that exist nowhere else
// (it is left for the person to mend, and edits refuse until then); another
// device's stays where its owner (or the folder's sync) put it, so that a
// document still arriving is not lost for everyone. Both are reported,
// skipped and read again next time.
enum class DocOwner { ThisDevice, OtherDevice };

// "state document {path} is corrupt ({why})".
std::string corrupt_state_doc_text(const fs::path& path, std::string_view why);

// The document at path: nothing when the file is missing or unreadable, the
// parse error when it does not parse. Reports nothing, moves nothing.
std::expected<std::optional<StateDoc>, std::string> read_state_doc(const fs::path& path);

// Nothing for a missing or unreadable file (silently) and for a file that
// does not parse (reported on the standard error, this device's own as
// "state document {path} is corrupt ({err}); left in place").
std::optional<StateDoc> load_state_doc(const fs::path& path, DocOwner owner);
std::expected<void, StoreError> save_state_doc(const fs::path& path, const StateDoc& doc);

}  // namespace tovel
