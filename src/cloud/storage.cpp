/*
 * Sends requests to the project's object storage on behalf of the signed-in user, and reads the
 * replies. Uploads, downloads and deletions each supply a builder for their request; one shared
 * runner obtains the access token, checks the address, adds key and token, and repeats the request
 * once after a 401. The runner hands back HTTP failures as ordinary replies, so each operation
 * judges the status itself. The remaining helpers check resumable upload addresses, read upload
 * offsets from headers and shape storage errors.
 */
#include "cloud/storage.h"

#include <charconv>

#include "app.h"
#include "cloud/client.h"
#include "cloud/errors.h"
#include "cloud/session.h"
#include "tovel/core/json.h"

namespace tovel {

namespace {

constexpr std::string_view kStoragePath = "/storage/v1/";
constexpr std::string_view kImageAccept = "image/webp,image/*;q=0.8,*/*;q=0.5";

// The request addresses this project's storage: the base URL, then the
// storage path (so another host, or a base that is only a prefix of the
// host's name, never receives the token).
bool is_storage_url_of(const CloudConfig& config, std::string_view url) {
  // The prefix test guards substr, which would throw if the address were shorter than the base.
  return url.starts_with(config.url) && url.substr(config.url.size()).starts_with(kStoragePath);
}

std::expected<HttpResponse, ApiError> send_once(const HttpClient& client, const CloudConfig& config,
                                                std::string_view label, const StorageRequestBuilder& build,
                                                const std::string& token) {
  HttpRequest req = build(config);
  // Checked before the key and token are attached, so a refused request is never sent; the caller
  // gets InvalidArgument instead.
  if (!is_storage_url_of(config, req.url)) {
    return std::unexpected(
        cloud_failure(ApiErrorCode::InvalidArgument, "cloud: not a storage address of this project", false));
  }
  req.headers.emplace_back("apikey", config.key);
  with_bearer(req, token);
  auto resp = client.send(req);
  if (!resp) return std::unexpected(network_error(label, resp.error().text));
  return std::move(*resp);
}

}  // namespace

// The builder runs again for the repeat, so it must yield the same request each time and not move
// its captured data away. Only a 401 is repeated, and only once: a second 401 is returned as the
// reply, and a transport failure is returned at once.
std::expected<HttpResponse, ApiError> send_storage_request_with(App& app, const HttpClient& client,
                                                                std::string_view label,
                                                                const StorageRequestBuilder& build) {
  CloudConfig config = cloud_config(app);
  auto token = ensure_fresh_session(app);
  if (!token) return std::unexpected(token.error());
  auto resp = send_once(client, config, label, build, *token);
  if (resp && resp->status == 401) {
    // The server refused a token that looked current, so a renewal is forced; if that fails, its
    // error replaces the 401 reply.
    auto renewed = require_session(app);
    if (!renewed) return std::unexpected(renewed.error());
    resp = send_once(client, config, label, build, *renewed);
  }
  return resp;
}

std::expected<HttpResponse, ApiError> send_storage_request(App& app, std::string_view label,
                                                           const StorageRequestBuilder& build) {
  auto client = transfer_http_client();
  if (!client) return std::unexpected(client.error());
  return send_storage_request_with(app, *client, label, build);
}

std::string resumable_endpoint(const CloudConfig& config) { return config.url + "/storage/v1/upload/resumable"; }

// Accepts the resumable endpoint followed by one identifier of 1 to 1024 characters. Since "/",
// "?" and "%" are not in the permitted set, the address cannot carry further path segments, a
// query or escapes.
bool is_upload_url_of(const CloudConfig& config, std::string_view url) {
  const std::string prefix = resumable_endpoint(config) + "/";
  if (!url.starts_with(prefix)) return false;
  std::string_view id = url.substr(prefix.size());
  if (id.empty() || id.size() > 1024) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '=' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Control characters other than tab, and bytes outside ASCII, reject the whole value before
// trimming, so a trailing carriage return gives nullopt. A blank value gives an empty string, not
// nullopt.
std::optional<std::string> readable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::string(value);
}

std::optional<std::uint64_t> parse_offset_value(std::string_view v) {
  // from_chars does not take a leading "+", so one is dropped here: "+5" gives 5, while "+" and
  // "++5" give nullopt.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Reached with digits only, so the failure left is overflow: 18446744073709551616, one above the
  // 64-bit maximum, gives nullopt.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// A missing header, an unreadable one and one that is not a number all give nullopt; an offset of
// 0 is a real value and distinct from it.
std::optional<std::uint64_t> reply_upload_offset(const HttpResponse& reply) {
  auto raw = reply.header("upload-offset");
  if (!raw) return std::nullopt;
  auto value = readable_header_value(*raw);
  if (!value) return std::nullopt;
  return parse_offset_value(*value);
}

// Status and text must both match, since either status can also stand for other failures; the text
// search is case-sensitive.
bool is_duplicate_object(long status, std::string_view body) {
  return (status == 400 || status == 409) &&
         (body.find("Duplicate") != std::string_view::npos || body.find("already exists") != std::string_view::npos);
}

ApiError storage_error_text(long status, std::string_view text) {
  // Called with an empty body for the error's other fields; only the message is then replaced, so
  // 404 with "gone" reads "storage:404: gone".
  ApiError e = storage_error(status, "");
  e.message = "storage:" + std::to_string(status) + ": " + std::string(text);
  return e;
}

// Bucket and path are inserted unchanged, so any percent-encoding must be done by the caller.
std::string authenticated_object_url(const CloudConfig& config, std::string_view bucket, std::string_view path) {
  return config.url + "/storage/v1/object/authenticated/" + std::string(bucket) + "/" + std::string(path);
}

std::expected<void, ApiError> upload_small_object(App& app, const HttpClient& client, std::string_view bucket,
                                                  std::string_view path, std::string_view bytes) {
  auto resp = send_storage_request_with(app, client, "upload", [&](const CloudConfig& c) {
    HttpRequest r;
    r.method = "POST";
    r.url = c.url + "/storage/v1/object/" + std::string(bucket) + "/" + std::string(path);
    r.headers.emplace_back("content-type", "application/octet-stream");
    r.body = std::string(bytes);
    return r;
  });
  if (!resp) return std::unexpected(resp.error());
  // An object already present counts as success, so repeating an upload whose reply was lost does
  // not fail.
  if (is_success(resp->status) || is_duplicate_object(resp->status, resp->body)) return {};
  return std::unexpected(storage_error(resp->status, resp->body));
}

// Any HTTP status comes back inside the StorageObject, so the caller must check it before using
// the body as content. The given address still passes the runner's storage address check.
std::expected<StorageObject, ApiError> get_storage_object(App& app, const HttpClient& client, const std::string& url) {
  auto resp = send_storage_request_with(app, client, "download", [&](const CloudConfig&) {
    HttpRequest r;
    r.method = "GET";
    r.url = url;
    r.headers.emplace_back("accept", std::string(kImageAccept));
    return r;
  });
  if (!resp) return std::unexpected(resp.error());
  return StorageObject{resp->status, std::move(resp->body)};
}

std::expected<std::size_t, ApiError> delete_storage_objects(App& app, const HttpClient& client,
                                                            std::string_view bucket,
                                                            const std::vector<std::string>& paths) {
  auto resp = send_storage_request_with(app, client, "delete", [&](const CloudConfig& c) {
    HttpRequest r = cloud_request(c, "DELETE", "/storage/v1/object/" + std::string(bucket),
                                  Json{{"prefixes", paths}});
    // cloud_request adds "apikey"; the runner adds it once more otherwise.
    std::erase_if(r.headers, [](const auto& h) { return h.first == "apikey"; });
    return r;
  });
  if (!resp) return std::unexpected(resp.error());
  if (!is_success(resp->status)) return std::unexpected(storage_error(resp->status, resp->body));
  auto j = parse_json(resp->body);
  // The count is the number of entries in the reply's array. A successful reply that is not a JSON
  // array gives 0, so 0 does not mean the request failed.
  return j && j->is_array() ? j->size() : 0;
}

}  // namespace tovel
