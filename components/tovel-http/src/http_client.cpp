/*
 * Runs one blocking libcurl transfer per HttpClient::send and turns its outcome into an
 * HttpResponse or a classified HttpError. send refuses unfit headers, configures a fresh easy
 * handle from the client's options and the request, then lets curl call back into on_header,
 * on_write, on_read and on_progress while it performs. Those callbacks share one Transfer on
 * send's stack, where they gather the response and note why they stopped, and send reads these
 * notes before curl's own result code. The application proxy and curl's global start-up are
 * process-wide; make_http_client copies the proxy into each client it builds.
 */
#include "tovel/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <strings.h>

#include "tovel/core/log.h"

namespace tovel {

namespace {

// Guards g_proxy. Readers get a copy, so a client built before a proxy change keeps the address it
// was built with.
std::mutex g_proxy_mu;
std::optional<std::string> g_proxy;

// Shared by make_http_client and the HttpConnectionCache constructor: whichever runs first starts
// curl, and g_curl_init keeps the result for later callers.
std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

using Clock = std::chrono::steady_clock;

// What the callbacks of one send share. The flags matter because curl reports a callback's refusal
// only as a general write or abort error, so the precise cause has to be kept here.
struct Transfer {
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  bool too_large = false;
  bool aborted = false;
  long status = 0;  // of the response being received
  std::string reason;
  bool headers_reported = false;
  // The final response's head arrived whole: what fails from here on fails
  // while the body is read.
  bool head_done = false;
  // Set once when send creates the Transfer and not reset by a redirect, so the head limit covers
  // connecting, sending the request and the redirects followed on the way.
  Clock::time_point started = Clock::now();
  Clock::time_point head_at{};
  Clock::time_point last_piece{};
  std::optional<std::string> timed_out;  // which phase limit ended the transfer
};

// The phase limits (HttpClientOptions::head_timeout_secs and the others),
// checked by the library's progress callback about once a second.
struct PhaseLimits {
  Transfer* t;
  const HttpClientOptions* o;
};

// A nonzero return makes curl abort the transfer, and timed_out is filled first so that send
// reports a Timeout. With a body limit of 60 and a read limit of 5, a head at second 3 and a last
// piece at second 20, the read limit ends the transfer at about second 25, long before the body
// limit would at 63.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<PhaseLimits*>(user);
  Transfer& t = *p->t;
  const auto now = Clock::now();
  auto past = [&](Clock::time_point since, std::uint64_t secs) { return now - since >= std::chrono::seconds(secs); };
  if (!t.head_done) {
    if (p->o->head_timeout_secs && past(t.started, *p->o->head_timeout_secs)) {
      t.timed_out = "no response head within " + std::to_string(*p->o->head_timeout_secs) + " s";
      return 1;
    }
    return 0;
  }
  if (p->o->body_timeout_secs && past(t.head_at, *p->o->body_timeout_secs)) {
    t.timed_out = "the body took longer than " + std::to_string(*p->o->body_timeout_secs) + " s";
    return 1;
  }
  if (p->o->read_timeout_secs && past(t.last_piece, *p->o->read_timeout_secs)) {
    t.timed_out = "no body data for " + std::to_string(*p->o->read_timeout_secs) + " s";
    return 1;
  }
  return 0;
}

bool has_location(const HttpHeaders& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "location"; });
}

// Curl takes a return value other than the length it offered as a failure, so returning 0 stops
// the transfer and returning len for skipped data keeps it going.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_piece = Clock::now();
  if (t->req->on_body) {
    // A redirect's own body is not the content the caller streams; a 3xx
    // without a Location leads nowhere, so its body is the answer.
    if (t->status >= 300 && t->status < 400 && has_location(t->resp->headers)) return len;
    // Status and headers are reported on the first chunk that gets this far, so a response without
    // a body triggers neither callback; the caller finds both in the returned HttpResponse.
    if (!t->headers_reported) {
      t->headers_reported = true;
      if (t->req->on_status) t->req->on_status(t->status);
      if (t->req->on_headers) t->req->on_headers(t->resp->headers);
    }
    if (!t->req->on_body(data, len)) {
      t->aborted = true;
      return 0;
    }
    return len;
  }
  // Counted before the limit is applied, so the total includes bytes that are then dropped.
  // Streamed bodies return earlier and leave it at 0.
  t->resp->body_bytes += len;
  // With max_body 10, 8 bytes held and a chunk of 5, 13 exceeds 10: counting mode appends 2 bytes
  // and goes on, otherwise the transfer ends as TooLarge. The stored body never grows past the
  // limit, so the subtraction below cannot wrap.
  if (t->req->max_body && t->resp->body.size() + len > *t->req->max_body) {
    if (t->req->count_past_max) {
      t->resp->body.append(data, *t->req->max_body - t->resp->body.size());
      return len;
    }
    t->too_large = true;
    return 0;
  }
  t->resp->body.append(data, len);
  return len;
}

