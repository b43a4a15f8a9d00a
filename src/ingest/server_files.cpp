/*
 * Moves plugin files to and from a file server over HTTP, and makes the temporary files those
 * transfers use. Upload, download and the access-mode change all build their address in
 * plugin_file_url, which checks the ids first, and send the session's token. Replies outside 200
 * to 299 become errors in server_reply_error, whose codes and wording the ingest runner reads to
 * decide on a retry. Temporary names carry the process id, so that a sweep can later remove
 * bundles whose process has ended. The last function picks the route, team server, company server
 * or cloud, that a plugin's files take.
 */
#include "ingest/server_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "plugins/plugins_app.h"
#include "session.h"
#include "tovel/core/identifiers.h"
#include "tovel/core/ids.h"
#include "tovel/core/json.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"
#include "tovel/stores/store_io.h"
#include "tovel/stores/user_dirs.h"

namespace tovel::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBuf = 8192;
constexpr std::uint64_t kTransferSecs = 1800;

ApiError io_error(std::string message) { return ApiError{ApiErrorCode::Io, std::move(message), false}; }
ApiError errno_error(int err) { return io_error(os_error_text(std::error_code(err, std::generic_category()))); }

std::uint64_t clock_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
}

// One write may take just part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; a call that writes nothing counts as failure, so the loop cannot
// spin.
bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<HttpClient, ApiError> client(std::uint64_t secs) {
  auto c = make_http_client(secs);
  if (!c) return std::unexpected(internal_error(c.error()));
  return std::move(*c);
}

std::string trim_copy(std::string_view s) { return std::string(trim_unicode_ws(s)); }

}  // namespace

// Builds a name without creating anything, such as
// "tovel-sf-bundle-4242-1700000000000000000.tar.gz" for process 4242. sweep_dead_process_bundles
// parses this layout, so the two must change together.
fs::path server_temp_path(std::string_view kind, std::string_view suffix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / ("tovel-sf-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(clock_nanos()) + std::string(suffix));
}

std::expected<TempFile, ApiError> create_server_temp_file(std::string_view kind, std::string_view suffix) {
  // Only a name already taken leads to another try, and 1001 names are tried at most; other errors
  // return at once. On success the caller owns both the open descriptor and the file.
  for (int tries = 0;; ++tries) {
    fs::path p = server_temp_path(kind, suffix);
    // O_EXCL makes the check and the creation one step, and it also refuses a symbolic link at
    // that name. Mode 0600 keeps other users out, and O_CLOEXEC keeps the descriptor from programs
    // started later.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{p, fd};
    // Taken (by another file or a planted link): the clock gives a new name.
    if (errno != EEXIST || tries >= 1000) return std::unexpected(errno_error(errno));
  }
}

std::expected<fs::path, ApiError> create_server_temp_dir(std::string_view kind) {
  for (int tries = 0;; ++tries) {
    fs::path p = server_temp_path(kind, "");
    // mkdir fails on a name that exists, so the directory returned is new and open to this user
    // alone.
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST || tries >= 1000) return std::unexpected(errno_error(errno));
  }
}

// Removes bundles left by processes that have ended and returns how many went. Each test below
// keeps the file when in doubt, and a directory that cannot be read ends the sweep without an
// error.
std::size_t sweep_dead_process_bundles() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return 0;
  const std::string prefix = "tovel-sf-bundle-";
  std::size_t removed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tar.gz")) continue;
    // In "tovel-sf-bundle-4242-17.tar.gz" this is the dash after 4242; a name with no process id
    // before it is passed over.
    std::size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size()) continue;
    std::string digits = name.substr(prefix.size(), dash - prefix.size());
    // Nine digits at most, so the number fits stol and a 32-bit pid_t.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not a regular file here and stays, as do
    // files of other users.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Signal 0 delivers nothing and just asks whether the process exists. Only ESRCH means it is
    // gone; EPERM means it lives under another user, so the file stays. A process id in use again
    // also keeps the file until a later sweep.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Keeps the characters a URL leaves unreserved and writes other bytes as "%" and two hex digits:
