#pragma once
// A loopback stand-in for the cloud back end: the authentication service
// (one-time codes, verification, refresh, logout, the user record and its
// TOTP factors) and the REST remote procedures, on 127.0.0.1 at a free port.
//
// Every request is recorded with its headers. Tests script it per path
// (a reply for the next request, a delay) and may add routes of their own;
// routes added later are tried first, so other areas (storage, realtime)
// extend it without touching the built-in ones. stop() makes it unreachable.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.h"

namespace tovel::testing_support {

struct CloudRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  // The bearer token, or "" without one.
  std::string bearer() const {
    auto a = header("authorization");
    if (!a || a->rfind("Bearer ", 0) != 0) return "";
    return a->substr(7);
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class FakeCloud {
 public:
  using Route = std::function<std::optional<TestResponse>(const CloudRequest&)>;

  static constexpr const char* kKey = "sb_publishable_loopback_test_key_000000000000";
  static constexpr const char* kSignInCode = "123456";

  struct Factor {
    std::string id;
    std::string created_at;
    bool verified = false;
    std::string factor_type = "totp";
  };

  // The one user of the fake.
  std::string user_id = "5d0e8a9c-3f59-4b7e-9a53-6f7a1e2c4b10";
  std::string email = "ana@studio.test";
  bool user_has_email = true;
  std::string totp_code = "654321";
  std::int64_t expires_in = 3600;  // of every token the fake hands out

  FakeCloud() { start(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }

  // Ends the server: requests then fail to connect.
  void stop() { server_.reset(); }

  // WebSocket upgrades on the same port (the realtime service's stand-in).
  void on_upgrade(TestHttpServer::UpgradeHandler h) {
    if (server_) server_->set_upgrade_handler(std::move(h));
  }

  // A route tried before the built-in ones; returning nullopt passes on.
  void add_route(Route r) {
    std::lock_guard l(mu_);
    routes_.insert(routes_.begin(), std::move(r));
  }

  // The signed-in person is a member of one company whose set-up is
  // finished ("Paint Shop"), with this account state (`supportEmail` null
  // when empty).
  void add_member_company(bool blocked, const std::string& support_email = "") {
    const nlohmann::json org = {{"org_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"name", "Paint Shop"},
                                {"slug", "paint"},   {"role", "member"}, {"setup_completed", true}};
    const nlohmann::json state = {{"userBlocked", blocked},
                                  {"supportEmail", support_email.empty() ? nlohmann::json(nullptr) : nlohmann::json(support_email)}};
    add_route([org, state](const CloudRequest& r) -> std::optional<TestResponse> {
      if (r.method != "POST") return std::nullopt;
      if (r.path == "/rest/v1/rpc/my_account_state") return json_reply(200, state);
      if (r.path == "/rest/v1/rpc/my_companies") return json_reply(200, nlohmann::json::array({org}));
      return std::nullopt;
    });
  }

  // The next request to METHOD path (query ignored) gets this reply.
  void script_once(const std::string& method, const std::string& path, TestResponse r) {
    std::lock_guard l(mu_);
    scripted_[method + " " + path].push_back(std::move(r));
  }
  static TestResponse json_reply(unsigned status, const nlohmann::json& body) {
    return TestHttpServer::reply(status, body.is_null() ? "" : body.dump(), "application/json");
  }
  // Every request to METHOD path waits this long first.
  void delay(const std::string& method, const std::string& path, std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    delays_[method + " " + path] = d;
  }

  std::vector<CloudRequest> requests() const {
    std::lock_guard l(mu_);
    return log_;
  }
  std::vector<CloudRequest> requests_to(const std::string& method, const std::string& path) const {
    std::vector<CloudRequest> out;
    for (auto& r : requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    return requests_to(method, path).size();
  }
  void clear_requests() {
    std::lock_guard l(mu_);
    log_.clear();
  }

  // A session as verification would hand it out (the tokens become valid).
  nlohmann::json issue_session(bool aal2 = false) {
    std::lock_guard l(mu_);
    return issue_locked(aal2, true);
  }
  // Access tokens stop being accepted (401); refresh tokens are refused (400).
  void revoke_access(const std::string& token) {
    std::lock_guard l(mu_);
    access_.erase(token);
  }
  // Every access token handed out so far stops being accepted (an expiry
  // the client cannot see); refreshing still works.
  void revoke_all_access() {
    std::lock_guard l(mu_);
    access_.clear();
  }
  void revoke_all_refresh() {
    std::lock_guard l(mu_);
    refresh_.clear();
  }
  std::vector<Factor> factors() const {
    std::lock_guard l(mu_);
    return factors_;
  }
  void add_factor(Factor f) {
    std::lock_guard l(mu_);
    factors_.push_back(std::move(f));
  }

  // A token of the form header.claims.signature with the claims in URL-safe
  // Base64 (the signature is not a real one; nothing checks it).
  static std::string make_jwt(const nlohmann::json& claims) { return b64url("{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + "." + b64url(claims.dump()) + ".c2ln"; }

  static std::string b64url(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
      unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                   static_cast<unsigned char>(s[i + 2]);
      out += {a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (i + 1 == s.size()) {
      unsigned v = static_cast<unsigned char>(s[i]) << 16;
      out += {a[(v >> 18) & 63], a[(v >> 12) & 63]};
    } else if (i + 2 == s.size()) {
      unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
      out += {a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63]};
    }
    return out;
  }

  // True when the request carries the key and an access token the fake
  // handed out and still accepts (for routes added by other fakes).
  bool accepts(const CloudRequest& r) const {
    std::lock_guard l(mu_);
    return r.header("apikey") == std::string(kKey) && authorised(r);
  }

  // settings.json pointing the application at this fake.
  nlohmann::json settings_json() const { return {{"cloudUrl", url()}, {"cloudPublishableKey", kKey}}; }

 private:
  static std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void start() {
    server_ = std::make_unique<TestHttpServer>([this](const TestRequest& req) { return handle(req); });
    port_ = server_->port();
  }

  TestResponse handle(const TestRequest& req) {
    CloudRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = req.body();
    std::optional<std::chrono::milliseconds> wait;
    std::optional<TestResponse> scripted;
    std::vector<Route> routes;
    {
      std::lock_guard l(mu_);
      log_.push_back(r);
      const std::string key = r.method + " " + r.path;
      if (auto d = delays_.find(key); d != delays_.end()) wait = d->second;
      if (auto s = scripted_.find(key); s != scripted_.end() && !s->second.empty()) {
        scripted = std::move(s->second.front());
        s->second.pop_front();
      }
      routes = routes_;
    }
    if (wait) std::this_thread::sleep_for(*wait);
    if (scripted) return *scripted;
    for (auto& route : routes) {
      if (auto res = route(r)) return *res;
    }
    std::lock_guard l(mu_);
    return builtin(r);
  }

  nlohmann::json user_locked() const {
    nlohmann::json factors = nlohmann::json::array();
    for (const auto& f : factors_) {
      factors.push_back({{"id", f.id},
                         {"factor_type", f.factor_type},
                         {"status", f.verified ? "verified" : "unverified"},
                         {"created_at", f.created_at},
                         {"friendly_name", "app"}});
    }
    nlohmann::json u = {{"id", user_id}, {"aud", "authenticated"}, {"factors", factors}};
    if (user_has_email) u["email"] = email;
    return u;
  }

  nlohmann::json issue_locked(bool aal2, bool with_user) {
    ++serial_;
    std::int64_t now = now_secs();
    nlohmann::json amr = nlohmann::json::array({{{"method", "otp"}, {"timestamp", now - 60}}});
    if (aal2) amr.push_back({{"method", "totp"}, {"timestamp", now}});
    nlohmann::json claims = {{"sub", user_id}, {"aal", aal2 ? "aal2" : "aal1"}, {"amr", amr},
                             {"exp", now + expires_in}, {"n", serial_}};
    std::string access = make_jwt(claims);
    std::string refresh = "refresh-" + std::to_string(serial_) + "-" + std::to_string(port_);
    access_.insert(access);
    refresh_.insert(refresh);
    aal2_ = aal2;
    nlohmann::json out = {{"access_token", access},   {"token_type", "bearer"},
                          {"expires_in", expires_in}, {"expires_at", now + expires_in},
                          {"refresh_token", refresh}};
    if (with_user) out["user"] = user_locked();
    return out;
  }

  // A member's text, "" when missing or not a text.
  static std::string text(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  }

  static TestResponse error(unsigned status, const std::string& code, const std::string& msg) {
    return json_reply(status, {{"code", status}, {"error_code", code}, {"msg", msg}});
  }

  bool authorised(const CloudRequest& r) const { return access_.contains(r.bearer()); }

  TestResponse builtin(const CloudRequest& r) {
    if (r.header("apikey") != std::string(kKey)) return error(401, "no_api_key", "No API key found in request");
    nlohmann::json body = r.json();
    const std::string& p = r.path;
    if (r.method == "POST" && p == "/auth/v1/otp") return json_reply(200, nlohmann::json::object());
    if (r.method == "POST" && p == "/auth/v1/verify") {
      if (text(body, "token") != kSignInCode || text(body, "type") != "email") {
        return error(403, "otp_expired", "Token has expired or is invalid");
      }
      return json_reply(200, issue_locked(false, true));
    }
    if (r.method == "POST" && p == "/auth/v1/token") {
      std::string token = text(body, "refresh_token");
      if (r.query != "grant_type=refresh_token" || !refresh_.contains(token)) {
        return error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
      }
      refresh_.erase(token);
      return json_reply(200, issue_locked(aal2_, true));
    }
    if (p.rfind("/auth/v1/", 0) == 0 || p.rfind("/rest/v1/", 0) == 0) {
      if (!authorised(r)) return error(401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
    }
    if (r.method == "POST" && p == "/auth/v1/logout") {
      access_.erase(r.bearer());
      return TestHttpServer::reply(204, "");
    }
    if (r.method == "GET" && p == "/auth/v1/user") return json_reply(200, user_locked());
    const std::string factors = "/auth/v1/factors";
    if (r.method == "POST" && p == factors) {
      ++serial_;
      // Later factors sort after earlier ones by their creation text.
      Factor f{"factor-" + std::to_string(serial_), "2026-12-26T10:00:" + two(serial_) + ".250000Z", false};
      factors_.push_back(f);
      std::string secret = "JBSWY3DPEHPK3PXP";
      return json_reply(200, {{"id", f.id},
                              {"type", "totp"},
                              {"totp",
                               {{"qr_code", "data:image/svg+xml;utf-8,<svg/>"},
                                {"secret", secret},
                                {"uri", "otpauth://totp/" + text(body, "issuer") + ":" + email +
                                            "?secret=" + secret + "&issuer=" + text(body, "issuer")}}}});
    }
    if (p.rfind(factors + "/", 0) == 0) {
      std::string rest = p.substr(factors.size() + 1);
      auto slash = rest.find('/');
      std::string id = rest.substr(0, slash);
      std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
      auto it = std::find_if(factors_.begin(), factors_.end(), [&](const Factor& f) { return f.id == id; });
      if (it == factors_.end()) return error(404, "mfa_factor_not_found", "Factor not found");
      if (r.method == "DELETE" && action.empty()) {
        factors_.erase(it);
        return json_reply(200, {{"id", id}});
      }
      if (r.method == "POST" && action == "challenge") {
        ++serial_;
        std::string cid = "challenge-" + std::to_string(serial_);
        challenges_[cid] = id;
        return json_reply(200, {{"id", cid}, {"type", "totp"}, {"expires_at", now_secs() + 300}});
      }
      if (r.method == "POST" && action == "verify") {
        std::string cid = text(body, "challenge_id");
        auto c = challenges_.find(cid);
        if (c == challenges_.end() || c->second != id) {
          return error(422, "mfa_challenge_expired", "Challenge not found or expired");
        }
        if (text(body, "code") != totp_code) {
          return error(422, "mfa_verification_failed", "Invalid TOTP code entered");
        }
        challenges_.erase(c);
        it->verified = true;
        return json_reply(200, issue_locked(true, true));
      }
    }
    const std::string rpc = "/rest/v1/rpc/";
    if (r.method == "POST" && p.rfind(rpc, 0) == 0) {
      return json_reply(200, {{"rpc", p.substr(rpc.size())}, {"args", body}});
    }
    return error(404, "not_found", "no route " + r.method + " " + p);
  }

  static std::string two(unsigned long n) {
    std::string s = std::to_string(n % 60);
    return s.size() == 1 ? "0" + s : s;
  }

  mutable std::mutex mu_;
  std::unique_ptr<TestHttpServer> server_;
  unsigned short port_ = 0;
  std::vector<Route> routes_;
  std::map<std::string, std::deque<TestResponse>> scripted_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<CloudRequest> log_;
  std::set<std::string> access_;
  std::set<std::string> refresh_;
  std::map<std::string, std::string> challenges_;
  std::vector<Factor> factors_;
  bool aal2_ = false;
  unsigned long serial_ = 0;
};

// The storage service of the fake cloud, mounted on a FakeCloud's routes:
// objects by bucket and key (POST, GET with single ranges, DELETE by
// prefixes), signed URLs, image renditions, and resumable uploads in the tus
// 1.0.0 protocol. It refuses what the real one refuses: a range past the
// object's end (416), a tus request without "tus-resumable: 1.0.0" (412), a
// chunk of another type or without its offset (403), at another offset
// (409) or past the upload's length (413). Faults are scripted: a partial
// acknowledgement, a chunk taken with success but none of its bytes, a reply
// without "upload-offset", a byte changed on arrival, a dropped connection,
// reads refused with a status or answered whole whatever range was asked.
class FakeStorage {
 public:
  struct Upload {
    std::string bucket;
    std::string key;
    std::uint64_t length = 0;
    std::string bytes;
  };

  explicit FakeStorage(FakeCloud& cloud) : cloud_(cloud) {
    cloud_.add_route([this](const CloudRequest& r) { return handle(r); });
  }

  // Objects as stored, by "bucket/key".
  void put_object(const std::string& bucket, const std::string& key, std::string bytes) {
    std::lock_guard l(mu_);
    objects_[bucket + "/" + key] = std::move(bytes);
  }
  std::optional<std::string> object(const std::string& bucket, const std::string& key) const {
    std::lock_guard l(mu_);
    auto it = objects_.find(bucket + "/" + key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t object_count() const {
    std::lock_guard l(mu_);
    return objects_.size();
  }
  std::optional<Upload> upload(const std::string& id) const {
    std::lock_guard l(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return std::nullopt;
    return it->second;
  }

  // PATCHes are answered with success at the offset they came with and
  // store nothing (a storage that loses chunk bodies).
  void take_no_bytes(bool none) {
    std::lock_guard l(mu_);
    take_no_bytes_ = none;
  }
  // Object reads are refused with this status and the storage's JSON error
  // body (404 "not_found" "Object not found", 403 "Unauthorized"...), which is
  // longer than a small file; nullopt serves them again.
  void refuse_reads(std::optional<unsigned> status) {
    std::lock_guard l(mu_);
    refuse_reads_ = status;
  }
  // Object reads answer 200 with the whole object whatever range was asked
  // (a storage, or a cache in front of it, that serves no ranges).
  void ignore_ranges(bool ignore) {
    std::lock_guard l(mu_);
    ignore_ranges_ = ignore;
  }
  // The next PATCH stores only this many of its bytes and acknowledges them.
  void accept_only_next(std::uint64_t n) {
    std::lock_guard l(mu_);
    accept_only_ = n;
  }
  // Later PATCH and HEAD replies leave out "upload-offset".
  void omit_offset(bool omit) {
    std::lock_guard l(mu_);
    omit_offset_ = omit;
  }
  // The byte at this position of the file is stored changed.
  void corrupt_byte_at(std::uint64_t position) {
    std::lock_guard l(mu_);
    corrupt_at_ = position;
  }
  // The next PATCH is stored, but its connection drops before the reply.
  void drop_next_patch_reply() {
    std::lock_guard l(mu_);
    drop_patch_ = true;
  }
  // The creation answers this "location" instead of the upload's address.
  void answer_location(std::optional<std::string> location) {
    std::lock_guard l(mu_);
    location_ = std::move(location);
  }
  // The render endpoint answers this status (200: "rendition {width}").
  void render_status(unsigned status) {
    std::lock_guard l(mu_);
    render_status_ = status;
  }
  // Object reads (whole or ranged) send their head and half of the body,
  // then drop.
  void cut_reads(bool cut) {
    std::lock_guard l(mu_);
    cut_reads_ = cut;
  }
  // The object read answers this body in place of the stored one.
  void serve_body(std::optional<std::string> body) {
    std::lock_guard l(mu_);
    serve_body_ = std::move(body);
  }

  static constexpr const char* kResumable = "/storage/v1/upload/resumable";

 private:
  static std::string decode_b64(const std::string& in) {
    static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
      auto v = a.find(c);
      if (v == std::string::npos) break;
      acc = (acc << 6) | static_cast<unsigned>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
    return out;
  }
  static std::map<std::string, std::string> metadata(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find(',', start);
      std::string pair = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      auto sp = pair.find(' ');
      if (sp != std::string::npos) out[pair.substr(0, sp)] = decode_b64(pair.substr(sp + 1));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  static TestResponse message(unsigned status, const std::string& error, const std::string& msg) {
    return FakeCloud::json_reply(status, {{"statusCode", std::to_string(status)}, {"error", error}, {"message", msg}});
  }
  static TestResponse tus(unsigned status) {
    TestResponse r = TestHttpServer::reply(status, "");
    r.set("tus-resumable", "1.0.0");
    return r;
  }

  std::optional<TestResponse> handle(const CloudRequest& r) {
    const std::string& p = r.path;
    if (p.rfind("/storage/v1/", 0) != 0) return std::nullopt;
    if (!cloud_.accepts(r)) return message(401, "Unauthorized", "invalid JWT");
    std::lock_guard l(mu_);
    const std::string object = "/storage/v1/object/";
    const std::string authenticated = object + "authenticated/";
    const std::string sign = object + "sign/";
    const std::string render = "/storage/v1/render/image/authenticated/";
    const bool tus_route = p == kResumable || p.rfind(std::string(kResumable) + "/", 0) == 0;
    if (tus_route && r.header("tus-resumable") != std::string("1.0.0")) {
      TestResponse res = message(412, "Precondition Failed", "Unsupported version");
      res.set("tus-version", "1.0.0");
      return res;
    }
    if (r.method == "POST" && p == kResumable) return create(r);
    if (p.rfind(std::string(kResumable) + "/", 0) == 0) {
      std::string id = p.substr(std::string(kResumable).size() + 1);
      auto it = uploads_.find(id);
      if (it == uploads_.end()) return message(404, "not_found", "Upload not found");
      if (r.method == "HEAD") {
        TestResponse res = tus(200);
        if (!omit_offset_) res.set("upload-offset", std::to_string(it->second.bytes.size()));
        res.set("upload-length", std::to_string(it->second.length));
        res.set(http::field::cache_control, "no-store");
        return res;
      }
      if (r.method == "PATCH") return patch(r, it->second);
    }
    if (r.method == "GET" && p.rfind(authenticated, 0) == 0) return read(r, p.substr(authenticated.size()));
    if (r.method == "GET" && p.rfind(render, 0) == 0) {
      if (!objects_.contains(p.substr(render.size()))) return message(404, "not_found", "Object not found");
      if (render_status_ != 200) return message(render_status_, "render", "rendition refused");
      auto w = r.query.find("width=");
      std::string width = w == std::string::npos ? "" : r.query.substr(w + 6, r.query.find('&', w) - w - 6);
      return TestHttpServer::reply(200, "rendition " + width, "image/webp");
    }
    if (r.method == "POST" && p.rfind(sign, 0) == 0) {
      std::string path = p.substr(sign.size());
      return FakeCloud::json_reply(200, {{"signedURL", "/object/sign/" + path + "?token=signed-" + path}});
    }
    if (r.method == "POST" && p.rfind(object, 0) == 0) {
      std::string full = p.substr(object.size());
      if (objects_.contains(full) && r.header("x-upsert") != std::string("true")) {
        return message(400, "Duplicate", "The resource already exists");
      }
      objects_[full] = r.body;
      return FakeCloud::json_reply(200, {{"Key", full}});
    }
    if (r.method == "DELETE" && p.rfind(object, 0) == 0) {
      std::string bucket = p.substr(object.size());
      nlohmann::json removed = nlohmann::json::array();
      nlohmann::json body = r.json();
      if (body.is_object() && body["prefixes"].is_array()) {
        for (auto& k : body["prefixes"]) {
          if (!k.is_string()) continue;
          if (objects_.erase(bucket + "/" + k.get<std::string>()) > 0) removed.push_back({{"name", k}});
        }
      }
      return FakeCloud::json_reply(200, removed);
    }
    return std::nullopt;
  }

  TestResponse create(const CloudRequest& r) {
    auto meta = metadata(r.header("upload-metadata").value_or(""));
    std::string bucket = meta["bucketName"], key = meta["objectName"];
    if (bucket.empty() || key.empty()) return message(400, "invalid", "bucketName and objectName are required");
    auto length = number(r.header("upload-length"));
    if (!length) return message(400, "invalid", "Upload-Length or Upload-Defer-Length header required");
    if (objects_.contains(bucket + "/" + key)) return message(409, "Duplicate", "The resource already exists");
    std::string id;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) id.push_back(hex[rng_() % 16]);
    uploads_[id] = Upload{bucket, key, *length, ""};
    TestResponse res = tus(201);
    res.set(http::field::location, location_ ? *location_ : cloud_.url() + kResumable + "/" + id);
    return res;
  }

  TestResponse patch(const CloudRequest& r, Upload& u) {
    if (r.header("content-type") != std::string("application/offset+octet-stream")) {
      return message(403, "invalid", "Content-Type header required");
    }
    auto at = number(r.header("upload-offset"));
    if (!at) return message(403, "invalid", "Upload-Offset header required");
    const std::uint64_t offset = *at;
    if (offset != u.bytes.size()) return message(409, "conflict", "offset mismatch");
    if (r.body.size() > u.length - offset) return message(413, "invalid", "upload's size exceeded");
    std::string body = take_no_bytes_ ? std::string() : r.body;
    if (accept_only_) {
      body.resize(std::min<std::uint64_t>(body.size(), *accept_only_));
      accept_only_.reset();
    }
    if (corrupt_at_ && *corrupt_at_ >= offset && *corrupt_at_ < offset + body.size()) {
      body[*corrupt_at_ - offset] = static_cast<char>(body[*corrupt_at_ - offset] ^ 0x5A);
    }
    u.bytes += body;
    if (u.bytes.size() >= u.length) objects_[u.bucket + "/" + u.key] = u.bytes;
    TestResponse res = tus(204);
    if (!omit_offset_) res.set("upload-offset", std::to_string(u.bytes.size()));
    if (drop_patch_) {
      drop_patch_ = false;
      res.set(TestHttpServer::kDropHeader, "before-reply");
    }
    return res;
  }

  // Decimal digits only, within 64 bits.
  static std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 19 || text->find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoull(*text);
  }

  // One range "bytes=a-b", "bytes=a-" or "bytes=-n" of an object of `size`
  // bytes, as [first, last]; nullopt for a header that names no such range
  // (which is ignored: the whole object is served).
  struct AskedRange {
    std::uint64_t first = 0, last = 0;
    bool satisfiable = true;
  };
  static std::optional<AskedRange> asked_range(const std::optional<std::string>& header, std::uint64_t size) {
    if (!header || header->rfind("bytes=", 0) != 0) return std::nullopt;
    const std::string spec = header->substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos || spec.find(',') != std::string::npos) return std::nullopt;
    auto from = number(spec.substr(0, dash));
    auto to = number(spec.substr(dash + 1));
    if (!from && !to) return std::nullopt;
    if (!from) {  // the last n bytes
      if (*to == 0) return AskedRange{0, 0, false};
      return AskedRange{size - std::min(size, *to), size - 1, size > 0};
    }
    if (to && *to < *from) return std::nullopt;
    if (*from >= size) return AskedRange{0, 0, false};
    return AskedRange{*from, std::min(to.value_or(size - 1), size - 1), true};
  }

  TestResponse read(const CloudRequest& r, const std::string& full) {
    auto it = objects_.find(full);
    if (it == objects_.end()) return message(400, "not_found", "Object not found");
    if (refuse_reads_) {
      const unsigned status = *refuse_reads_;
      return message(status, status == 404 ? "not_found" : status == 403 ? "Unauthorized" : "error",
                     status == 404 ? "Object not found" : "The read is refused");
    }
    const std::string& bytes = serve_body_ ? *serve_body_ : it->second;
    auto range = ignore_ranges_ ? std::nullopt : asked_range(r.header("range"), bytes.size());
    if (range && !range->satisfiable) {
      TestResponse res = message(416, "InvalidRange", "The requested range is not satisfiable");
      res.set(http::field::content_range, "bytes */" + std::to_string(bytes.size()));
      return res;
    }
    if (range) {
      const std::uint64_t first = range->first, last = range->last;
      TestResponse res = TestHttpServer::reply(206, bytes.substr(first, last - first + 1), "application/octet-stream");
      res.set(http::field::content_range,
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(bytes.size()));
      if (cut_reads_) res.set(TestHttpServer::kDropHeader, "mid-body");
      return res;
    }
    TestResponse res = TestHttpServer::reply(200, bytes, "application/octet-stream");
    if (cut_reads_) res.set(TestHttpServer::kDropHeader, "mid-body");
    return res;
  }

  FakeCloud& cloud_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, Upload> uploads_;
  std::optional<std::uint64_t> accept_only_;
  std::optional<std::uint64_t> corrupt_at_;
  std::optional<std::string> location_;
  std::optional<std::string> serve_body_;
  std::optional<unsigned> refuse_reads_;
  bool ignore_ranges_ = false;
  bool take_no_bytes_ = false;
  bool omit_offset_ = false;
  bool drop_patch_ = false;
  bool cut_reads_ = false;
  unsigned render_status_ = 200;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace tovel::testing_support
