// Cloud files streamed to the webview: registering streams and answering the
// scheme's requests from storage, as plain calls of the serving function.
#include <regex>

#include "cloud/file_stream.h"
#include "download_fixture.h"

namespace tovel {
namespace {

using testing_support::Answer;
using testing_support::DownloadTest;
using testing_support::FakeCloud;
using testing_support::pattern_bytes;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;

// Each test registers a stream through the real command and then calls the serving function
// directly, so no webview is involved. Both steps share the state behind app(), and time comes
// from the fixture's clock, so a test ages a stream by moving that clock.
class FileStreamTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // The lambda reads the clock on each call, so moving clock.elapsed later in a test also ages
    // streams that are already registered.
    file_stream_state(app()).now = [this] { return clock.now(); };
  }
  // A failed registration is recorded without stopping the test; if the answer is no string, the
  // empty string comes back and the requests made with it fail in turn.
  std::string url_for(const Stored& s, const std::string& mime = "video/mp4") {
    Answer a = call("cloud_file_stream_url", {{"orgId", kOrg}, {"bucket", "flow-files"}, {"path", s.path},
                                              {"sha256", s.hash}, {"size", s.bytes.size()}, {"mime", mime}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : "";
  }
  StreamResponse get(const std::string& url, std::optional<std::string> range = std::nullopt,
                     const std::string& method = "GET") {
    return serve_file_stream(app(), StreamRequest{method, url, std::move(range)});
  }
  // Counts the reads that reached storage for this object, which lets a test prove that an answer
  // was made without fetching or after exactly one fetch.
  std::size_t reads(const Stored& s) {
    return fake.count("GET", "/storage/v1/object/authenticated/flow-files/" + s.path);
  }
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Headers are compared as an ordered list, so the order here is part of the expectation.
  // Content-type comes first and content-range, when present, last; other tests rely on that
  // through headers[0] and headers.back().
  static Headers ok_headers(const std::string& mime, std::uint64_t length, std::optional<std::string> range) {
    Headers h = {{"content-type", mime},
                 {"content-length", std::to_string(length)},
                 {"accept-ranges", "bytes"},
                 {"cache-control", "no-store"}};
    if (range) h.emplace_back("content-range", *range);
    return h;
  }
};

TEST_F(FileStreamTest, RegistersShortLivedRandomUrlsForCheckedFilesOnly) {
  auto file = store_flow_file(pattern_bytes(50));
  std::string a = url_for(file), b = url_for(file);
  // The id must be a lower-case version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b. regex_match tests the whole URL, so nothing may follow the id.
  static const std::regex form("tovel-file://localhost/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  // Registering the same file twice gives two ids, and the second does not replace the first: both
  // answer below.
  EXPECT_NE(a, b);
  EXPECT_EQ(get(a).status, 200);
  EXPECT_EQ(get(b).status, 200);
  // Registration itself never touches the network.
  fake.clear_requests();
  url_for(file);
  EXPECT_TRUE(fake.requests().empty());

  // Only the bucket is wrong here. The empty mime is not the cause, since the accepted call below
  // passes one too.
  auto refused = call("cloud_file_stream_url", {{"orgId", kOrg}, {"bucket", "org-assets"}, {"path", file.path},
                                                {"sha256", file.hash}, {"size", 50}, {"mime", ""}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(message(refused), "cloud: not a file bucket");
  std::string upper = file.hash;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(call("cloud_file_stream_url", {{"orgId", kOrg}, {"bucket", "flow-files"}, {"path", file.path},
                                             {"sha256", upper}, {"size", 50}, {"mime", ""}})
                  .ok);
}

TEST(FileStreamMime, TypesAreCleanedOrFallBack) {
  struct Case {
    std::string in, out;
  };
  // A type is trimmed and lower-cased, and needs one slash with text on both sides. Anything else
  // falls back as a whole: a charset parameter is not cut off to save "text/plain", and the
  // 103-character name is not shortened.
  for (const Case& c : {Case{"  Video/MP4 ", "video/mp4"}, Case{"image/svg+xml", "image/svg+xml"},
                        Case{"text", "application/octet-stream"}, Case{"a/b/c", "application/octet-stream"},
                        Case{"video/", "application/octet-stream"}, Case{"", "application/octet-stream"},
                        Case{"text/plain; charset=utf-8", "application/octet-stream"},
                        Case{std::string(101, 'a') + "/b", "application/octet-stream"}}) {
    EXPECT_EQ(stream_mime_type(c.in), c.out) << c.in;
  }
}

TEST_F(FileStreamTest, AnswersSingleRangesAsTheWebviewAsksThem) {
  auto small = store_flow_file(pattern_bytes(50));
  auto hundred = store_flow_file(pattern_bytes(100, 2));
  const std::string u50 = url_for(small), u100 = url_for(hundred, "Audio/Ogg");
  struct Case {
    std::string url;
    std::optional<std::string> range;
    int status;
    std::uint64_t first, last;  // of the 100- or 50-byte file
  };
  // Both ends are inclusive, so "bytes=5-1000" on 50 bytes is clipped to 5-49, which is 45 bytes.
  // A range that cannot be parsed is dropped and the whole file comes with 200. That covers
  // 99999999999999999999, which is too large for 64 bits. A suffix longer than the file still
  // counts as a range, so it gives 206 and not 200.
  for (const Case& c : {
           Case{u50, "bytes=-100", 206, 0, 49},             // suffix longer than the file
           Case{u50, "bytes=10-", 206, 10, 49},
           Case{u50, " bytes=+3-+7 ", 206, 3, 7},
           Case{u50, "bytes=5-1000", 206, 5, 49},
           Case{u50, "bytes=-10", 206, 40, 49},
           Case{u50, "bytes=0-4, 10-20", 206, 0, 4},        // the first range only
           Case{u50, "bytes=9-3", 200, 0, 49},              // ignored: last before first
           Case{u50, "items=0-4", 200, 0, 49},              // ignored: another unit
           Case{u50, "bytes=a-4", 200, 0, 49},              // ignored: no number
           Case{u50, "bytes=4", 200, 0, 49},                // ignored: no "-"
           Case{u50, "bytes=99999999999999999999-", 200, 0, 49},
           Case{u50, "bytes=0-4\x01", 200, 0, 49},          // ignored: not visible text
       }) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    StreamResponse r = get(c.url, c.range);
    ASSERT_EQ(r.status, c.status);
    const std::uint64_t size = 50;
    std::optional<std::string> cr;
    if (c.status == 206) {
      cr = "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size);
    }
    EXPECT_EQ(r.headers, ok_headers("video/mp4", c.last - c.first + 1, cr));
    EXPECT_EQ(r.body, small.bytes.substr(c.first, c.last - c.first + 1));
  }
  // These ranges parse but select no byte: a start equal to the size is already past the last
  // byte, and "-0" asks for the last zero bytes. They get 416 with the size as the only header,
  // unlike the malformed ranges above, which are ignored.
  for (const auto& [url, range, size] : {std::tuple{u100, "bytes=100-", 100}, std::tuple{u50, "bytes=-0", 50},
                                         std::tuple{u50, "bytes=50-60", 50}}) {
    SCOPED_TRACE(range);
    StreamResponse r = get(url, std::string(range));
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.headers, (Headers{{"content-range", "bytes */" + std::to_string(size)}}));
    EXPECT_TRUE(r.body.empty());
  }
  // The exact range asked of storage.
  fake.clear_requests();
  get(u100, "bytes=20-29");
  auto asked = fake.requests_to("GET", "/storage/v1/object/authenticated/flow-files/" + hundred.path);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("range"), "bytes=20-29");
  EXPECT_EQ(get(u100, "bytes=0-0").headers[0].second, "audio/ogg");
}

TEST_F(FileStreamTest, LargeObjectsComeAtMostEightMebibytesPerAnswer) {
  auto big = store_flow_file(pattern_bytes(20 * MiB));
  auto one = store_flow_file(pattern_bytes(MiB, 5));
  // No range was asked, yet the answer is partial because 20 MiB exceeds the 8 MiB cap. The
  // content-range tells the reader that bytes 0-8388607 of 20971520 came and that more must be
  // requested.
  StreamResponse whole = get(url_for(big));
  EXPECT_EQ(whole.status, 206);
  EXPECT_EQ(whole.headers, ok_headers("video/mp4", 8388608, "bytes 0-8388607/20971520"));
  EXPECT_EQ(whole.body, big.bytes.substr(0, 8388608));
  // The cap counts from the requested start: 10000000 + 8388608 - 1 = 18388607.
  StreamResponse tail = get(url_for(big), "bytes=10000000-");
  EXPECT_EQ(tail.headers.back().second, "bytes 10000000-18388607/20971520");
  EXPECT_EQ(tail.body.size(), 8388608u);
  StreamResponse small = get(url_for(one));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.headers, ok_headers("video/mp4", MiB, std::nullopt));
  EXPECT_EQ(small.body, one.bytes);
}

TEST_F(FileStreamTest, HeadEmptyAndRefusedRequests) {
  auto file = store_flow_file(pattern_bytes(50));
  auto empty = store_flow_file("");
  const std::string url = url_for(file);
  fake.clear_requests();
  // HEAD gets the status and headers a GET would, worked out from the registered size and the
  // range, so storage is not read.
  StreamResponse head = get(url, "bytes=10-19", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers, ok_headers("video/mp4", 10, "bytes 10-19/50"));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(reads(file), 0u);

  const std::string none = url_for(empty, "text/plain");
  for (const char* method : {"GET", "HEAD"}) {
    // A range on an empty file is ignored rather than answered with 416, and since there is
    // nothing to fetch, GET does not read storage either.
    StreamResponse r = get(none, "bytes=5-9", method);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, ok_headers("text/plain", 0, std::nullopt));
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(reads(empty), 0u);

  const Headers bare = {{"cache-control", "no-store"}};
  StreamResponse post = get(url, std::nullopt, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers, bare);
  StreamResponse unknown = get("tovel-file://localhost/0b7c2f0e-1d4a-4e5b-8c6d-7e8f9a0b1c2d");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.headers, bare);
  // A query is no part of the id.
  EXPECT_EQ(get(url + "?t=1").status, 200);