// "a b" becomes "a%20b", and "/" becomes "%2F", so it cannot start a new segment. Text beyond
// ASCII is encoded byte by byte, "é" in UTF-8 as "%C3%A9".
std::string encode_path_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Plugin "p1", collection "shots" and file "a-1" end the address with
// "/v1/plugin-files/p1/shots/a-1". Callers append "/acl" or "?v=3" to it, so it must not end in a
// slash or carry a query.
std::expected<std::string, ApiError> plugin_file_url(std::string_view server_url, std::string_view plugin_id,
                                                     std::string_view coll, std::string_view file_id) {
  if (auto v = validate_identifier(plugin_id, "plugin id"); !v) return std::unexpected(v.error());
  if (auto v = validate_identifier(coll, "collection"); !v) return std::unexpected(v.error());
  if (auto v = validate_identifier(file_id, "fileId"); !v) return std::unexpected(v.error());
  return normalize_base_url(server_url) + "/v1/plugin-files/" + encode_path_segment(plugin_id) + "/" +
         encode_path_segment(coll) + "/" + encode_path_segment(file_id);
}

// The detail is the "error" string of a JSON object reply, or else the first 300 characters of the
// body, trimmed, as with an HTML page from a proxy.
ApiError server_reply_error(std::string_view area, long status, std::string_view body) {
  std::string detail;
  auto parsed = parse_json_strict(body);
  if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string()) {
    detail = (*parsed)["error"].get<std::string>();
  } else {
    detail = trim_copy(first_chars(body, 300));
  }
  const std::string a(area);
  auto make = [](ApiErrorCode c, std::string m) { return ApiError{c, std::move(m), false}; };
  switch (status) {
    case 400: return make(ApiErrorCode::InvalidArgument, a + ": " + detail);
    case 401: return make(ApiErrorCode::PermissionDenied, a + ": not signed in or session expired");
    case 403: return make(ApiErrorCode::PermissionDenied, a + ": server refused — " + detail);
    case 404: return make(ApiErrorCode::NotFound, a + ": no such file — " + detail);
    case 413: return make(ApiErrorCode::InvalidArgument, a + ": file too large for the server (cap 512 MB)");
    // Has no area in front, unlike the other cases. The runner's gives_up looks for "storage
    // quota" under the Io code, so both are part of what that retry rule relies on.
    case 507: return make(ApiErrorCode::Io, "storage quota exceeded — " + detail);
    default: return make(ApiErrorCode::Internal, a + ": server HTTP " + std::to_string(status) + ": " + detail);
  }
}

// A success status with a body that does not parse is still returned as an error, so the caller
// sees the upload as failed.
std::expected<Json, ApiError> parse_upload_reply(std::string_view body) {
  // The reply is the server's record, passed on as it came.
  auto parsed = parse_json(body);
  if (!parsed) return std::unexpected(internal_error("upload response: " + parsed.error()));
  return std::move(*parsed);
}

