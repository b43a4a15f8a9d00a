/*
 * Makes single MCP calls on behalf of plugins, either over the pipes of a freshly spawned process
 * or by HTTP POST. A server's config comes from a table parsed once from the environment, and a
 * lookup checks the plugin's grants before it touches that table. Both transports then run the
 * same sequence and keep nothing for the next call: an initialize request, the initialized
 * notification, then the real request, whose reply is reduced to its result or an error. Request
 * ids come from one counter shared by both transports.
 */
#include "tovel/tools/mcp.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "tovel/core/log.h"
#include "tovel/core/json.h"
#include "tovel/core/text.h"
#include "tovel/http/http_client.h"
#include "tovel/tools/child_process.h"

namespace tovel::tools {

namespace {

ApiError fail(ApiErrorCode code, std::string message) { return ApiError{code, std::move(message), false}; }

// A null counts as the field being left out and succeeds with an empty optional; any other type
// than a string is an error. The caller puts the server's name in front of the text.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& v, const char* key) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return std::unexpected(std::string("invalid type for '") + key + "': expected a string or null");
  return std::optional<std::string>(v.get<std::string>());
}

// Accepts an entry as an object with named fields or as an array in the fixed order transport,
// command, args, url. For instance, ["stdio", "srv", ["-v"]] gives transport stdio, command srv,
// one argument and no url. Whether the transport is supported and has the field it needs is
// checked only when a call is made.
std::expected<McpServerConfig, std::string> read_entry(const std::string& name, const Json& e) {
  McpServerConfig c;
  const Json* transport = nullptr;
  const Json* command = nullptr;
  const Json* args = nullptr;
  const Json* url = nullptr;
  if (e.is_object()) {
    // contains() has to come first: operator[] on a const Json is undefined for an absent key.
    if (e.contains("transport")) transport = &e["transport"];
    if (e.contains("command")) command = &e["command"];
    if (e.contains("args")) args = &e["args"];
    if (e.contains("url")) url = &e["url"];
  } else if (e.is_array()) {
    if (e.empty() || e.size() > 4) return std::unexpected("server '" + name + "': expected an array of 1 to 4 values");
    transport = &e[0];
    if (e.size() > 1) command = &e[1];
    if (e.size() > 2) args = &e[2];
    if (e.size() > 3) url = &e[3];
  } else {
    return std::unexpected("server '" + name + "': expected an object");
  }
  if (!transport) return std::unexpected("server '" + name + "': missing field 'transport'");
  if (!transport->is_string()) return std::unexpected("server '" + name + "': 'transport' must be a string");
  c.transport = transport->get<std::string>();
  if (command) {
    auto t = opt_text(*command, "command");
    if (!t) return std::unexpected("server '" + name + "': " + t.error());
    c.command = std::move(*t);
  }
  if (args) {
    if (!args->is_array()) return std::unexpected("server '" + name + "': 'args' must be an array of strings");
    for (auto& a : *args) {
      if (!a.is_string()) return std::unexpected("server '" + name + "': 'args' must be an array of strings");
      c.args.push_back(a.get<std::string>());
    }
  }
  if (url) {
    auto t = opt_text(*url, "url");
    if (!t) return std::unexpected("server '" + name + "': " + t.error());
    c.url = std::move(*t);
  }
  return c;
}

// ---- stdio ----

// Reads the child's standard output on a thread of its own and hands over
// whole lines, so the caller can stop waiting at a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~LineReader() {
    // run() looks at the flag between polls of at most 100 ms, so the join returns soon even when
    // the child stays silent.
    stop_ = true;
    thread_.join();
  }

  enum class Status { Line, Eof, Error, TimedOut };
  struct Next {
    Status status;
    std::string text;  // the line, or the error text
  };

  Next next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mu_);
    cv_.wait_until(l, deadline, [&] { return !lines_.empty() || done_; });
    // Queued lines go out before the end or an error is reported, so what the child printed just
    // before exiting still reaches the caller. The end state stays set and comes back on every
    // later call.
    if (!lines_.empty()) {
      Next n{Status::Line, std::move(lines_.front())};
      lines_.pop_front();
      return n;
    }
    if (done_) return error_.empty() ? Next{Status::Eof, {}} : Next{Status::Error, error_};
    return {Status::TimedOut, {}};
  }

 private:
  void run() {
    std::string partial;
    char buf[8192];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return finish(std::strerror(errno));
      if (r == 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return finish(std::strerror(errno));
      if (n == 0) {
        // A last line without its line feed still counts as a line.
        if (!partial.empty()) {
          // The lock must end with this block, because finish() takes the same non-recursive
          // mutex. Its notify also wakes the waiter for this line.
          std::lock_guard l(mu_);
          lines_.push_back(std::move(partial));
        }
        return finish({});
      }
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      std::lock_guard l(mu_);
      // Cuts each complete line off partial, line feed included, and leaves the rest for the next
      // read: "a\nbc" queues "a\n" and keeps "bc".
      for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
        lines_.push_back(partial.substr(start, nl + 1 - start));
      partial.erase(0, start);
      cv_.notify_all();
    }
  }
  void finish(std::string error) {
    std::lock_guard l(mu_);
    done_ = true;
    error_ = std::move(error);
    cv_.notify_all();
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool done_ = false;
  std::string error_;
  // Declared last so that the mutex, the queue and the flags are constructed before the thread
  // that uses them starts.
  std::thread thread_;
};

