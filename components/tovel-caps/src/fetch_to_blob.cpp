/*
 * Downloads a URL on behalf of a plugin into a shared blob pool and returns an id made of the
 * content's hash and a file extension. Both grants, for the host and for writing blobs, are
 * checked before any request or file is made. The body streams through a sink that counts, hashes
 * and writes it to a temporary file in the pool, which is then renamed to its final place. Until
 * that rename succeeds the sink owns the temporary file and deletes it on any return.
 */
#include "tovel/caps/fetch_to_blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "tovel/assets/hash.h"
#include "tovel/assets/pool.h"
#include "tovel/core/temp_file.h"
#include "tovel/core/unique_fd.h"
#include "tovel/http/url.h"

namespace tovel::caps {

namespace {

ApiError internal(std::string m) { return ApiError{ApiErrorCode::Internal, std::move(m), false}; }
ApiError invalid(std::string m) { return ApiError{ApiErrorCode::InvalidArgument, std::move(m), false}; }

// Error number 2, for example, reads "No such file or directory (os error 2)" on Linux.
std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }


// The extension becomes part of a file name, so it is held to 1 to 8 ASCII letters or digits. The
// 0x80 test rules out bytes that a locale might count as letters.
bool usable_ext(std::string_view e) {
  return !e.empty() && e.size() <= 8 &&
         std::all_of(e.begin(), e.end(), [](unsigned char c) { return std::isalnum(c) && c < 0x80; });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Streams into a temporary file in the pool folder, hashing as it goes.
struct StreamSink {
  UniqueFd fd;
  std::filesystem::path tmp;
  assets::StreamHasher hasher;
  std::uint64_t total = 0;
  // Has to be set before the first take: left at 0, it would reject the first non-empty piece.
  std::uint64_t cap = 0;
  std::optional<std::string> failure;  // the FsError display text

  // Counts a piece before writing it, so nothing beyond the cap reaches the disk. With a cap of
  // 10, pieces of 6 and 4 bytes pass and one more byte makes 11 and fails. Returning false ends
  // the transfer, with the reason left in failure.
  bool take(const char* data, std::size_t len) {
    total += len;
    if (total > cap) {
      failure = "io: stream exceeds the " + std::to_string(cap) + "-byte cap";
      return false;
    }
    hasher.update(data, len);
    while (len > 0) {
      ssize_t n = ::write(fd.get(), data, len);
      if (n < 0) {
        // An interrupted write took no bytes and is tried again from the same position; a short
        // write moves data forward and loops for the rest.
        if (errno == EINTR) continue;
        failure = "io: pool_write_stream: write: " + errno_text(errno);
        return false;
      }
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }
  ~StreamSink() {
    fd.reset();
    // An empty tmp means the file was handed over or never made. Otherwise this is the cleanup for
    // the early returns in http_fetch_to_blob.
    if (!tmp.empty()) ::unlink(tmp.c_str());
  }
};

}  // namespace

// Tries the last path segment of the URL, then the content type, then settles for "bin". A path
// ending in "pic.PNG?x=1" gives "png"; one ending in "v1.2/data" has no dot in its last segment,
// so the content type decides.
std::string download_extension(std::string_view url, const std::optional<std::string>& content_type) {
  if (auto p = parse_url(url)) {
    std::string path = p->text;
    // The path only: no query, no fragment.
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    if (auto scheme = path.find("://"); scheme != std::string::npos) {
      auto slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "" : path.substr(slash);
    }
    std::string segment = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (auto dot = segment.rfind('.'); dot != std::string::npos) {
      std::string ext = lower(segment.substr(dot + 1));
      if (usable_ext(ext)) return ext;
    }
  }
  // A header value with control or non-ASCII bytes is ignored as a whole rather than matched in
  // part.
  if (content_type && std::all_of(content_type->begin(), content_type->end(), [](unsigned char c) {
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
      })) {
    // Parameters are dropped and case is ignored: "Text/CSV; charset=utf-8" is looked up as
    // "text/csv" and gives "csv".
    std::string type = content_type->substr(0, content_type->find(';'));
    auto b = type.find_first_not_of(" \t");
    auto e = type.find_last_not_of(" \t");
    type = b == std::string::npos ? "" : lower(type.substr(b, e - b + 1));
    static const std::map<std::string, std::string> kTypes = {
        {"text/csv", "csv"},          {"text/plain", "txt"},         {"image/png", "png"},
        {"image/gif", "gif"},         {"image/jpeg", "jpg"},         {"image/webp", "webp"},
        {"image/tiff", "tiff"},       {"image/aces", "exr"},         {"image/x-exr", "exr"},
        {"image/svg+xml", "svg"},     {"video/mp4", "mp4"},          {"audio/mpeg", "mp3"},
        {"application/pdf", "pdf"},   {"application/zip", "zip"},    {"application/gzip", "gz"},
        {"application/json", "json"}, {"model/gltf+json", "gltf"},   {"model/gltf-binary", "glb"},
    };
    if (auto it = kTypes.find(type); it != kTypes.end()) return it->second;
  }
  return "bin";
}

std::expected<std::string, ApiError> http_fetch_to_blob(const GrantSource& grants, const PluginKeychain& kc,
                                                        const std::filesystem::path& plugins_data,
                                                        std::string_view plugin_id, std::string_view url,
                                                        const Json& auth_json, std::uint64_t cap) {
  auto host = url_host(url);
  if (!host) return std::unexpected(host.error());
  if (auto g = check_capability(grants, plugin_id, "http:" + *host); !g) return std::unexpected(g.error());
  if (auto g = check_capability(grants, plugin_id, "blob:write"); !g) return std::unexpected(g.error());
  std::optional<HttpAuth> auth;
  if (!auth_json.is_null()) {
    auto a = http_auth_from_json(auth_json);
    if (!a) return std::unexpected(invalid("bad auth: " + a.error()));
    auth = *a;
  }
  auto client = make_http_client(30);
  if (!client) return std::unexpected(internal("http client: " + client.error()));
  // 30 s for the head, then 30 s for each piece of the body, however long
  // the whole download takes; no header but the chip's authorisation.
  client->options().head_timeout_secs = 30;
  client->options().read_timeout_secs = 30;
  client->options().accept_encoding = false;
  client->options().receive_buffer_bytes = 65536;

  HttpRequest req;
  req.url = std::string(url);
  if (auth) {
    auto value = auth_header_value(kc, plugin_id, *auth);
    if (!value) return std::unexpected(value.error());
    // A custom header name from the auth settings replaces "Authorization"; the same name is also
    // passed to send_granted below.
    req.headers.emplace_back(auth->header.value_or("Authorization"), *value);
  }

  const std::filesystem::path pool = plugins_data / "blobs";
  std::error_code ec;
  std::filesystem::create_directories(pool, ec);
  if (ec) return std::unexpected(internal("blob write: io: pool_write_stream: mkdir: " + ec.message()));
  StreamSink sink;
  sink.cap = cap;
  sweep_temp_files(pool);
  // The temporary file lives inside the pool so that the final step can be a rename within it
  // instead of a copy.
  auto made = assets::pool_temp_file(pool, "stream", "pool_write_stream");
  if (!made) return std::unexpected(internal("blob write: io: " + made.error()));
  sink.tmp = made->path;
  sink.fd = std::move(made->fd);
  // Set on the open temporary file because a rename keeps the mode, so the blob has it from the
  // moment it appears.
  if (::fchmod(sink.fd.get(), shared_file_mode(0666)) != 0) {
    return std::unexpected(internal("blob write: io: pool_write_stream: tmp create: " + errno_text(errno)));
  }
  // An error reply's body is no content: never stored, and read only up to
  // a small limit, past which the transfer is cut and the status reported.
  long status = 0;
  std::uint64_t error_body = 0;
  bool error_cut = false;
  auto is_error = [](long s) { return s >= 400 && s <= 599; };
  req.on_status = [&](long s) {
    status = s;
    // Each reported status restarts the count, so the limit applies to the body of the latest
    // reply and not to a sum over several.
    error_body = 0;
  };
  req.on_body = [&](const char* d, std::size_t n) {
    if (is_error(status)) {
      error_body += n;
      error_cut = error_body > kErrorBodyReadCap;
      return !error_cut;
    }
    return sink.take(d, n);
  };

  auto resp = send_granted(grants, plugin_id, *client, req, auth ? auth->header : std::nullopt);
  // Checked before resp because a refusal by the sink also makes the transfer fail, and the
  // general send error would hide the cap or write error behind it.
  if (sink.failure) return std::unexpected(internal("blob write: " + *sink.failure));
  // The reason phrase went with the cut transfer; the status is what counts.
  if (!resp && error_cut) return std::unexpected(internal("http send: " + std::to_string(status)));
  // in_body separates a connection lost while the body was being read from a request that never
  // got that far, and the two are reported with different texts.
  if (!resp && resp.error().in_body) {
    return std::unexpected(internal("blob write: io: pool_write_stream: read: " + resp.error().text));
  }
  if (!resp) return std::unexpected(internal("http send: " + resp.error().text));
  // An error reply whose body stayed within the limit completes normally and so arrives here with
  // its reason phrase still available.
  if (resp->status >= 400 && resp->status <= 599) {
    std::string line = std::to_string(resp->status);
    if (!resp->reason.empty()) line += " " + resp->reason;
    return std::unexpected(internal("http send: " + line));
  }
  // The file is closed before it is moved, but tmp stays set, so a failure in the steps below
  // still deletes it.
  sink.fd.reset();
  std::string ext = download_extension(url, resp->header("content-type"));
  std::string digest = sink.hasher.finish_hex();
  // Blobs are spread over subfolders named by the first two digits of the hash: a digest starting
  // "ab12" goes into pool/ab.
  std::filesystem::path shard = pool / digest.substr(0, 2);
  std::filesystem::create_directories(shard, ec);
  if (ec) return std::unexpected(internal("blob write: io: pool_write_stream: mkdir: " + ec.message()));
  // The hash covers the content alone, so the same bytes fetched with another extension get a
  // separate id and file.
  std::string id = digest + "." + ext;
  auto moved = assets::pool_rename(sink.tmp, shard / id, "pool_write_stream");
  if (!moved) return std::unexpected(internal("blob write: io: " + moved.error()));
  sink.tmp.clear();  // now the blob, or dropped in favour of the same content
  return id;
}

}  // namespace tovel::caps
