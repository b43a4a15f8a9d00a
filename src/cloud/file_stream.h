#pragma once
// Cloud files streamed to the webview under short-lived "tovel-file" URLs:
// the registry of streams (in memory only, emptied at sign-out) and the
// answer to each request of the webview, read from storage range by range
// with nothing kept on disk.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/download.h"
#include "tovel/core/api_error.h"

namespace tovel {

class App;

inline constexpr const char* kFileStreamScheme = "tovel-file";
inline constexpr std::chrono::seconds kFileStreamLifetime{600};
inline constexpr std::uint64_t kStreamAnswerMaxBytes = 8388608;

struct FileStreamEntry {
  DownloadPlan plan;
  std::string mime;
  std::chrono::steady_clock::time_point expiry;
};

struct FileStreamState {
  std::mutex mu;
  std::map<std::string, FileStreamEntry> entries;
  // The clock of expiry; tests set their own.
  std::function<std::chrono::steady_clock::time_point()> now;
};
FileStreamState& file_stream_state(App& app);

// 1 to 100 ASCII letters, digits, "+", "-" or ".".
bool is_mime_part(std::string_view s);
// Trimmed and lower-cased when it is "{part}/{part}", else
// "application/octet-stream".
std::string stream_mime_type(std::string_view mime);

// Registers a stream of the checked file; "tovel-file://localhost/{id}"
// with a random version-4 id. Needs no sign-in and no network.
std::expected<std::string, ApiError> cloud_file_stream_url(App& app, std::string_view org_id, std::string_view bucket,
                                                           std::string_view path, std::string_view sha256,
                                                           std::uint64_t size, std::string_view mime);

// Forgets every stream (the cloud sign-in was removed).
void clear_file_streams(App& app);

struct StreamRequest {
  std::string method;
  std::string uri;                   // "tovel-file://localhost/{id}[?query]"
  std::optional<std::string> range;  // the "range" header
};

struct StreamResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// GET and HEAD with a single byte range, at most 8 MiB per answer; 405, 404
// (unknown or expired id), 416, and 502 when storage refuses the read.
StreamResponse serve_file_stream(App& app, const StreamRequest& request);

}  // namespace tovel