// Hands curl the next piece of a streamed request body. A count of 0 means the end of the data to
// curl, which is why an abort needs its own return value and the aborted flag.
std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->req->body_source(buf, size * n);
  if (!got) {
    t->aborted = true;
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Curl calls this once per complete header line, status lines and the closing blank line included.
// The data is not NUL-terminated, hence the view with an explicit length.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line starts the headers of the next response (redirects, 100 Continue).
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();
    t->resp->body.clear();
    t->resp->body_bytes = 0;
    t->head_done = false;
    // For "HTTP/1.1 404 Not Found" the space is at 8, the code is the three characters from 9, and
    // the reason is what follows from 12, trimmed to "Not Found". A status line without a reason
    // leaves it empty.
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->reason.clear();
    if (sp != std::string_view::npos && line.size() > sp + 4) {
      std::string_view reason = line.substr(sp + 4);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' ')) {
        reason.remove_suffix(1);
      }
      while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
      t->reason = std::string(reason);
    }
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a head: the final one unless it is an interim answer or a
    // redirect the library follows itself.
    const bool interim = t->status < 200;
    const bool followed = t->req->follow_redirects && t->status >= 300 && t->status < 400;
    if (!interim && !followed) {
      t->head_done = true;
      // Both clocks start together, so the read limit also covers the wait for the first piece of
      // the body.
      t->head_at = t->last_piece = Clock::now();
    }
    return size * n;
  }
  // Splitting at the first colon keeps later ones, such as those of a URL, in the value. Names are
  // lowered because has_location and HttpResponse::header compare against lower case; repeated
  // headers stay separate entries.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  t->resp->headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

}  // namespace

struct HttpConnectionCache::State {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

// The kind of data picks the mutex. The access mode is ignored, so shared reads take the lock
// exclusively too.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpConnectionCache::State*>(user)->locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpConnectionCache::State*>(user)->locks[data].unlock();
}

}  // namespace

HttpConnectionCache::HttpConnectionCache() : state_(std::make_unique<State>()) {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  state_->share = curl_share_init();
  if (!state_->share) return;  // requests then connect afresh
  curl_share_setopt(state_->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(state_->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(state_->share, CURLSHOPT_USERDATA, state_.get());
  // Only connections and resolved names are shared; cookies, for instance, stay with each
  // transfer's own handle.
  curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpConnectionCache::~HttpConnectionCache() {
  // The cleanup may call the lock callbacks, so it has to run while State and its mutexes exist;
  // state_ is destroyed only after this body.
  if (state_->share) curl_share_cleanup(state_->share);
}

// Finds the first match whatever the case of `name`; for a header that arrived several times, walk
// `headers` instead.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return std::nullopt;
}

// Reports the first offending header. "X-Id" passes, while "X Id" and "X:Id" fail because space
// and colon are not token characters. Values may be empty or hold bytes from 0x80 up.
std::optional<std::string> bad_request_header(const HttpHeaders& headers) {
  auto tchar = [](unsigned char c) {
    if (c >= 0x80) return false;
    return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), tchar)) return "invalid header name";
    const bool control = std::any_of(value.begin(), value.end(), [](unsigned char c) {
      return (c < 0x20 && c != '\t') || c == 0x7F;
    });
    if (control) return "header " + name + " has a control character in its value";
  }
  return std::nullopt;
}

