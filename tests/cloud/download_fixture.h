#pragma once
// The cloud tests of downloads and streams: a signed-in application against
// the loopback fake with its storage, a data directory and a home folder of
// their own, a clock that never waits for real, and recording stand-ins for
// the save panel and the opener.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/download.h"
#include "cloud/sha256.h"
#include "cloud_fixture.h"
#include "dialogs/dialogs.h"
#include "opener/opener.h"
#include "temp_dir.h"

namespace tovel::testing_support {

namespace fs = std::filesystem;

class RecordingOpener : public Opener {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    std::lock_guard l(mu);
    // The address is recorded before the failure is decided, so a refused opening still counts in
    // `opened`.
    opened.push_back(uri);
    if (fail) return std::unexpected("no application for this file");
    return {};
  }
  std::expected<void, std::string> show_item(const std::string&) override { return {}; }
  std::mutex mu;
  std::vector<std::string> opened;
  bool fail = false;
};

class ScriptedSavePanel : public DialogHost {
 public:
  std::expected<std::vector<std::string>, std::string> pick(Kind, const std::vector<DialogFilter>&) override {
    return std::vector<std::string>{};
  }
  std::expected<std::optional<std::string>, std::string> save(const std::string& name,
                                                              const std::optional<std::string>& folder) override {
    std::lock_guard l(mu);
    // No starting folder is stored as an empty string, so a test sees "" when there was no
    // Downloads folder to propose.
    asked.emplace_back(name, folder.value_or(""));
    // An empty `answer`, the default, is a panel closed without a choice.
    return answer;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;  // proposed name, starting folder
  std::optional<std::string> answer;
};

// Virtual time: sleeping moves it on at once. `on_sleep` sees every step.
class VirtualClock {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard l(mu);
    return base + elapsed;
  }
  void sleep(std::chrono::milliseconds d) {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      elapsed += d;
      sleeps.push_back(d);
      // The hook is copied under the lock and run after it is released. A hook that calls
      // seconds() or now() would otherwise lock the same mutex twice and hang.
      hook = on_sleep;
    }
    if (hook) hook();
  }
  double seconds() {
    std::lock_guard l(mu);
    return std::chrono::duration<double>(elapsed).count();
  }
  std::mutex mu;
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::chrono::milliseconds elapsed{0};
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;
};

inline std::string sha256_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

// Bytes that differ from range to range, so a range served from the wrong
// place shows.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    // The multiplication wraps at 32 bits by design. The top byte is taken because the low bits of
    // such a generator repeat after very few steps.
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A file that can't be opened reads as an empty string, so compare with known non-empty bytes or
// check existence separately.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class DownloadTest : public CloudTest {
 protected:
  static constexpr const char* kOrg = "3f0c9d2e-8b1a-4c5d-9e7f-a1b2c3d4e5f6";
  static constexpr const char* kChannel = "__CHANNEL__:7";

  void SetUp() override {
    CloudTest::SetUp();
    setenv("TOVEL_DATA_DIR", (dir / "data").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
    // This entry makes downloads() the folder home/Fetched; a test that rewrites the file takes
    // the Downloads folder away.
    write_file(dir / "home" / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    app().manage<Opener>(opener);
    app().manage<DialogHost>(panel);
    DownloadState& st = download_state(app());
    st.clock.now = [this] { return clock.now(); };
    st.clock.sleep = [this](std::chrono::milliseconds d) { clock.sleep(d); };
    sign_in();
  }

  fs::path downloads() const { return dir / "home" / "Fetched"; }
  fs::path data() const { return dir / "data"; }

  // A flow file of the fake's user, stored under its hash.
  struct Stored {
    std::string path;
    std::string hash;
    std::string bytes;
  };
  Stored store_flow_file(std::string bytes) {
    // Braced initialisers run from left to right, so the hash is taken before the bytes are moved
    // out. Swapping the members of Stored would hash an emptied string.
    Stored s{std::string(kOrg) + "/" + fake.user_id + "/", sha256_of(bytes), std::move(bytes)};
    s.path += s.hash;
    storage.put_object("flow-files", s.path, s.bytes);
    return s;
  }
  Json download_args(const Stored& s, const std::string& name, Json extra = Json::object()) {
    Json a = {{"id", "dl-1"},      {"orgId", kOrg},    {"bucket", "flow-files"}, {"path", s.path},
              {"sha256", s.hash},  {"size", s.bytes.size()}, {"name", name},     {"open", false},
              {"ask", false},      {"onProgress", kChannel}};
    // Entries in `extra` replace defaults of the same key, so a test names just what differs, such
    // as {"id": "dl-2"} for a second download.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  std::vector<std::string> ranges_asked(FakeCloud& cloud, const std::string& path) {
    std::vector<std::string> out;
    for (auto& r : cloud.requests_to("GET", "/storage/v1/object/authenticated/flow-files/" + path)) {
      // A request without a range header shows up as "(none)" instead of vanishing, so the list
      // keeps one entry per request.
      out.push_back(r.header("range").value_or("(none)"));
    }
    return out;
  }
  std::vector<Json> progress() {
    std::lock_guard l(t->sink->mu);
    std::vector<Json> out;
    for (auto& [id, m] : t->sink->channel) {
      // 7 is the channel number written in kChannel; the two have to change together.
      if (id == 7) out.push_back(m);
    }
    return out;
  }
  void clear_progress() {
    std::lock_guard l(t->sink->mu);
    t->sink->channel.clear();
  }

  testing::TempDir dir{"tovel-download-"};
  FakeStorage storage{fake};
  VirtualClock clock;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<ScriptedSavePanel> panel = std::make_shared<ScriptedSavePanel>();
};

}  // namespace tovel::testing_support
