#pragma once
// A signed-in application against the fake cloud with its storage routes,
// and the raw-body calls of the upload commands.
#include <map>
#include <string>

#include "cloud_fixture.h"
#include "tovel/core/base64.h"
#include "tovel/plugins/digest.h"

namespace tovel::testing_support {

class StorageTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    fake.clear_requests();
  }

  static constexpr const char* kOrg = "0b1c2d3e-4f50-4617-8a9b-0c1d2e3f4a5b";

  // A file's bytes: deterministic, never two equal 4-byte runs in a row.
  static std::string file_bytes(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }
  static std::string sha(const std::string& s) { return sha256_hex(s); }
  static std::string base64_of(const std::string& s) { return base64_encode(s); }

  Answer call_raw(const std::string& name, const std::string& bytes, std::map<std::string, std::string> headers) {
    Invocation inv;
    inv.command = name;
    inv.payload = RawBody{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    inv.headers = std::move(headers);
    inv.webview = "main";
    auto a = t->call(table, std::move(inv));
    EXPECT_TRUE(a.has_value()) << name;
    return a.value_or(Answer{});
  }
  Answer chunk(const std::string& url, std::uint64_t offset, const std::string& bytes) {
    return call_raw("cloud_upload_chunk", bytes,
                    {{"x-tovel-upload-url", url}, {"x-tovel-upload-offset", std::to_string(offset)}});
  }
  Json flow_args(const std::string& content) {
    return {{"orgId", kOrg}, {"bucket", "flow-files"}, {"pluginId", nullptr}, {"sha256", sha(content)},
            {"size", content.size()}};
  }
  std::string flow_key(const std::string& content) { return std::string(kOrg) + "/" + fake.user_id + "/" + sha(content); }

  // Sends the file from `from` in chunks of at most 6 MiB, continuing from
  // each answered offset; the last answer.
  Answer send_from(const std::string& url, const std::string& content, std::uint64_t from) {
    Answer last;
    std::uint64_t at = from;
    while (at < content.size()) {
      last = chunk(url, at, content.substr(at, 6291456));
      if (!last.ok) return last;
      at = last.value.get<std::uint64_t>();
    }
    return last;
  }

  FakeStorage storage{fake};
};

inline void expect_refusal(const Answer& a, const std::string& code, const std::string& message, bool retryable) {
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.value("code", ""), code) << a.value.dump();
  EXPECT_EQ(a.value.value("message", ""), message) << a.value.dump();
  EXPECT_EQ(a.value.value("retryable", !retryable), retryable) << a.value.dump();
}

}  // namespace tovel::testing_support
