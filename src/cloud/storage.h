#pragma once
// The shared runner of cloud storage requests and the storage exchanges that
// several commands use: object reads, single-request puts, removal.
//
// The bearer token goes only to this project's storage: every request the
// runner sends must address "{base}/storage/v1/...", and an upload address
// the storage hands out is accepted only on the base URL's origin and the
// resumable path.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/config.h"
#include "tovel/core/api_error.h"
#include "tovel/http/http_client.h"

namespace tovel {

class App;

// Builds one request for the endpoint and the access token (the runner adds
// "apikey" and the bearer authorisation itself).
using StorageRequestBuilder = std::function<HttpRequest(const CloudConfig& config)>;

// Sends one storage request through transfer_http_client with a fresh
// token; after a 401 renews the session (require_session) and sends once
// more. Answers the reply whatever its status; no reply is network_error
// with the label. A request outside this project's storage is refused with
// invalidArgument "cloud: not a storage address of this project" before
// anything is sent.
std::expected<HttpResponse, ApiError> send_storage_request(App& app, std::string_view label,
                                                           const StorageRequestBuilder& build);
// The same with a client of the caller's (the 30-second cloud client of the
// small transfers).
std::expected<HttpResponse, ApiError> send_storage_request_with(App& app, const HttpClient& client,
                                                                std::string_view label,
                                                                const StorageRequestBuilder& build);

// "{base}/storage/v1/upload/resumable".
std::string resumable_endpoint(const CloudConfig& config);
// True for "{base}/storage/v1/upload/resumable/" followed by 1 to 1024
// ASCII letters, digits, "-", "_", "=" or ".".
bool is_upload_url_of(const CloudConfig& config, std::string_view url);

// A header value that counts as present: tabs and visible ASCII only,
// trimmed of surrounding white space.
std::optional<std::string> readable_header_value(std::string_view value);
// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_offset_value(std::string_view value);
// The reply's "upload-offset", read as above.
std::optional<std::uint64_t> reply_upload_offset(const HttpResponse& reply);

// The storage refused a new object because it exists: 400 or 409 with
// "Duplicate" or "already exists" in the body.
bool is_duplicate_object(long status, std::string_view body);

// storage_error with a fixed text in place of the body's message.
ApiError storage_error_text(long status, std::string_view text);

// "{base}/storage/v1/object/authenticated/{bucket}/{path}".
std::string authenticated_object_url(const CloudConfig& config, std::string_view bucket, std::string_view path);

// POSTs the bytes to "{base}/storage/v1/object/{bucket}/{path}" as
// "application/octet-stream" (label "upload"); success also when the object
// already exists.
std::expected<void, ApiError> upload_small_object(App& app, const HttpClient& client, std::string_view bucket,
                                                  std::string_view path, std::string_view bytes);

// What a whole-object read got: the body on 2xx, else the failure.
struct StorageObject {
  long status = 0;
  std::string body;
};
// GET of the URL with "accept" for images first (label "download").
std::expected<StorageObject, ApiError> get_storage_object(App& app, const HttpClient& client, const std::string& url);

// DELETE "{base}/storage/v1/object/{bucket}" with {"prefixes": paths}
// (label "delete"); answers how many objects the storage reports deleted.
std::expected<std::size_t, ApiError> delete_storage_objects(App& app, const HttpClient& client,
                                                            std::string_view bucket,
                                                            const std::vector<std::string>& paths);

}  // namespace tovel