// Blocks until the transfer ends. An error status such as 404 is still a successful result here;
// HttpError means that no complete response was obtained. Curl keeps pointers to the request, the
// Transfer and the error buffer, which all outlive curl_easy_perform.
std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& req) const {
  // Refused before anything is sent: a line break in a header would let the
  // caller's text end the header and start headers (or a request) of its own.
  if (auto bad = bad_request_header(req.headers)) return std::unexpected(HttpError{HttpError::Kind::Other, *bad});
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(HttpError{HttpError::Kind::Other, "cannot start a transfer"});
  HttpResponse resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so a Location cannot lead curl to a local file or
  // another protocol.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  PhaseLimits phases{&t, &options_};
  if (options_.head_timeout_secs) {
    // Each phase has its own limit, checked as the transfer goes.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    // Curl calls the progress function only when this is switched off. In this branch
    // stall_timeout_secs and timeout_secs have no effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &phases);
  } else if (options_.stall_timeout_secs) {
    // Long downloads: no total limit, but a transfer that stalls ends.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    // Less than 1 byte per second over the whole stall time ends the transfer with curl's timeout
    // code, which send maps to Kind::Timeout.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(*options_.stall_timeout_secs));
  } else {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options_.timeout_secs));
  }
  if (options_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file->c_str());
  if (options_.connections && options_.connections->state()->share) {
    curl_easy_setopt(curl, CURLOPT_SHARE, options_.connections->state()->share);
  }
  if (options_.receive_buffer_bytes) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(*options_.receive_buffer_bytes));
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout_secs));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  // An eleventh redirect fails the transfer, which then ends as Kind::Other.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  if (options_.accept_encoding) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (options_.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent->c_str());
  if (options_.proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, options_.proxy->c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, options_.no_proxy.c_str());
  } else {
    // An explicit empty proxy: the environment's proxy variables are not ours.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  // POST, PUT and PATCH count as having a body even when it is empty, so they still announce a
  // content length of 0.
  const bool with_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "GET" && !with_body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells curl not to expect a body; merely naming the method HEAD would leave it waiting for
    // the length the headers announce.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // Also for a GET with a body: the method is the caller's, whatever the body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (with_body && req.body_source) {
    // Streamed: the library reads the body through on_read, with its length known.
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_length));
    // CURLOPT_POST selects the upload path but also the method POST; this keeps the caller's own,
    // such as PUT.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (with_body) {
    // Curl does not copy this buffer, so req.body must stay unchanged until the transfer ends. The
    // explicit size lets the body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_slist* headers = nullptr;
  bool has_expect = false, has_type = false;
  for (const auto& [k, v] : req.headers) {
    // Curl reads "Name:" with nothing after it as an order to drop that header; "Name;" is its
    // form for sending one with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
    if (k.size() == 6 && strncasecmp(k.c_str(), "expect", 6) == 0) has_expect = true;
    if (k.size() == 12 && strncasecmp(k.c_str(), "content-type", 12) == 0) has_type = true;
  }
  // Stops curl from adding "Expect: 100-continue" by itself, which can hold a larger body back
  // while it waits for the server's interim answer.
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");
  // A body goes with the type the caller names, or with none: the library's
  // form-encoding default would be a claim about content it never saw.
  if (with_body && !has_type) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);

  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.reason = t.reason;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return resp;
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // False for a failed connection, true when the peer drops the connection halfway through the
  // body.
  const bool in_body = t.head_done;
  auto failed = [in_body](HttpError::Kind kind, std::string text) {
    return std::unexpected(HttpError{kind, std::move(text), in_body});
  };
  // The flags go before rc: a body over its limit reaches curl as a write error and would
  // otherwise end as Kind::Other.
  if (t.too_large) return failed(HttpError::Kind::TooLarge, "response body too large");
  if (t.aborted) return failed(HttpError::Kind::Aborted, "transfer aborted");
  if (t.timed_out) return failed(HttpError::Kind::Timeout, *t.timed_out);
  if (rc == CURLE_OPERATION_TIMEDOUT) return failed(HttpError::Kind::Timeout, text);
  // A connection attempt that runs out of time was already reported as Timeout above, and TLS
  // failures fall through to Other.
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    return failed(HttpError::Kind::Connect, text);
  }
  return failed(HttpError::Kind::Other, text);
}

void set_app_proxy(std::optional<std::string> proxy_url) {
  std::lock_guard l(g_proxy_mu);
  g_proxy = std::move(proxy_url);
}

std::optional<std::string> app_proxy() {
  std::lock_guard l(g_proxy_mu);
  return g_proxy;
}

// The proxy is read at this moment, so build a new client to pick up a later change.
std::expected<HttpClient, std::string> make_http_client(std::uint64_t timeout_secs) {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK) return std::unexpected("http client: " + std::string(curl_easy_strerror(g_curl_init)));
  HttpClientOptions o;
  o.timeout_secs = timeout_secs;
  o.proxy = app_proxy();
  return HttpClient(std::move(o));
}

// Appends without looking for an earlier Authorization header, so call it once per request. A
// token with a line break is refused later, by send.
void with_bearer_header(HttpRequest& request, std::string_view token) {
  register_secret(token);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

}  // namespace tovel