// Writes everything or fails; a child that stopped reading fails at the
// deadline instead of blocking the call, and a child that is gone gives
// EPIPE without a SIGPIPE reaching the process.
std::expected<void, std::string> write_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  // The mask changes for the calling thread only. A SIGPIPE from write goes to the writing thread,
  // so blocking it here is enough and other threads keep their own handling.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::expected<void, std::string> out;
  while (!data.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left already counts as timed out.
    if (left.count() <= 0) {
      out = std::unexpected(std::string("timed out"));
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    // Needs a non-blocking descriptor, which stdio_request sets up: poll only promises some room
    // in the pipe, and a large message on a blocking one could sit in write past the deadline. A
    // pipe whose reader is gone also ends the poll, and the failure then shows up here.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      int e = errno;
      if (e == EPIPE) {
        // The failed write left a SIGPIPE pending. It is taken off here without waiting; otherwise
        // restoring the old mask below would deliver it.
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      out = std::unexpected(std::string(std::strerror(e)));
      break;
    }
    // A write may take only part of the data; the loop goes on with the remainder under the same
    // deadline.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return out;
}

// Owns the server process for one request. Every way out of stdio_request after the spawn
// succeeded destroys this object, which ends the child, so no return there needs cleanup of its
// own.
struct StdioSession {
  Child child;
  // Empty until both pipes are known to exist; the destructor copes with a session that never got
  // a reader.
  std::optional<LineReader> reader;
  std::chrono::milliseconds timeout;
  ~StdioSession() {
    // Kill first so the reader sees the end of the stream, stop the reader,
    // and only then close its descriptor: closing it under a running reader
    // could hand the number to another thread's new file.
    if (child.pid > 0) ::kill(child.pid, SIGKILL);
    reader.reset();
    kill_and_reap(child);
  }

  std::expected<void, ApiError> write(const Json& message) {
    // dump() without an indent escapes line feeds inside strings, so the one added here is the
    // only one and marks the end of the message.
    std::string line = message.dump() + "\n";
    auto r = write_all(child.stdin_fd, line, std::chrono::steady_clock::now() + timeout);
    if (!r) return std::unexpected(fail(ApiErrorCode::Io, "mcp stdin write: " + r.error()));
    return {};
  }

  std::expected<Json, ApiError> read_response(std::uint64_t id) {
    // One deadline covers all the lines read below, so a server that keeps sending unrelated
    // output cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Blank lines, log text and messages with other ids use up turns as well; after 1000 lines
    // without a match the call fails even if time is left.
    for (int i = 0; i < 1000; ++i) {
      auto n = reader->next(deadline);
      switch (n.status) {
        case LineReader::Status::Eof:
          return std::unexpected(fail(ApiErrorCode::Io, "MCP server closed the stream"));
        case LineReader::Status::Error:
          return std::unexpected(fail(ApiErrorCode::Io, "mcp read: " + n.text));
        case LineReader::Status::TimedOut:
          return std::unexpected(fail(ApiErrorCode::Io, "MCP server did not answer within " +
                                                            std::to_string(timeout.count()) + " ms"));
        case LineReader::Status::Line:
          break;
      }
      auto text = trim_unicode_ws(n.text);
      if (text.empty()) continue;
      auto parsed = parse_json(text);
      // Servers may mix plain text and notifications, which carry no id, into the stream; those
      // are skipped rather than treated as errors.
      if (!parsed || !parsed->is_object() || !parsed->contains("id")) continue;
      const Json& v = *parsed;
      const Json& got = v["id"];
      // Negative ids are ruled out before the unsigned conversion below, where -1 would turn into
      // the largest 64-bit value. String ids never match.
      if (!got.is_number_unsigned() && !(got.is_number_integer() && got.get<std::int64_t>() >= 0)) continue;
      if (got.get<std::uint64_t>() != id) continue;
      return mcp_reply_result(v);
    }
    return std::unexpected(fail(ApiErrorCode::Io, "no matching MCP response"));
  }
};

std::expected<Json, ApiError> stdio_request(const McpServerConfig& config, std::string_view method, const Json& params,
                                            const McpOptions& options) {
  if (!config.command) return std::unexpected(fail(ApiErrorCode::InvalidArgument, "stdio MCP server config is missing 'command'"));
  auto child = spawn_child(*config.command, config.args, SpawnOptions{.pipe_stdio = true});
  if (!child)
    return std::unexpected(fail(ApiErrorCode::Io, "spawn MCP server '" + *config.command + "': " + child.error()));
  StdioSession s;
  s.child = *child;
  // Each write and each read starts its own deadline from this value. With three writes and two
  // reads, a timeout of 10 s lets the whole call last up to about 50 s.
  s.timeout = options.stdio_reply_timeout;
  if (s.child.stdin_fd < 0) return std::unexpected(fail(ApiErrorCode::Internal, "no mcp stdin"));
  if (s.child.stdout_fd < 0) return std::unexpected(fail(ApiErrorCode::Internal, "no mcp stdout"));
  ::fcntl(s.child.stdin_fd, F_SETFL, ::fcntl(s.child.stdin_fd, F_GETFL) | O_NONBLOCK);
  s.reader.emplace(s.child.stdout_fd);

  Json init_params = Json::object();
  init_params["capabilities"] = Json::object();
  init_params["clientInfo"] = {{"name", "tovel"}, {"version", options.client_version}};
  init_params["protocolVersion"] = "2024-11-05";
  auto init_id = next_mcp_request_id();
  if (auto w = s.write(mcp_rpc_request(init_id, "initialize", init_params)); !w) return std::unexpected(w.error());
  // The reply must arrive before the notification goes out. Only its success matters here; the
  // capabilities the server lists are not looked at.
  if (auto r = s.read_response(init_id); !r) return std::unexpected(r.error());
  if (auto w = s.write(mcp_initialized_notification()); !w) return std::unexpected(w.error());
  auto id = next_mcp_request_id();
  if (auto w = s.write(mcp_rpc_request(id, method, params)); !w) return std::unexpected(w.error());
  return s.read_response(id);
}

// ---- http ----

std::string status_text(long status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string out = std::to_string(status);
  // Beast returns this marker for codes it has no phrase for, so 404 becomes "404 Not Found" while
  // 299 stays "299".
  if (reason != "<unknown-status>") out += " " + std::string(reason);
  return out;
}

// What one POST yields: a null value when the body was blank, and the session id if the response
// carried a usable one.
struct HttpExchange {
  Json value;
  std::optional<std::string> session;
};

// Sends one message and takes the answer from the same response, either plain JSON or an event
// stream. A status outside 200 to 299, unreadable JSON and an error member in the reply all come
// back as errors.
std::expected<HttpExchange, ApiError> http_exchange(const HttpClient& client, const std::string& url,
                                                    const std::optional<std::string>& session, const Json& message) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}};
  if (session) req.headers.emplace_back("mcp-session-id", *session);
  req.body = message.dump();
  auto resp = client.send(req);
  if (!resp) return std::unexpected(fail(ApiErrorCode::Io, "mcp http send: " + resp.error().text));
  HttpExchange out;
  if (auto sid = resp->header("mcp-session-id"); sid && usable_header_value(*sid)) out.session = *sid;
  std::string content_type;
  if (auto ct = resp->header("content-type"); ct && usable_header_value(*ct)) content_type = *ct;
  const std::string body = replace_invalid_utf8(resp->body);
  // Checked before the body is parsed, since an error page need not be JSON. At most 200
  // characters of it go into the message.
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected(fail(ApiErrorCode::Internal,
                                "MCP HTTP " + status_text(resp->status) + ": " + first_chars(body, 200)));
  // A blank body is a success with a null value, which is what a notification normally gets.
  if (trim_unicode_ws(body).empty()) {
    out.value = nullptr;
    return out;
  }
  Json reply;
  // Searched as a substring so that parameters after the type, such as a charset, do not matter.
  // Without a content type the body is read as plain JSON.
  if (content_type.find("text/event-stream") != std::string::npos) {
    std::optional<std::string> data;
    std::size_t start = 0;
    while (start <= body.size()) {
      auto nl = body.find('\n', start);
      std::string_view line(body.data() + start, (nl == std::string::npos ? body.size() : nl) - start);
      if (line.starts_with("data:")) {
        auto rest = trim_unicode_ws(line.substr(5));
        // Each non-empty data line replaces the one before, so the last one in the stream is what
        // gets parsed.
        if (!rest.empty()) data = std::string(rest);
      }
      // Tested after the line was handled, so a last line without a line feed is still read.
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (!data) return std::unexpected(fail(ApiErrorCode::Internal, "no SSE data in MCP reply"));
    auto parsed = parse_json(*data);
    if (!parsed) return std::unexpected(fail(ApiErrorCode::Internal, "SSE data is not json: " + parsed.error()));
    reply = std::move(*parsed);
  } else {
    auto parsed = parse_json(body);
    if (!parsed) {
      return std::unexpected(fail(ApiErrorCode::Internal, "MCP reply is not json: " + parsed.error()));
    }
    reply = std::move(*parsed);
  }
  auto result = mcp_reply_result(reply);
  if (!result) return std::unexpected(result.error());
  out.value = std::move(*result);
  return out;
}

