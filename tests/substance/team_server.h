/*
 * Builds plug-in bundles in memory and serves them over HTTP. tar_gz() writes a tar with
 * libarchive and compresses it with zlib; put() files a bundle under a path and version, and
 * handle() looks it up. A request is recorded first, then answered from the script queue if that
 * holds anything, then checked for the token, and only then matched against the stored files.
 * Callers and the handler share this state under one mutex, the token excepted.
 */
#pragma once
// A team server's plug-in files with versions on 127.0.0.1: "/versions"
// answers, bundles by "?v=" (the newest without), scripted statuses first;
// and the gzip'd tar bundles it hands out, truncated on request.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_server.h"

namespace tovel::substance::testing {

using tovel::testing_support::TestHttpServer;
using tovel::testing_support::TestRequest;
using tovel::testing_support::TestResponse;

struct Member {
  std::string name;
  std::string data;
  // A folder is written with size 0 and its `data` is ignored.
  bool folder = false;
};

// A gzip'd tar of the members; with `cut`, the tar stream ends that many
// bytes early (inside the last member's data).
inline std::string tar_gz(const std::vector<Member>& members, std::size_t cut = 0) {
  // The whole tar, headers and padding included, has to fit in these 4 MiB; the buffer does not
  // grow.
  std::vector<char> buf(1 << 22);
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  // No padding after the closing blocks, which the arithmetic for `cut` relies on.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, m.folder ? 0 : static_cast<la_int64_t>(m.data.size()));
    archive_write_header(a, e);
    if (!m.folder) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  std::string tar(buf.data(), used);
  if (cut > 0) {
    // Cut inside the last member: its header and part of its data stay.
    std::size_t end = tar.size() - 1024;  // the two closing blocks
    const auto& last = members.back().data;
    // Tar pads data to 512-byte blocks: 700 bytes take 1024, so they start 1024 before `end`, and
    // a cut of 100 keeps 600 of them. The last member must be a file of at least `cut` bytes.
    std::size_t data_start = end - ((last.size() + 511) / 512) * 512;
    tar.resize(data_start + last.size() - cut);
  }
  z_stream zs{};
  // 31 is the 15-bit window plus 16, which selects a gzip wrapper instead of zlib's.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(tar.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(tar.data());
  zs.avail_in = static_cast<uInt>(tar.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class VersionedServer {
 public:
  // Not covered by the mutex, so change it only while no request is running.
  std::string token = "team-token";
  VersionedServer() : server_([this](const TestRequest& r) { return handle(r); }) {}

  std::string url() const { return server_.url(""); }
  static std::string path(const std::string& plugin, const std::string& coll, const std::string& file) {
    return "/v1/plugin-files/" + plugin + "/" + coll + "/" + file;
  }
  void put(const std::string& file_path, int version, std::string bundle) {
    std::lock_guard l(mu_);
    files_[file_path][version] = std::move(bundle);
  }
  // The next answer to any request, before the normal behaviour.
  void script(unsigned status, std::string body) {
    std::lock_guard l(mu_);
    scripted_.push_back({status, std::move(body)});
  }
  // Request targets seen, in order.
  std::vector<std::string> targets() {
    std::lock_guard l(mu_);
    return targets_;
  }
  // Counts refused and scripted requests too. targets() takes the lock itself, so this must not
  // hold it.
  std::size_t downloads() {
    std::size_t n = 0;
    for (const auto& t : targets())
      if (!t.ends_with("/versions")) ++n;
    return n;
  }

 private:
  TestResponse handle(const TestRequest& r) {
    std::lock_guard l(mu_);
    std::string target(r.target());
    targets_.push_back(target);
    if (!scripted_.empty()) {
      auto s = scripted_.front();
      scripted_.pop_front();
      return TestHttpServer::reply(s.first, s.second, "application/json");
    }
    if (r[boost::beast::http::field::authorization] != "Bearer " + token)
      return TestHttpServer::reply(401, R"({"error":"no session"})", "application/json");
    std::string path = target.substr(0, target.find('?'));
    bool versions = path.ends_with("/versions");
    // Drops the 9 characters of "/versions", leaving the key put() was given.
    if (versions) path.resize(path.size() - 9);
    auto it = files_.find(path);
    if (it == files_.end() || it->second.empty())
      return TestHttpServer::reply(404, R"({"error":"no such file"})", "application/json");
    if (versions) {
      std::string body = R"({"versions":[)";
      for (const auto& [v, bundle] : it->second)
        body += (body.back() == '[' ? "" : ",") + std::string(R"({"v":)") + std::to_string(v) + "}";
      return TestHttpServer::reply(200, body + "]}", "application/json");
    }
    // The highest number, not the latest put().
    int v = it->second.rbegin()->first;
    // Only a `v` that opens the query counts, and it must start with a number, or std::stoi
    // throws.
    if (auto q = target.find("?v="); q != std::string::npos) v = std::stoi(target.substr(q + 3));
    auto b = it->second.find(v);
    if (b == it->second.end()) return TestHttpServer::reply(404, R"({"error":"no such version"})", "application/json");
    return TestHttpServer::reply(200, b->second, "application/gzip");
  }

  std::mutex mu_;
  std::map<std::string, std::map<int, std::string>> files_;
  std::deque<std::pair<unsigned, std::string>> scripted_;
  std::vector<std::string> targets_;
  // Being last also means it is built after the state its handler uses.
  TestHttpServer server_;  // last: stopped first
};

}  // namespace tovel::substance::testing
