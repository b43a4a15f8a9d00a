/*
 * Builds the surroundings a plug-in test needs on disk and on the network. TempDataDir gives each
 * test its own directory and points TOVEL_DATA_DIR at it; the chip helpers turn one manifest into
 * either an unpacked version folder or a compressed package. The package path goes from a list of
 * entries through libarchive in memory to a string, so tests can also make packages with links or
 * special files. A small loopback server answers a single connection from its own thread and keeps
 * the request for inspection.
 */
#pragma once
// Shared fixtures of the plug-in tests: a fresh data directory per test,
// chip folders written from a manifest, the WAT-built test modules, and
// gzip-compressed tar packages written with libarchive.
#include <archive.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tovel/core/json.h"

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  // Missing parent folders are created, so a test can write a file before the code under test has
  // made its directory.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// TEST_CHIPS_DIR is a macro that the build has to define.
inline fs::path chip_wasm(const std::string& name) { return fs::path(TEST_CHIPS_DIR) / (name + ".wasm"); }

// A manifest of a usable chip with the proxy module and the given grants.
inline tovel::Json chip_manifest(const std::string& id, const std::string& version = "1.0.0") {
  tovel::Json m = tovel::Json::object();
  m["schemaVersion"] = 1;
  m["id"] = id;
  m["version"] = version;
  m["engineApiRange"] = "0.25.0";
  m["entry"] = {{"ui", "ui.js"}, {"wasm", "logic.wasm"}};
  return m;
}

// Writes a chip version folder: manifest, ui.js and (when given) the module.
inline fs::path write_chip(const fs::path& folder, const tovel::Json& manifest, const std::string& module = "proxy") {
  fs::create_directories(folder);
  write_file(folder / "manifest.json", manifest.dump(2));
  write_file(folder / "ui.js", "export default {};\n");
  // Without overwrite_existing, writing the same chip folder twice would throw.
  if (!module.empty()) fs::copy_file(chip_wasm(module), folder / "logic.wasm", fs::copy_options::overwrite_existing);
  return folder;
}

class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tovel-plugins-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The environment belongs to the whole process, so tests using this fixture must not run at
    // the same time in one process.
    setenv("TOVEL_DATA_DIR", dir_.c_str(), 1);
    unsetenv("TOVEL_PLUGIN_DEV");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(dir_, ec);
    unsetenv("TOVEL_DATA_DIR");
    unsetenv("TOVEL_PLUGIN_DEV");
  }
  fs::path path(const std::string& rel) const { return dir_ / rel; }
  fs::path dir_;
};

// One entry of a test package.
struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo };
  // The defaults let a regular file be written as just a path and its data.
  TarEntry(std::string p, std::string d, Kind k = File, std::string l = {})
      : path(std::move(p)), data(std::move(d)), kind(k), link(std::move(l)) {}
  std::string path;
  std::string data;
  Kind kind;
  std::string link;  // link target
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The compressed package must fit into this buffer of 4 MiB (1 << 22 bytes).
  std::vector<char> buf(1 << 22);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        // The size goes into the header, so it must be known before any data is written.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, 0755);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_perm(en, 0777);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        // A hard link is a regular-file entry that names its target and carries no data of its
        // own.
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      case TarEntry::Fifo:
        archive_entry_set_filetype(en, AE_IFIFO);
        archive_entry_set_perm(en, 0644);
        break;
    }
    archive_write_header(a, en);
    // Data given for other kinds is ignored, and the header always goes first.
    if (e.kind == TarEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes out what the gzip filter still holds, so used has its final value only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

inline std::string staged_manifest_text(const std::string& id, const std::string& version) {
  return chip_manifest(id, version).dump();
}

// A well-formed package of the chip at that version.
inline std::string chip_package(const std::string& id, const std::string& version,
                                std::vector<TarEntry> extra = {}) {
  std::vector<TarEntry> entries{{"manifest.json", staged_manifest_text(id, version)}, {"ui.js", "export {};\n"}};
  // Extra entries follow the two standard ones in the given order. The manifest names logic.wasm,
  // but the package holds it only if the caller adds it here.
  for (auto& e : extra) entries.push_back(std::move(e));
  return make_tar_gz(entries);
}

// Answers one HTTP request on 127.0.0.1 with a fixed reply; gives the port.
class OneShotServer {
 public:
  explicit OneShotServer(std::string body = "hello chip", int status = 201) : body_(std::move(body)), status_(status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which makes the system choose a free one; getsockname then reads it
    // back. Listening starts before the thread, so a client can connect as soon as the constructor
    // returns.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // A single read is made, so at most 4096 bytes of the request are kept, and fewer if it
      // arrives in pieces.
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      request_ = std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      std::string body = body_;
      std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, resp.data(), resp.size(), 0);
      ::close(c);
    });
  }
  // If no client ever came, the thread still waits in accept. On Linux the shutdown wakes it with
  // an error, so the join can finish.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Empty until a request has arrived. It is stored before the reply is sent, so read it after the
  // client has its answer.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
  std::string body_;
  int status_;
};

