#pragma once
// Ingest jobs as records: a batch of asset files a chip hands over, each
// item with its state, and the one JSON file per job under the chip's data
// folder, rewritten whole after every change and read back strictly.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovel/core/api_error.h"
#include "tovel/core/json.h"
#include "tovel/media/probe_record.h"

namespace tovel::ingest {

enum class IngestItemState { Queued, Hashing, Packing, Uploading, Uploaded, Done, Failed, Cancelled };

std::string_view state_word(IngestItemState s);
std::optional<IngestItemState> state_from_word(std::string_view w);

struct IngestItem {
  std::string id;
  std::string path;
  std::string name;
  std::string file_id_base;
  IngestItemState state = IngestItemState::Queued;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> content_id;
  std::optional<std::string> file_id;
  bool folded = false;
  std::uint32_t attempts = 0;
  std::optional<std::string> error;
  std::optional<Json> row;
  std::int64_t updated_at = 0;
  std::optional<media::MediaProbe> probe;

  bool operator==(const IngestItem&) const = default;
};

struct IngestJob {
  std::string id;
  std::string scope;
  std::string coll;
  std::string note;
  std::map<std::string, std::string> known_content;
  std::vector<IngestItem> items;
  std::uint64_t lanes = 2;
  Json meta;  // null when absent
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool cancelled = false;
  std::optional<std::string> cloud_org;
  std::optional<std::string> storage_server;
  bool running = false;  // memory only: never written

  IngestItem* find_item(std::string_view item_id);
  bool operator==(const IngestJob&) const = default;
};

// The record in its field order; `running` is never part of it.
Json to_json(const IngestJob& job);
// The stored form: the pretty text of to_json (two spaces per level, no
// final newline), written without building the JSON tree.
std::expected<std::string, std::string> render_ingest_job(const IngestJob& job);
// Exact keys of the stored form; unknown keys ignored, null optional values
// absent, `running` accepted; the reader's message on any failure.
std::expected<IngestJob, std::string> read_ingest_job(const Json& v);

// "{plugins-data}/{scope}/ingest"; nothing is created.
std::filesystem::path ingest_dir(std::string_view scope);
// The pretty stored form written atomically to "{dir}/{id}.json"; io
// "ingest dir: {}" or "ingest save: {}".
std::expected<void, ApiError> persist_ingest_job(const std::filesystem::path& dir, const IngestJob& job);
// The readable jobs of a folder, in listing order. A file that does not
// parse as a job is reported and moved aside; one that cannot be read (or a
// folder under a ".json" name) is passed over in silence.
std::vector<IngestJob> load_ingest_jobs(const std::filesystem::path& dir);

// The request of caps_ingest_start.
struct IngestStartItem {
  std::string path;
  std::string file_id_base;
};
struct IngestStartReq {
  std::vector<IngestStartItem> items;
  std::string coll;
  std::optional<std::string> note;
  std::map<std::string, std::string> known_content;
  std::optional<std::uint64_t> lanes;
  Json meta;
};
std::expected<IngestStartReq, std::string> read_ingest_start_req(const Json& v);

}  // namespace tovel::ingest
