// The studio network as a user meets it: tovel-invoke as the application,
// gnome-keyring as the key store (the whole binary runs under with-keyring),
// the stand-in helper, a loopback team server and curl as the DCC tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net_peers.h"
#include "support/http_server.h"
#include "tovel/core/json.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovel::Json;
using tovel::net::testing::run_program;
using tovel::net::testing::RawClient;
using tovel::testing_support::TestHttpServer;

namespace {

const char* kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// A file that can't be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One tovel-invoke process fed request by request; its output is collected
// by a thread of its own.
class Driver {
 public:
  explicit Driver(const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2];
    // Close-on-exec matters here: the child keeps only the copies that dup2 makes on descriptors 0
    // and 1. If it also inherited the write end of its own input, it would never see end of file
    // when finish() closes ours.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Set after the fork, so the variables reach this one process and leave the test's own
      // environment alone.
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(TOVEL_INVOKE_BIN, TOVEL_INVOKE_BIN, "--linger-ms", "300", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    // The thread takes over the read end of the output pipe and closes it itself once the reading
    // ends.
    reader_ = std::thread([this, fd = out[0]] {
      std::string partial;
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        // One read may bring several lines or stop in the middle of one. Complete lines are taken
        // off the front and the rest waits in partial for the next read.
        for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
          // Parsing without exceptions turns a malformed line into a discarded value. It is stored
          // all the same, and the is_object() checks in send() and wait_status() skip it.
          Json j = Json::parse(partial.substr(0, nl), nullptr, false);
          partial.erase(0, nl + 1);
          std::lock_guard l(mu_);
          lines_.push_back(j);
          cv_.notify_all();
        }
      }
      ::close(fd);
    });
  }
  ~Driver() { finish(); }
  // The order counts: closing the input tells the program to end, waitpid lets it finish, and only
  // then does the reader meet end of file and can be joined. Setting in_ to -1 makes a second call
  // do nothing, so the destructor may follow an explicit finish().
  void finish() {
    if (in_ < 0) return;
    ::close(in_);
    in_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
  }
  // Sends one request and waits for its answer ({"ok"} or {"err"}).
  Json send(const Json& req) {
    std::string line = req.dump() + "\n";
    EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::unique_lock l(mu_);
    Json out;
    // After 60 s without an answer the result is a null Json, which contains neither "ok" nor
    // "err".
    cv_.wait_for(l, 60s, [&] {
      // answered_ moves past events and past answers already handed out, so each answer is
      // returned once. Answers carry no request id here and are matched by order, so requests must
      // be sent one at a time.
      for (; answered_ < lines_.size(); ++answered_) {
        const Json& j = lines_[answered_];
        if (j.is_object() && (j.contains("ok") || j.contains("err"))) {
          out = lines_[answered_++];
          return true;
        }
      }
      return false;
    });
    return out;
  }
  Json call(const std::string& cmd, Json args = Json::object()) {
    Json r = Json::object();
    r["cmd"] = cmd;
    r["args"] = std::move(args);
    return send(r);
  }
  // Waits for a "net-status" event whose payload satisfies the predicate.
  bool wait_status(const std::function<bool(const Json&)>& pred, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu_);
    // The search starts from the first line each time and ignores answered_, so an event that came
    // before this call, or that send() has already skipped, still counts.
    return cv_.wait_for(l, limit, [&] {
      for (const auto& j : lines_) {
        if (j.is_object() && j.value("event", "") == "net-status" && pred(j["payload"])) return true;
      }
      return false;
    });
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  // Guards lines_ and answered_, which the reader thread and the test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> lines_;
  std::size_t answered_ = 0;
};

class StudioNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be an array and not a string
    // literal.
    char tmpl[] = "/tmp/tovel-net-invoke-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "helper");
    fs::create_symlink(TOVEL_STANDIN_HELPER, dir_ / "helper" / "tovel-tunnel");
    // A clean key store for each test.
    run_program({"secret-tool", "clear", "service", "com.tovel.desktop/tunnel", "account", "config"});
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TOVEL_DATA_DIR", (dir_ / "data").string()},
            {"TOVEL_TUNNEL_HELPER_DIR", (dir_ / "helper").string()},
            {"STANDIN_LOG", (dir_ / "ops.log").string()},
            {"STANDIN_RESOLVE", "127.0.0.1"}};
  }
  // The search domain and the PostUp line are there to cause the two import warnings. Any number
  // of peers other than one makes the file invalid.
  fs::path write_conf(const std::string& name, int peers) {
    std::string s = "[Interface]\nPrivateKey = " + std::string(kPriv) +
                    "\nAddress = 10.8.0.5/32\nDNS = 10.8.0.1, corp.example\nPostUp = iptables -A FORWARD\n";
    for (int i = 0; i < peers; ++i) {
      s += "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = vpn.example:51820\n"
           "AllowedIPs = 10.0.0.0/8\n";
    }
    fs::path p = dir_ / name;
    std::ofstream(p) << s;
    return p;
  }
  Json import(Driver& d, const fs::path& file, bool delete_file) {
    Json r = Json::object();
    r["cmd"] = "net_import_conf";
    r["args"] = Json::object({{"deleteFile", delete_file}});
    // The pick field supplies the chosen file beside the command's arguments, in place of a
    // dialog; a null there means that the user cancelled.
    r["pick"] = file.string();
    return d.send(r);
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir_ / "ops.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path relay_file() const { return dir_ / "data" / "Tovel" / "dcc-relay.json"; }
  fs::path dir_;
};

}  // namespace

