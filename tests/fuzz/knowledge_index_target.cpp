// The knowledge base files: the input's first document is "index.json", a
// second one "folders.json" (see split_documents); both are opened the way
// the program opens them at start-up. What loads is written and must read
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "app_fuzz_support.h"
#include "tovel/stores/knowledge_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovel;
  const auto dir = fuzz::scratch_dir("knowledge_index") / "knowledge";
  fuzz::reset_dir(dir);
  auto docs = fuzz::split_documents(data, size);
  const char* names[] = {"index.json", "folders.json"};
  for (std::size_t i = 0; i < docs.size() && i < 2; ++i) {
    std::ofstream out(dir / names[i], std::ios::binary | std::ios::trunc);
    out.write(docs[i].data(), static_cast<std::streamsize>(docs[i].size()));
  }
  KnowledgeStore store = open_knowledge_store(dir);
  const std::string index = serialize_knowledge_index(store.docs);
  auto index_json = parse_json_strict(index);
  if (!index_json) fuzz::round_trip_broken("knowledge index", index_json.error());
  auto back = knowledge_index_from_json(*index_json);
  if (!back) fuzz::round_trip_broken("knowledge index", back.error());
  if (serialize_knowledge_index(*back) != index) fuzz::round_trip_broken("knowledge index", "second write differs");
  const std::string folders = serialize_watched_folders(store.folders);
  auto folders_json = parse_json_strict(folders);
  if (!folders_json) fuzz::round_trip_broken("watched folders", folders_json.error());
  auto folders_back = watched_folders_from_json(*folders_json);
  if (!folders_back) fuzz::round_trip_broken("watched folders", folders_back.error());
  if (serialize_watched_folders(*folders_back) != folders) fuzz::round_trip_broken("watched folders", "differs");
  for (const auto& d : store.docs) (void)knowledge_doc_view(d);
  return 0;
}