  // Storage that refuses the read: 502, never the refusal's text.
  storage.put_object("flow-files", file.path, pattern_bytes(60));
  // The URL was registered for 50 bytes, but the object now holds 60.
  StreamResponse refused = get(url, "bytes=0-9");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.headers, bare);
  EXPECT_TRUE(refused.body.empty());
  // So is one that answers the range with the whole object, after one read.
  storage.put_object("flow-files", file.path, file.bytes);
  storage.ignore_ranges(true);
  fake.clear_requests();
  // The matching object was put back first, so the ignored range is the only cause of this 502.
  // The single read shows that the request is not repeated.
  EXPECT_EQ(get(url, "bytes=0-9").status, 502);
  EXPECT_EQ(reads(file), 1u);
}

TEST_F(FileStreamTest, StreamsEndAfterSixHundredSecondsAndAtSignOut) {
  auto file = store_flow_file(pattern_bytes(50));
  const std::string early = url_for(file);
  clock.elapsed = std::chrono::seconds(599);
  EXPECT_EQ(get(early).status, 200);
  // Registered at 599 seconds, so at 601 this stream is 2 seconds old while the early one is 601.
  // The successful read of the early stream at 599 did not extend its life.
  const std::string later = url_for(file);
  clock.elapsed = std::chrono::seconds(601);
  EXPECT_EQ(get(early).status, 404);
  EXPECT_EQ(get(later).status, 200);

  Answer out = call("cloud_sign_out");
  ASSERT_TRUE(out.ok);
  // This stream is far from expiry, so the 404 comes from the sign-out, which empties the table
  // instead of waiting for entries to age.
  EXPECT_EQ(get(later).status, 404);
  EXPECT_TRUE(file_stream_state(app()).entries.empty());
}

}  // namespace
}  // namespace tovel
