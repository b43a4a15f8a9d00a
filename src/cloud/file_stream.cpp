/*
 * Hands out short-lived URLs for checked cloud files and answers the webview's requests for them.
 * cloud_file_stream_url stores the checked plan, media type and expiry under a new id;
 * serve_file_stream finds the entry by that id, settles the byte range and fetches it from
 * storage. Both work on the entries map of FileStreamState under its mutex, which isn't held
 * during the fetch. One answer carries at most kStreamAnswerMaxBytes, so a larger file takes
 * several requests.
 */
#include "cloud/file_stream.h"

#include "app.h"
#include "cloud/range_fetch.h"
#include "cloud/storage.h"
#include "tovel/core/ids.h"
#include "tovel/core/log.h"
#include "tovel/core/text.h"

namespace tovel {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim_visible(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct RangeAsked {
  enum Kind { None, Unsatisfiable, Bytes } kind = None;
  std::uint64_t first = 0, last = 0;
};

// None means the header is ignored, Unsatisfiable leads to a 416. For a size of 1000, "bytes=200-"
// gives 200 to 999, "bytes=-300" gives 700 to 999, and "bytes=1000-" is unsatisfiable. An empty
// file yields None, which keeps size - 1 below from wrapping.
RangeAsked read_range(const std::optional<std::string>& header, std::uint64_t size) {
  auto readable = header && size > 0 ? readable_header_value(*header) : std::nullopt;
  if (!readable) return {};
  std::string_view v = *readable;
  if (!v.starts_with("bytes=")) return {};
  v.remove_prefix(6);
  // Of several ranges separated by commas, only the first is read.
  v = trim_visible(v.substr(0, v.find(',')));
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = trim_visible(v.substr(0, dash)), b = trim_visible(v.substr(dash + 1));
  RangeAsked r;
  if (!a.empty()) {
    auto first = parse_offset_value(a);
    if (!first) return {};
    if (*first >= size) return {RangeAsked::Unsatisfiable};
    r.first = *first;
    r.last = size - 1;
    if (!b.empty()) {
      auto last = parse_offset_value(b);
      // An end before the start makes the whole header ignored, while an end past the file is
      // clamped: 900-5000 of 1000 bytes becomes 900-999.
      if (!last || *last < *first) return {};
      r.last = std::min(*last, size - 1);
    }
  } else {
    auto n = parse_offset_value(b);
    if (!n) return {};
    if (*n == 0) return {RangeAsked::Unsatisfiable};
    // A suffix longer than the file means the whole file; the test also keeps the subtraction from
    // wrapping.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
  }
  r.kind = RangeAsked::Bytes;
  // Both ends are inclusive, hence the - 1: a range from 0 ends at 8388607 at the latest.
  r.last = std::min(r.last, r.first + (kStreamAnswerMaxBytes - 1));
  return r;
}

StreamResponse bare(int status) { return StreamResponse{status, {{"cache-control", "no-store"}}, {}}; }

// The id: the URI's path without its leading "/" (query and fragment are no
// part of it).
std::string stream_id_of(std::string_view uri) {
  std::string_view rest = uri;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Cut before the slashes are stripped, so "/{id}?query" is reduced to the bare id used as the
  // map key.
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace

FileStreamState& file_stream_state(App& app) {
  static std::mutex create_mu;
  if (auto s = app.get<FileStreamState>()) return *s;
  std::lock_guard l(create_mu);
  // Looked up again under the lock, since another thread may have created the state between the
  // first look and the lock.
  if (auto s = app.get<FileStreamState>()) return *s;
  auto s = std::make_shared<FileStreamState>();
  // The clock is set before the state is published, so no caller meets an empty now.
  s->now = [] { return Clock::now(); };
  app.manage<FileStreamState>(s);
  return *s;
}

bool is_mime_part(std::string_view s) {
  if (s.empty() || s.size() > 100) return false;
  // unsigned char, because std::isalnum is undefined for negative char values.
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string stream_mime_type(std::string_view mime) {
  std::string m(trim_unicode_ws(mime));
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto slash = m.find('/');
  // "image/svg+xml" passes, while "text/html; charset=utf-8" falls back, as ";", the space and "="
  // are not allowed in a part. A second slash fails for the same reason.
  if (slash != std::string::npos && is_mime_part(std::string_view(m).substr(0, slash)) &&
      is_mime_part(std::string_view(m).substr(slash + 1))) {
    return m;
  }
  return "application/octet-stream";
}

std::expected<std::string, ApiError> cloud_file_stream_url(App& app, std::string_view org_id, std::string_view bucket,
                                                           std::string_view path, std::string_view sha256,
                                                           std::uint64_t size, std::string_view mime) {
  auto plan = check_cloud_file_ref(org_id, bucket, path, sha256, size);
  if (!plan) return std::unexpected(plan.error());
  FileStreamState& st = file_stream_state(app);
  const auto now = st.now();
  std::string id;
  {
    std::lock_guard l(st.mu);
    // Expired entries are removed here, when a new stream is registered; serve_file_stream merely
    // passes over them.
    std::erase_if(st.entries, [&](const auto& e) { return e.second.expiry <= now; });
    id = new_uuid();
    st.entries[id] = FileStreamEntry{std::move(*plan), stream_mime_type(mime), now + kFileStreamLifetime};
  }
  return std::string(kFileStreamScheme) + "://localhost/" + id;
}

void clear_file_streams(App& app) {
  FileStreamState& st = file_stream_state(app);
  std::lock_guard l(st.mu);
  st.entries.clear();
}

StreamResponse serve_file_stream(App& app, const StreamRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return bare(405);
  FileStreamState& st = file_stream_state(app);
  std::optional<FileStreamEntry> entry;
  {
    const auto now = st.now();
    std::lock_guard l(st.mu);
    auto it = st.entries.find(stream_id_of(request.uri));
    // The entry is copied, so the fetch can run without the lock and clear_file_streams can't pull
    // it away from a request already under way.
    if (it != st.entries.end() && it->second.expiry > now) entry = it->second;
  }
  if (!entry) return bare(404);
  const std::uint64_t size = entry->plan.size;
  RangeAsked range = read_range(request.range, size);
  if (range.kind == RangeAsked::Unsatisfiable) {
    return StreamResponse{416, {{"content-range", "bytes */" + std::to_string(size)}}, {}};
  }
  bool partial = range.kind == RangeAsked::Bytes;
  // Without a usable range, a file that fits is sent whole with 200; one of 20 MiB gets 206 with
  // bytes 0 to 8388607.
  if (!partial && size > 0) {
    range.first = 0;
    range.last = std::min(size, kStreamAnswerMaxBytes) - 1;
    partial = size > kStreamAnswerMaxBytes;
  }
  StreamResponse out;
  out.status = partial ? 206 : 200;
  // An empty file needs its own case: its range stays 0 to 0, which would count as one byte.
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  // HEAD gets the same status and headers as GET without any fetch, so the length comes from the
  // range and not from the body.
  if (request.method == "GET" && size > 0) {
    auto bytes = fetch_cloud_range(app, StoredObject{entry->plan.bucket, entry->plan.path, size}, range.first,
                                   range.last);
    if (!bytes) {
      // The storage error goes to the log; the webview sees just the 502.
      log_warn("cloud", "stream range refused: " + bytes.error().message);
      return bare(502);
    }
    out.body = std::move(*bytes);
  }
  out.headers = {{"content-type", entry->mime},
                 {"content-length", std::to_string(length)},
                 {"accept-ranges", "bytes"},
                 {"cache-control", "no-store"}};
  // Tells the webview which part it got of what total, such as "bytes 200-999/1000".
  if (partial) {
    out.headers.emplace_back("content-range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" + std::to_string(size));
  }
  return out;
}

}  // namespace tovel
