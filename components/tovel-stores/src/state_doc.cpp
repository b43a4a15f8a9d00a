/*
 * Loads and saves state documents, turning file bytes into a StateDoc and back. A document that
 * does not parse is reported but stays where it is, unlike the stores that set corrupt files
 * aside.
 */
#include "tovel/stores/state_doc.h"

#include <cstdio>

namespace tovel {

std::string corrupt_state_doc_text(const fs::path& path, std::string_view why) {
  return "state document " + path.string() + " is corrupt (" + std::string(why) + ")";
}

std::expected<std::optional<StateDoc>, std::string> read_state_doc(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  // read_file_bytes gives nothing for a missing file and for one it cannot read, so both end here
  // as "no document"; the error result is kept for bytes that do not deserialize.
  if (!bytes) return std::optional<StateDoc>{};
  auto doc = state_doc_deserialize(*bytes);
  if (!doc) return std::unexpected(doc.error());
  return std::optional<StateDoc>(std::move(*doc));
}

std::optional<StateDoc> load_state_doc(const fs::path& path, DocOwner owner) {
  auto doc = read_state_doc(path);
  if (doc) return std::move(*doc);
  // The owner changes only the wording of the message. Either way the caller gets nullopt, the
  // same as for an absent document.
  std::string line = owner == DocOwner::ThisDevice
                         ? "[tovel-stores] " + corrupt_state_doc_text(path, doc.error()) + "; left in place\n"
                         : "[tovel-stores] " + path.string() + " is corrupt (" + doc.error() +
                               "); skipped, it belongs to another device\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return std::nullopt;
}

std::expected<void, StoreError> save_state_doc(const fs::path& path, const StateDoc& doc) {
  return write_atomic(path, state_doc_serialize(doc));
}

}  // namespace tovel
