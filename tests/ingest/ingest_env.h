#pragma once
// Test surroundings for ingest and the plug-in file transfers: a private
// data directory, home and temporary folder (so leftovers can be counted),
// chips installed with their grants, and small file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tovel/core/json.h"
#include "ui_chip.h"

#include "scoped_env.h"

namespace tovel::ingest::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs a shell command and answers its standard output.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class IngestEnv {
 public:
  IngestEnv() {
    char tmpl[] = "/tmp/tovel-ingest-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "home");
    save("TOVEL_DATA_DIR", (root_ / "data").string());
    save("HOME", (root_ / "home").string());
    save("XDG_CONFIG_HOME", (root_ / "home" / ".config").string());
    save("TMPDIR", (root_ / "tmp").string());
  }
  ~IngestEnv() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root() const { return root_; }
  fs::path data() const { return root_ / "data"; }
  fs::path home() const { return root_ / "home"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path downloads() const { return root_ / "home" / "Downloads"; }
  // Names in the temporary folder (leftover transfer files).
  std::vector<std::string> temp_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp())) out.push_back(e.path().filename().string());
    return out;
  }
  void chip(const std::string& id, const Json& grants) { testing_support::write_ui_chip(data(), id, grants); }
  // A chip whose storage lives on the company's file server.
  void company_chip(const std::string& id, const Json& grants) {
    chip(id, grants);
    fs::path m = data() / "plugins" / id / "1.0.0" / "manifest.json";
    Json j = Json::parse(read_file(m));
    j["capabilities"]["storage"] = {{"server", "company"}};
    write_file(m, j.dump(2));
  }

 private:
  void save(const std::string& k, const std::string& v) { saved_.push_back(std::make_unique<tovel::testing::ScopedEnv>(k, v.c_str())); }
  fs::path root_;
  // Each variable the surroundings set, put back when they go.
  std::vector<std::unique_ptr<tovel::testing::ScopedEnv>> saved_;
};

}  // namespace tovel::ingest::testing
