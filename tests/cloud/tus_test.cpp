// Resumable uploads against a real tus 1.0.0 server (npm @tus/server with
// its file store), mounted where the cloud storage keeps them, in one HTTP
// server with the object read and delete routes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud/upload.h"
#include "storage_fixture.h"
#include "temp_dir.h"
#include "tovel/http/http_client.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using testing_support::Answer;
using testing_support::expect_refusal;
using testing_support::StorageTest;

// The package directory is looked at first, so no shell is started when it is absent. The second
// check passes when a shell can run node with exit status 0.
bool have_tus_peer() {
  return fs::exists(fs::path(TOVEL_TUS_PEER_DIR) / "node_modules/@tus/server") &&
         std::system("node --version >/dev/null 2>&1") == 0;
}

// `node server.mjs DIR` as a child; its first line is the port. It ends
// when its stdin closes.
class TusPeer {
 public:
  // Returns once the child has printed its port or closed its output, so a caller can use url()
  // straight away. If a pipe, the fork or the exec fails, port() stays 0, which the fixture's
  // SetUp checks.
  explicit TusPeer(const fs::path& dir) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    // The child closes the parent's ends of both pipes. If it kept the write end of its own stdin,
    // it would not see that stdin close. After a failed exec it leaves through _exit, which skips
    // the exit handlers and stream buffers copied by the fork.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = std::string(TOVEL_TUS_PEER_DIR) + "/server.mjs";
      ::execlp("node", "node", script.c_str(), dir.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for the life of the object, as closing it is what tells the server to end.
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // An empty line means the child's output ended before a port was printed, for example because
    // node could not be run.
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  // The checks cover a constructor that returned early: kill with a pid of -1 would signal every
  // process the user may signal. Waiting for the child keeps it from staying behind as a zombie
  // and from still using its directory.
  ~TusPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The requests the server saw, as {method, path, range}.
  std::vector<nlohmann::json> log() const {
    // The log is fetched over HTTP on each call and holds one JSON object per line. A request
    // without a reply gives an empty list.
    auto client = make_http_client(10);
    HttpRequest r;
    r.url = url() + "/_log";
    auto resp = client->send(r);
    std::vector<nlohmann::json> out;
    if (!resp) return out;
    std::istringstream lines(resp->body);
    for (std::string l; std::getline(lines, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    // Each comparison adds 0 or 1. The path must match exactly, so callers strip the origin from
    // an upload URL first.
    for (auto& e : log()) n += e["method"] == method && e["path"] == path;
    return n;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Signs in against the fake cloud through the base class, then moves the session to an app whose
// base URL is the tus server. The peer is declared after the directory, so it is destroyed first
// and the server has ended before its files go.
class RealTus : public StorageTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, and the test body does not run.
    if (!have_tus_peer()) GTEST_SKIP() << "the tus peer is not installed (scripts/setup)";
    StorageTest::SetUp();
    peer = std::make_unique<TusPeer>(dir.path());
    ASSERT_GT(peer->port(), 0);
    // The same signed-in user, with the storage at the tus server's origin.
    auto session = current_cloud_session(app());
    // The session is read before the new app takes the old one's place and is saved into it
    // afterwards, so no second sign-in is needed at the tus server.
    t = make_app(peer->url(), testing_support::FakeCloud::kKey);
    ASSERT_TRUE(persist_cloud_session(app(), session));
  }
  // Reads the object from the server's file store, not through HTTP, so the check adds nothing to
  // the request log. A key's slashes become "%2F", which makes bucket and key one flat file name.
  // No such file gives nullopt.
  std::optional<std::string> stored(const std::string& bucket, const std::string& key) {
    std::string name = bucket + "%2F";
    for (char c : key) name += c == '/' ? std::string("%2F") : std::string(1, c);
    std::ifstream in(dir.path() / "objects" / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The path a read-back would fetch, so counting GETs on it tells whether one took place.
  std::string object_path(const std::string& content) {
    return "/storage/v1/object/authenticated/flow-files/" + flow_key(content);
  }

  tovel::testing::TempDir dir;
  std::unique_ptr<TusPeer> peer;
};

constexpr std::size_t kMiB = 1048576;

TEST_F(RealTus, ThirteenMegabyteFlowFileInChunks) {
  const std::string content = file_bytes(13 * kMiB, 21);
  Answer created = call("cloud_upload_create", flow_args(content));
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string url = created.value["url"];
  EXPECT_EQ(url.rfind(peer->url() + "/storage/v1/upload/resumable/", 0), 0u) << url;
  Answer done = send_from(url, content, 0);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, content.size());
  EXPECT_EQ(stored("flow-files", flow_key(content)), content);
  // The origin is cut from the URL to get the logged path. The 13 MiB go up as 6, 6 and 1 MiB,
  // hence three PATCH requests.
  EXPECT_EQ(peer->count("PATCH", url.substr(peer->url().size())), 3u);
  EXPECT_EQ(peer->count("GET", object_path(content)), 0u);
  // The same content again: the storage says it exists, nothing to send.
  Answer again = call("cloud_upload_create", flow_args(content));
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_TRUE(again.value["url"].is_null());
}

TEST_F(RealTus, ResumedAfterARestartFromTheServersOffset) {
  const std::string content = file_bytes(13 * kMiB, 22);
  const std::string url = call("cloud_upload_create", flow_args(content)).value["url"];
  ASSERT_TRUE(chunk(url, 0, content.substr(0, 6291456)).ok);
  // Stands in for a restart: the app and its session stay, but the running hash is gone.
  resumable_upload_registry(app()).entries.clear();
  expect_refusal(chunk(url, 6291456, content.substr(6291456, 6291456)), "invalidArgument",
                 "storage:409: the upload must be resumed first", false);
  Json args = flow_args(content);
  args["url"] = url;
  // This call makes the upload known again, which is why the chunks below are accepted where the
  // one above was refused.
  Answer offset = call("cloud_upload_offset", args);
  ASSERT_TRUE(offset.ok) << offset.value.dump();
  EXPECT_EQ(offset.value, 6291456);
  // A chunk at a stale offset is the server's 409, and changes nothing.
  Answer stale = chunk(url, 0, content.substr(0, 100));
  // Only the prefix is compared, as the rest of the message is the server's own wording.
  EXPECT_EQ(stale.value.value("message", "").rfind("storage:409: ", 0), 0u) << stale.value.dump();
  Answer done = send_from(url, content, 6291456);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(stored("flow-files", flow_key(content)), content);
  EXPECT_EQ(peer->count("GET", object_path(content)), 1u);  // read back once: the hash began empty
}

TEST_F(RealTus, AWrongByteEndsInADeleteOfTheKey) {
  const std::string content = file_bytes(13 * kMiB, 23);
  const std::string url = call("cloud_upload_create", flow_args(content)).value["url"];
  std::string sent = content;
  // Byte 12582912 is the first of the third chunk. The first two chunks are answered normally, and
  // send_from returns the refusal of the last one.
  sent[12 * kMiB] ^= 1;
  expect_refusal(send_from(url, sent, 0), "invalidArgument", "the uploaded bytes do not match the file's hash - removed",
                 false);
  EXPECT_EQ(peer->count("DELETE", "/storage/v1/object/flow-files"), 1u);
  EXPECT_FALSE(stored("flow-files", flow_key(content)));
}

}  // namespace
}  // namespace tovel
