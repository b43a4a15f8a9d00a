#pragma once
// A team server's plug-in file interface on 127.0.0.1 for tests: keeps the
// files it is sent ("/v1/plugin-files/{plugin}/{coll}/{file}"), records
// every request, and answers scripted statuses, bodies and delays first.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"

namespace tovel::testing_support {

class FakeTeamServer {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Scripted {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  FakeTeamServer() : server_([this](const TestRequest& r) { return handle(r); }) {}
  ~FakeTeamServer() { release(); }

  std::string url() const { return server_.url(""); }
  std::string token = "team-token";

  // The next answers to requests whose method is `method` (any when empty),
  // in order, before the normal behaviour resumes.
  void script(std::string method, Scripted s) {
    std::lock_guard l(mu_);
    scripted_.push_back({std::move(method), std::move(s)});
  }
  // Uploads wait (without answering) until release() or the end of the server.
  void hold_uploads() {
    std::lock_guard l(mu_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` requests arrived (or the time is up); their count.
  std::size_t wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return seen_.size() >= n; });
    return seen_.size();
  }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::map<std::string, std::string> files() {
    std::lock_guard l(mu_);
    return files_;
  }
  void put_file(const std::string& path, std::string bytes) {
    std::lock_guard l(mu_);
    files_[path] = std::move(bytes);
  }

 private:
  TestResponse handle(const TestRequest& r) {
    Seen s{std::string(r.method_string()), std::string(r.target()), {}, r.body()};
    for (const auto& f : r) {
      std::string k(f.name_string());
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers[k] = std::string(f.value());
    }
    std::optional<Scripted> answer;
    {
      std::unique_lock l(mu_);
      seen_.push_back(s);
      cv_.notify_all();
      for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
        if (it->first.empty() || it->first == s.method) {
          answer = it->second;
          scripted_.erase(it);
          break;
        }
      }
      if (s.method == "POST") cv_.wait(l, [&] { return !holding_; });
    }
    if (answer) {
      if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
      return TestHttpServer::reply(answer->status, answer->body, "application/json");
    }
    if (s.headers["authorization"] != "Bearer " + token) {
      return TestHttpServer::reply(401, R"({"error":"no session"})", "application/json");
    }
    std::string path = s.target.substr(0, s.target.find('?'));
    std::lock_guard l(mu_);
    if (s.method == "POST") {
      int v = ++versions_[path];
      files_[path] = s.body;
      return TestHttpServer::reply(
          200, R"({"path":")" + path + R"(","v":)" + std::to_string(v) + R"(,"unchanged":false,"size":)" +
                   std::to_string(s.body.size()) + "}",
          "application/json");
    }
    if (s.method == "PUT") return TestHttpServer::reply(200, R"({"ok":true})", "application/json");
    if (s.method == "GET") {
      auto it = files_.find(path);
      if (it == files_.end()) return TestHttpServer::reply(404, R"({"error":"gone"})", "application/json");
      return TestHttpServer::reply(200, it->second, "application/octet-stream");
    }
    return TestHttpServer::reply(405, "", "text/plain");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  std::vector<Seen> seen_;
  std::deque<std::pair<std::string, Scripted>> scripted_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> versions_;
  TestHttpServer server_;  // last: stopped first, while the state above still stands
};

}  // namespace tovel::testing_support