std::expected<Json, ApiError> http_request(const McpServerConfig& config, std::string_view method, const Json& params,
                                           const McpOptions& options) {
  if (!config.url) return std::unexpected(fail(ApiErrorCode::InvalidArgument, "http MCP server config is missing 'url'"));
  auto client = make_http_client(options.http_timeout_secs);
  if (!client) return std::unexpected(fail(ApiErrorCode::Internal, client.error()));
  // Only what the exchange itself asks for goes out: no encoding offered.
  client->options().accept_encoding = false;
  Json init_params = Json::object();
  init_params["capabilities"] = Json::object();
  init_params["clientInfo"] = {{"name", "tovel"}, {"version", options.client_version}};
  init_params["protocolVersion"] = "2024-11-05";
  auto init = http_exchange(*client, *config.url, std::nullopt,
                            mcp_rpc_request(next_mcp_request_id(), "initialize", init_params));
  if (!init) return std::unexpected(init.error());
  // Stays empty when the server gave no session id, and the later posts then go out without that
  // header.
  auto session = init->session;
  // The notification's fate does not matter: servers answer it with 202,
  // with nothing, or refuse it, and the call goes on either way.
  (void)http_exchange(*client, *config.url, session, mcp_initialized_notification());
  auto r = http_exchange(*client, *config.url, session, mcp_rpc_request(next_mcp_request_id(), method, params));
  if (!r) return std::unexpected(r.error());
  return std::move(r->value);
}

}  // namespace

