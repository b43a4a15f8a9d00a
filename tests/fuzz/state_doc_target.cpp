// State documents, one or more per input (see split_documents): each that
// reads is written and read back to the same bytes, and all of them are
// merged as a library's state folder would be.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app_fuzz_support.h"
#include "tovel/core/state_doc.h"
#include "tovel/core/state_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovel;
  std::vector<StateDoc> docs;
  for (auto text : fuzz::split_documents(data, size)) {
    auto doc = state_doc_deserialize(text);
    if (!doc) continue;
    const std::string once = state_doc_serialize(*doc);
    auto again = state_doc_deserialize(once);
    if (!again) fuzz::round_trip_broken("state document", again.error());
    if (state_doc_serialize(*again) != once) fuzz::round_trip_broken("state document", "second write differs");
    (void)max_stamp(*doc);
    docs.push_back(std::move(*doc));
  }
  if (docs.empty()) return 0;
  MergedState merged = merge_state_docs(docs);
  for (const auto& doc : docs) {
    for (const auto& [id, _] : doc.assets) (void)merged_asset_state(merged, id);
    for (const auto& [key, _] : doc.aliases) (void)merged_asset_state(merged, key);
  }
  return 0;
}
