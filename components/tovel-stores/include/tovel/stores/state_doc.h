#pragma once
// State documents on disk: reading one (and what happens to one that does
// not parse) and writing this device's own.
#include <optional>

#include "tovel/core/state_doc.h"
#include "tovel/stores/store_io.h"

namespace tovel {

// Whose document is being read: a device moves aside only its own document
// when it cannot be parsed. Another device's document stays where its owner
// (or the folder's sync) put it: it is reported, skipped and read again next
// time, so that a document still arriving is not lost for everyone.
enum class DocOwner { ThisDevice, OtherDevice };

// The document at path: nothing when the file is missing or unreadable, the
// parse error when it does not parse. Reports nothing, moves nothing.
std::expected<std::optional<StateDoc>, std::string> read_state_doc(const fs::path& path);

// Nothing for a missing or unreadable file (silently) and for a file that
// does not parse (reported on the standard error; this device's own is then
// quarantined).
std::optional<StateDoc> load_state_doc(const fs::path& path, DocOwner owner);
std::expected<void, StoreError> save_state_doc(const fs::path& path, const StateDoc& doc);

}  // namespace tovel
