#pragma once
// A data directory of its own, a team server stub answering "/v1/me" and
// "/v1/health", and confirmation and open dialogs answered by the test.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "dialogs/dialogs.h"
#include "http_server.h"
#include "sessions/sessions.h"
#include "test_app.h"

namespace tovel::testing_support {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories and replaces earlier content.
inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps just the permission bits: 0100600 gives 0600. The struct starts zeroed, so a missing file
// gives 0.
inline unsigned file_mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Records each dialog before answering. The entries at one index in titles, messages and ok_labels
// belong to the same dialog.
class TestConfirm : public ConfirmHost {
 public:
  std::expected<bool, std::string> confirm(const std::string& title, const std::string& message,
                                           const std::string& ok) override {
    {
      std::lock_guard l(mu);
      titles.push_back(title);
      messages.push_back(message);
      ok_labels.push_back(ok);
    }
    // Runs after the lock is released, so a test can call shown() while the dialog is held open;
    // under the lock that would deadlock.
    if (hold) hold();
    return answer;
  }
  std::size_t shown() {
    std::lock_guard l(mu);
    return titles.size();
  }
  std::function<void()> hold;  // runs while the dialog "is open"
  // Guards the three vectors only. Set hold and answer before the command starts.
  std::mutex mu;
  bool answer = true;
  std::vector<std::string> titles, messages, ok_labels;
};

// Ignores the kind of dialog and keeps the filters of the latest call only. Until a test sets
// answer, it returns an empty selection.
class TestPicker : public DialogHost {
 public:
  std::expected<std::vector<std::string>, std::string> pick(Kind, const std::vector<DialogFilter>& f) override {
    filters = f;
    return answer;
  }
  std::vector<DialogFilter> filters;
  std::vector<std::string> answer;
};

struct DeployFixture {
  fs::path root;
  // Stands for a server that is not up yet; a test replaces it to make the health check succeed.
  std::function<TestResponse(const TestRequest&)> health = [](const TestRequest&) {
    return TestHttpServer::reply(503, "down");
  };
  std::string role = "admin";
  // Declared before the server, like health and role, because the handler uses them and they must
  // outlive it. Atomic so that requests can be counted while the test reads.
  std::atomic<int> me_requests{0};
  TestHttpServer server{[this](const TestRequest& r) {
    std::string target(r.target());
    if (target == "/v1/me") {
      ++me_requests;
      // The role is read on each request, so a test can change it midway. It is pasted into the
      // JSON unescaped and must contain no quotes or backslashes.
      return TestHttpServer::reply(200, "{\"role\":\"" + role + "\"}", "application/json");
    }
    if (target == "/v1/health") return health(r);
    return TestHttpServer::reply(404, "no");
  }};
  TestApp app;
  std::shared_ptr<CommandTable> table = build_command_table();
  std::shared_ptr<TestConfirm> confirm = std::make_shared<TestConfirm>();
  std::shared_ptr<TestPicker> picker = std::make_shared<TestPicker>();

  DeployFixture() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("tovel-deploy-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "data");
    // Must be set before any command runs, and overwrites a value left by an earlier fixture.
    setenv("TOVEL_DATA_DIR", (root / "data").c_str(), 1);
    app.app->manage<ConfirmHost>(confirm);
    app.app->manage<DialogHost>(picker);
    set_server_session(*app.app, server.url(""), "tok");
  }
  ~DeployFixture() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path deploy_dir() const { return root / "data" / "server-deploy"; }

  Answer call(const std::string& name, Json args = Json::object()) { return *app.call(*table, name, std::move(args)); }

  // The events "server-deploy-progress" so far, as "step: message".
  std::vector<Json> progress() {
    // Payloads are copied under the lock, so the caller can examine them while new events arrive.
    std::lock_guard l(app.sink->mu);
    std::vector<Json> out;
    for (auto& [name, payload] : app.sink->events)
      if (name == "server-deploy-progress") out.push_back(payload);
    return out;
  }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    // Throws if a payload has no string "step".
    for (auto& p : progress()) out.push_back(p["step"].get<std::string>());
    return out;
  }
  // Drops events of every name, not just progress, so later checks see only what follows.
  void clear_events() {
    std::lock_guard l(app.sink->mu);
    app.sink->events.clear();
  }
};

// Builds the argument object for call(), with the fields nested under "target".
inline Json target_args(const std::string& host, unsigned port, const std::string& user, const std::string& url,
                        const std::string& dir, const std::string& id = "", const std::string& label = "Studio") {
  return Json{{"target",
               Json{{"id", id},
                    {"label", label},
                    {"sshHost", host},
                    {"sshPort", port},
                    {"sshUser", user},
                    {"serverUrl", url},
                    {"projectDir", dir}}}};
}

}  // namespace tovel::testing_support