std::expected<Json, ApiError> upload_to_studio_server(const ServerSession& session, std::string_view plugin_id,
                                                      std::string_view coll, std::string_view file_id,
                                                      std::string_view name, std::string_view note,
                                                      const fs::path& file) {
  auto url = plugin_file_url(session.server_url, plugin_id, coll, file_id);
  if (!url) return std::unexpected(url.error());
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno));
  // Closes the file on every return below. It is declared before the request, so the descriptor is
  // still open while the body is being read from it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The size is taken from the open descriptor, so it belongs to the very file that is sent even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno));
  if (st.st_size == 0) return std::unexpected(internal_error("empty bundle archive"));
  auto c = client(kTransferSecs);
  if (!c) return std::unexpected(c.error());
  HttpRequest req;
  req.method = "POST";
  req.url = *url;
  with_bearer_header(req, session.token);
  req.headers.emplace_back("content-type", "application/octet-stream");
  req.headers.emplace_back("x-tovel-name", printable_ascii(name, 200));
  req.headers.emplace_back("x-tovel-note", printable_ascii(note, 500));
  req.body_length = static_cast<std::uint64_t>(st.st_size);
  std::string read_error;
  // Hands the file over in pieces, so a large bundle is not held in memory. A count of 0 marks the
  // end of the file; nullopt reports a failed read, and read_error keeps its cause.
  req.body_source = [fd, &read_error](char* buf, std::size_t cap) -> std::optional<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      read_error = os_error_text(std::error_code(errno, std::generic_category()));
      return std::nullopt;
    }
  };
  auto resp = c->send(req);
  if (!resp) {
    // A failed read of the file also breaks the transfer, so its own text is preferred over the
    // client's.
    return std::unexpected(io_error("upload send: " + (read_error.empty() ? resp.error().text : read_error)));
  }
  if (resp->status >= 200 && resp->status <= 299) return parse_upload_reply(resp->body);
  return std::unexpected(server_reply_error("upload", resp->status, resp->body));
}

std::expected<void, ApiError> set_server_file_acl(const ServerSession& session, std::string_view plugin_id,
                                                  std::string_view coll, std::string_view file_id,
                                                  std::string_view mode) {
  auto url = plugin_file_url(session.server_url, plugin_id, coll, file_id);
  if (!url) return std::unexpected(url.error());
  auto c = client(30);
  if (!c) return std::unexpected(c.error());
  HttpRequest req;
  req.method = "PUT";
  req.url = *url + "/acl";
  with_bearer_header(req, session.token);
  req.headers.emplace_back("content-type", "application/json");
  // The mode is not checked here; if the server refuses it, the status below turns into the error.
  req.body = Json({{"mode", std::string(mode)}}).dump();
  auto resp = c->send(req);
  if (!resp) return std::unexpected(io_error("acl send: " + resp.error().text));
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(server_reply_error("set acl", resp->status, resp->body));
  }
  return {};
}

// Returns the path of a finished temporary file that the caller then owns and has to remove. On
// every error after its creation the file is removed here. Without a version no "?v=" is sent.
std::expected<fs::path, ApiError> fetch_server_file(const ServerSession& session, std::string_view plugin_id,
                                                    std::string_view coll, std::string_view file_id,
                                                    std::optional<std::int64_t> version) {
  auto url = plugin_file_url(session.server_url, plugin_id, coll, file_id);
  if (!url) return std::unexpected(url.error());
  auto c = client(kTransferSecs);
  if (!c) return std::unexpected(c.error());
  HttpRequest req;
  req.url = *url + (version ? "?v=" + std::to_string(*version) : std::string());
  with_bearer_header(req, session.token);

  // Content goes to the temporary file, created once the status says the
  // reply is content; an error reply's body is kept as text for its detail.
  long status = 0;
  std::string error_body;
  std::optional<TempFile> temp;
  std::optional<ApiError> failure;
  req.on_status = [&](long s) { status = s; };
  // Depends on on_status having run first: with status still 0 the data would be taken for an
  // error text. Returning false stops the transfer.
  req.on_body = [&](const char* data, std::size_t len) {
    if (status < 200 || status > 299) {
      // Past 65536 bytes the rest of an error reply is read and dropped, so a huge one cannot fill
      // memory.
      if (error_body.size() < 65536) error_body.append(data, std::min(len, 65536 - error_body.size()));
      return true;
    }
    if (!temp) {
      auto t = create_server_temp_file("download", ".tar.gz");
      if (!t) {
        failure = t.error();
        return false;
      }
      temp = *t;
    }
    // Written through in the pieces the transfer delivers (at most 16 KiB each).
    if (!write_all(temp->fd, data, len)) {
      failure = errno_error(errno);
      return false;
    }
    return true;
  };
  auto resp = c->send(req);
  auto drop = [&] {
    if (temp) {
      ::close(temp->fd);
      ::unlink(temp->path.c_str());
      temp.reset();
    }
  };
  if (!resp) {
    drop();
    // A local failure, such as a full disk, is what stopped the transfer, so it is reported
    // instead of the client's error.
    if (failure) return std::unexpected(*failure);
    // The reply had begun: the body broke off.
    if (status != 0) return std::unexpected(io_error("download body: " + resp.error().text));
    return std::unexpected(io_error("download send: " + resp.error().text));
  }
  if (resp->status < 200 || resp->status > 299) {
    drop();
    return std::unexpected(server_reply_error("download", resp->status, error_body));
  }
  if (!temp) {  // an empty body
    auto t = create_server_temp_file("download", ".tar.gz");
    if (!t) return std::unexpected(t.error());
    temp = *t;
  }
  // EINVAL means the file system cannot sync this file, which is accepted. Other errors count as a
  // failed download, since the data may not have reached the disk.
  if (::fsync(temp->fd) != 0 && errno != EINVAL) {
    // Saved first, because the close and unlink in drop may overwrite errno.
    int err = errno;
    drop();
    return std::unexpected(errno_error(err));
  }
  // close can still report a write error. The descriptor is released on Linux even then, so only
  // the file is removed here; calling drop would close the number a second time.
  if (::close(temp->fd) != 0) {
    int err = errno;
    ::unlink(temp->path.c_str());
    return std::unexpected(errno_error(err));
  }
  return temp->path;
}