std::expected<McpServerTable, std::string> parse_mcp_servers(std::string_view text) {
  // Tracks the keys of each open object so that a field given twice inside
  // one entry refuses the value, as any other fault does.
  std::vector<std::optional<std::set<std::string>>> open;
  std::string duplicate;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
    using E = Json::parse_event_t;
    // The depth of this stack tells where a key belongs: in {"a": {"url": "x"}} the key "a"
    // arrives at depth 1 and "url" at depth 2. Arrays push an empty optional so that the depth
    // stays right though they have no keys.
    if (ev == E::object_start) open.emplace_back(std::set<std::string>{});
    else if (ev == E::array_start) open.emplace_back(std::nullopt);
    else if (ev == E::object_end || ev == E::array_end) { if (!open.empty()) open.pop_back(); }
    else if (ev == E::key && open.size() == 2 && open.back()) {
      auto k = parsed.get<std::string>();
      bool known = k == "transport" || k == "command" || k == "args" || k == "url";
      // Only the four fields read_entry uses are tracked; other keys may repeat. The first
      // repeated one is kept for the error text.
      if (known && !open.back()->insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  // The nesting limit first; the pass below only looks for repeated fields.
  if (auto checked = parse_json(text); !checked) return std::unexpected(checked.error());
  Json v;
  try {
    v = Json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!duplicate.empty()) return std::unexpected("duplicate field '" + duplicate + "'");
  if (!v.is_object()) return std::unexpected(std::string("expected an object of MCP servers"));
  McpServerTable table;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto c = read_entry(it.key(), it.value());
    // One bad entry refuses the whole table, including the entries already read.
    if (!c) return std::unexpected(c.error());
    table[it.key()] = std::move(*c);
  }
  return table;
}

const McpServerTable& mcp_servers() {
  // Built on the first call and kept for the life of the process, so later changes to the
  // environment variable have no effect. Initialization of a local static is thread-safe, and the
  // returned reference stays valid.
  static const McpServerTable table = [] {
    const char* raw = std::getenv("TOVEL_MCP_SERVERS");
    // An unset, blank or non-UTF-8 value gives an empty table without a log line; only text that
    // fails to parse is warned about.
    if (!raw || !is_valid_utf8(raw) || is_blank(raw)) return McpServerTable{};
    auto t = parse_mcp_servers(raw);
    if (!t) {
      log_warn("caps.mcp", "ignoring invalid TOVEL_MCP_SERVERS (" + t.error() + "); no MCP servers registered");
      return McpServerTable{};
    }
    return std::move(*t);
  }();
  return table;
}

std::optional<std::set<std::string>> plugin_grant_set(const caps::GrantSource& grants, std::string_view plugin_id) {
  return grants.usable_plugin_grants(plugin_id);
}

// Checks the plugin first, then its grant, then the table. A plugin without the grant therefore
// gets PermissionDenied whether or not the server is registered. The config is returned as a copy.
std::expected<McpServerConfig, ApiError> mcp_server_for_plugin(const caps::GrantSource& grants,
                                                              std::string_view plugin_id, std::string_view server_id,
                                                              const McpServerTable& (*table_of)()) {
  auto set = plugin_grant_set(grants, plugin_id);
  if (!set)
    return std::unexpected(fail(ApiErrorCode::InvalidArgument,
                                "plugin '" + std::string(plugin_id) + "' is not installed / not compatible"));
  // Server "docs" needs the exact grant "mcp:docs"; there is no wildcard.
  std::string grant = "mcp:" + std::string(server_id);
  if (!set->contains(grant))
    return std::unexpected(fail(ApiErrorCode::PermissionDenied, "plugin did not declare the '" + grant + "' capability"));
  const McpServerTable& table = table_of();
  auto it = table.find(std::string(server_id));
  if (it == table.end())
    return std::unexpected(fail(ApiErrorCode::NotFound,
                                "MCP server '" + std::string(server_id) + "' is not registered in host config"));
  return it->second;
}

// Returns 1, then 2, and so on across all threads. Since initialize and the real request get
// different ids, a late reply to one cannot pass for the other.
std::uint64_t next_mcp_request_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

Json mcp_rpc_request(std::uint64_t id, std::string_view method, const Json& params) {
  Json m = Json::object();
  m["id"] = id;
  m["jsonrpc"] = "2.0";
  m["method"] = std::string(method);
  m["params"] = sorted_json(params);
  return m;
}

// Has no id, which in JSON-RPC means that no reply is due; stdio_request accordingly does not read
// after sending it.
Json mcp_initialized_notification() {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = "notifications/initialized";
  return m;
}

// The presence of an error member decides before any result is looked at. A reply with neither, or
// one that is not an object, counts as success with a null value.
std::expected<Json, ApiError> mcp_reply_result(const Json& reply) {
  if (reply.is_object() && reply.contains("error")) {
    const Json& e = reply["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string())
      return std::unexpected(fail(ApiErrorCode::Internal, "MCP error: " + e["message"].get<std::string>()));
    return std::unexpected(fail(ApiErrorCode::Internal, "MCP error: MCP error"));
  }
  if (reply.is_object() && reply.contains("result")) return reply["result"];
  return Json(nullptr);
}

std::expected<Json, ApiError> mcp_request(const McpServerConfig& config, std::string_view method, const Json& params,
                                          const McpOptions& options) {
  // The transport name is compared exactly, so "HTTP" or an empty string ends in the error below.
  if (config.transport == "stdio") return stdio_request(config, method, params, options);
  if (config.transport == "http") return http_request(config, method, params, options);
  return std::unexpected(
      fail(ApiErrorCode::InvalidArgument, "unsupported MCP transport '" + config.transport + "' (stdio | http)"));
}

}  // namespace tovel::tools