TEST_F(StudioNetwork, WithoutConfigurationNothingRunsAndABadFileIsRefused) {
  std::ofstream(dir_ / "data" / "Tovel-placeholder");
  Driver d(env());
  Json s = d.call("net_status");
  EXPECT_EQ(s["ok"]["configured"], false);
  EXPECT_EQ(s["ok"]["active"], false);
  EXPECT_EQ(s["ok"]["status"].dump(), R"({"state":"off","error":null,"peer":null})");
  EXPECT_EQ(import(d, write_conf("two.conf", 2), false).dump(),
            R"({"err":{"code":"confInvalid","message":"this VPN file can't be used: expected exactly one [Peer] section, found 2"}})");
  // Cancelling isn't an error: the answer is a null "ok", even though deleteFile was set.
  Json cancelled = Json::object({{"cmd", "net_import_conf"}, {"args", {{"deleteFile", true}}}, {"pick", nullptr}});
  EXPECT_EQ(d.send(cancelled).dump(), R"({"ok":null})");
  EXPECT_EQ(import(d, dir_ / "missing.conf", false).dump(),
            R"x({"err":{"code":"confInvalid","message":"this VPN file can't be used: can't read the file: No such file or directory (os error 2)"}})x");
  // Switching on without a configuration succeeds as a command but leaves the network inactive,
  // and no relay file appears.
  EXPECT_EQ(d.call("net_set_enabled", {{"enabled", true}})["ok"]["active"], false);
  EXPECT_FALSE(fs::exists(relay_file()));
}

TEST_F(StudioNetwork, AnUnreachableKeyStoreFailsTheImportAndKeepsTheFile) {
  auto e = env();
  e.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  Driver d(e);
  fs::path conf = write_conf("studio.conf", 1);
  // Deletion is asked for on purpose. The file must survive because the key couldn't be stored,
  // and deleting it would lose the only copy the test made.
  Json r = import(d, conf, true);
  EXPECT_EQ(r["err"]["code"], "keyStoreUnavailable") << r.dump();
  EXPECT_TRUE(r["err"]["message"].get<std::string>().starts_with(
      "can't access this device's VPN key in Windows Credential Manager: "));
  EXPECT_TRUE(fs::exists(conf));
  EXPECT_EQ(d.call("net_status")["ok"]["configured"], false);
}

TEST_F(StudioNetwork, ImportStoresTheKeyOnlyInTheKeyStoreAndTheNextStartConnects) {
  TestHttpServer team([](const auto& req) {
    if (req.target() == "/v1/health") return TestHttpServer::reply(204, "");
    return TestHttpServer::reply(200, "team says hello");
  });
  const std::string server_url = "http://team.studio.test:" + std::to_string(team.port());
  {
    // The block ends this process before the second one starts. The import only asks for a
    // restart, so connecting is left to the next start.
    Driver first(env());
    first.call("set_server_session", {{"serverUrl", server_url}, {"token", ""}});
    fs::path conf = write_conf("studio.conf", 1);
    Json r = import(first, conf, true);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["warnings"].dump(),
              R"x(["ignored DNS search domain corp.example","ignored postup (Tovel never runs scripts or changes Windows routing)"])x");
    EXPECT_EQ(r["ok"]["summary"]["serverKeyFingerprint"], "xTIBA5rb");
    EXPECT_EQ(r["ok"]["view"]["restartRequired"], true);
    EXPECT_EQ(r["ok"]["view"]["configured"], true);
    // The answer goes to the user interface and must not carry the private key.
    EXPECT_EQ(r.dump().find(kPriv), std::string::npos);
    EXPECT_FALSE(fs::exists(conf));
  }
  auto lookup = run_program({"secret-tool", "lookup", "service", "com.tovel.desktop/tunnel", "account", "config"});
  EXPECT_NE(lookup.out.find(kPriv), std::string::npos);
  // Looks through the files under the data directory, whatever their names, so a copy of the key
  // in a log or settings file would fail the test too.
  for (auto& e : fs::recursive_directory_iterator(dir_ / "data")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(slurp(e.path()).find(kPriv), std::string::npos) << e.path();
    }
  }

  // Nothing is imported this time: the configuration comes from the key store and the server
  // address from the first process's saved session.
  Driver app(env());
  ASSERT_TRUE(app.wait_status([](const Json& v) { return v["status"]["state"] == "connected"; }));

  // The relay file: owner-only, the keys in their order.
  struct stat st{};
  ASSERT_EQ(::stat(relay_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json relay = Json::parse(slurp(relay_file()));
  std::vector<std::string> keys;
  for (auto& [k, _] : relay.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "port", "token", "serverUrl", "vpnRequired", "pid"}));
  EXPECT_EQ(relay["serverUrl"], server_url);
  EXPECT_EQ(relay["vpnRequired"], true);
  const std::string token = relay["token"];
  const std::string proxy = "http://127.0.0.1:" + std::to_string(relay["port"].get<int>());

  // A DCC tool reaches the team server through the helper's data channel.
  auto through = run_program({"curl", "-s", "--max-time", "10", "-p", "-x", proxy, "--proxy-header",
                              "x-tovel-relay: " + token, server_url + "/anything"});
  // With -p curl opens a CONNECT tunnel even for a plain http address, and --proxy-header sends
  // the token to the proxy only, not on to the team server.
  EXPECT_EQ(through.out, "team says hello");
  RawClient wrong(relay["port"].get<std::uint16_t>());
  wrong.send("CONNECT team.studio.test:" + std::to_string(team.port()) + " HTTP/1.1\r\nx-tovel-relay: " +
             std::string(64, '0') + "\r\n\r\n");
  // read_all can only return the exact text because the gateway closes the connection after
  // refusing.
  EXPECT_EQ(wrong.read_all(), "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");

  // Another local program may not use the SOCKS5 front.
  pid_t curl_pid = 0;
  auto socks = run_program({"curl", "-s", "--max-time", "10", "--socks5-hostname", proxy.substr(7), server_url + "/"},
                           [&](pid_t p) { curl_pid = p; });
  EXPECT_NE(socks.status, 0);
  Json view = app.call("net_status")["ok"];
  EXPECT_EQ(view["gatewayLastRejectedPid"], curl_pid);
  // Two refusals are known here, the wrong token and the SOCKS5 attempt.
  EXPECT_GE(view["gatewayRejected"].get<int>(), 2);

  // Switching off stops the helper and republishes the relay file.
  Json off = app.call("net_set_enabled", {{"enabled", false}});
  EXPECT_EQ(off["ok"]["status"]["state"], "off");
  EXPECT_EQ(off["ok"]["enabled"], false);
  EXPECT_EQ(ops().back(), "shutdown");
  // The file stays while the program runs, now telling tools that the VPN isn't required.
  EXPECT_EQ(Json::parse(slurp(relay_file()))["vpnRequired"], false);
  app.finish();

  // Removing the configuration: the next start has no gateway and no file.
  {
    // This process must have ended before the last start, because removing the configuration also
    // takes effect only after a restart.
    Driver again(env());
    Json removed = again.call("net_remove_conf");
    EXPECT_EQ(removed["ok"]["configured"], false);
    EXPECT_EQ(removed["ok"]["restartRequired"], true);
  }
  Driver after(env());
  EXPECT_EQ(after.call("net_status")["ok"]["active"], false);
  // The file published by the earlier runs has to be gone as well.
  EXPECT_FALSE(fs::exists(relay_file()));
}