// Returns the name as it is when free, else the first free one counting from 2: "cut.mov", "cut
// (2).mov", "cut (3).mov".
fs::path unique_download_path(const fs::path& folder, std::string_view name) {
  auto exists = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  fs::path first = folder / std::string(name);
  if (!exists(first)) return first;
  std::string stem(name), ext;
  auto ends_tar_gz = [&] {
    // Needs at least one character before ".tar.gz". This keeps the double ending whole:
    // "cut.tar.gz" becomes "cut (2).tar.gz" and not "cut.tar (2).gz".
    if (name.size() < 8) return false;
    std::string tail(name.substr(name.size() - 7));
    for (auto& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return tail == ".tar.gz";
  };
  if (ends_tar_gz()) {
    stem = name.substr(0, name.size() - 7);
    ext = name.substr(name.size() - 7);
  } else if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (std::uint64_t n = 2;; ++n) {
    fs::path p = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!exists(p)) return p;
  }
}

// Tries the user's configured folder, then "Downloads" under the first of the two variables that
// is set and not empty, then the temporary directory. The folder is not created or checked here.
fs::path downloads_dir() {
  if (auto d = user_downloads_dir()) return *d;
  for (const char* var : {"USERPROFILE", "HOME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return fs::path(v) / "Downloads";
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

std::expected<FileServerRoute, ApiError> company_file_server_for_plugin(App& app, const std::string& plugin_id,
                                                                        const std::optional<std::string>& cloud_org) {
  auto session = server_session_for_cap(app, plugin_id, "files:library");
  if (session) {
    // The gate answers the team-server session when one is held, else the
    // company connection.
    auto team = require_server_session(app.state());
    if (team && team->server_url == session->server_url && team->token == session->token) {
      return TeamServerRoute{*session};
    }
    return CompanyRoute{*session};
  }
  // InvalidState is the one error that lets the search go on. Any other, such as a refused
  // permission, is returned as it is and does not fall through to the cloud.
  if (session.error().code != ApiErrorCode::InvalidState) return std::unexpected(session.error());
  // A plugin that declares company storage stops here, so its files do not go to the cloud when
  // that server is not connected. The error keeps its code and gets a clearer message.
  if (declares_company_storage(app, plugin_id)) {
    ApiError e = session.error();
    e.message = "the company file server is not connected";
    return std::unexpected(e);
  }
  if (cloud_org) {
    // An organisation of nothing but white space counts as none, and the session's own error is
    // returned.
    std::string org = trim_copy(*cloud_org);
    if (!org.empty()) return CloudRoute{org};
  }
  return std::unexpected(session.error());
}

}  // namespace tovel::ingest
