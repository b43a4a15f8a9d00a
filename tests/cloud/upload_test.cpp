// Resumable and small uploads against the fake cloud's storage: the bytes
// are hashed as the storage acknowledges them, so a finished upload is
// judged without reading it back, and a wrong one is removed.
#include <gtest/gtest.h>

#include "cloud/storage.h"
#include "cloud/upload.h"
#include "storage_fixture.h"

namespace tovel {
namespace {

using testing_support::Answer;
using testing_support::expect_refusal;
using testing_support::FakeStorage;
using testing_support::StorageTest;

using Uploads = StorageTest;

// Chunks in these tests are at most 6291456 bytes, which is 6 * kMiB.
constexpr std::size_t kMiB = 1048576;
// The path of a read-back, to be followed by the key. The tests count GETs here: 0 means the
// running hash decided, 1 means the object had to be fetched and hashed.
const std::string kRead = "/storage/v1/object/authenticated/flow-files/";

TEST_F(Uploads, ThirteenMegabyteFlowFileGoesUpInChunksWithoutReadBack) {
  const std::string content = file_bytes(13 * kMiB);
  Answer created = call("cloud_upload_create", flow_args(content));
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(created.value["path"], flow_key(content));
  const std::string url = created.value["url"];
  // rfind with position 0 can match only at the start, so this is a prefix test. The part after
  // the slash is the upload's id.
  EXPECT_EQ(url.rfind(fake.url() + FakeStorage::kResumable + "/", 0), 0u) << url;

  auto create = fake.requests_to("POST", FakeStorage::kResumable);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].header("tus-resumable"), "1.0.0");
  // The whole file's size is announced here, before any bytes are sent, and later chunks carry
  // their offset.
  EXPECT_EQ(create[0].header("upload-length"), std::to_string(content.size()));
  // Asks the storage not to replace an object already stored under the key.
  EXPECT_EQ(create[0].header("x-upsert"), "false");
  // tus metadata is a comma-separated list of a name, a space and the base64 of the value. The
  // comparison is on the whole string, so it also fixes the order of the entries.
  EXPECT_EQ(create[0].header("upload-metadata"), "bucketName " + base64_of("flow-files") + ",objectName " +
                                                     base64_of(flow_key(content)) + ",contentType " +
                                                     base64_of("application/octet-stream"));
  EXPECT_EQ(create[0].header("apikey"), testing_support::FakeCloud::kKey);
  EXPECT_FALSE(create[0].bearer().empty());

  Answer first = chunk(url, 0, content.substr(0, 6291456));
  ASSERT_TRUE(first.ok) << first.value.dump();
  // The answer is the offset reached in the file, not the length of the chunk. The two agree here
  // because the chunk began at 0.
  EXPECT_EQ(first.value, 6291456);
  Answer last = send_from(url, content, 6291456);
  ASSERT_TRUE(last.ok) << last.value.dump();
  EXPECT_EQ(last.value, content.size());
  EXPECT_EQ(storage.object("flow-files", flow_key(content)), content);
  // The upload URL without its origin is the path the fake recorded. The chunks are 6, 6 and 1 MiB
  // long.
  auto patches = fake.requests_to("PATCH", url.substr(fake.url().size()));
  ASSERT_EQ(patches.size(), 3u);
  // The second PATCH starts where the first one was acknowledged.
  EXPECT_EQ(patches[1].header("upload-offset"), "6291456");
  EXPECT_EQ(patches[1].header("content-type"), "application/offset+octet-stream");
  EXPECT_EQ(fake.count("GET", kRead + flow_key(content)), 0u);
  // A matching verdict ends the upload, and its entry leaves the registry.
  EXPECT_TRUE(resumable_upload_registry(app()).entries.empty());
}

TEST_F(Uploads, PartialAcknowledgementResendsFromThereAndMatchesWithoutReadBack) {
  const std::string content = file_bytes(13 * kMiB, 3);
  const std::string url = call("cloud_upload_create", flow_args(content)).value["url"];
  // The storage will take 1048593 bytes of the first chunk. Hashing the whole chunk would put
  // bytes in the hash that are due to be sent again.
  storage.accept_only_next(kMiB + 17);
  Answer part = chunk(url, 0, content.substr(0, 6291456));
  ASSERT_TRUE(part.ok) << part.value.dump();
  EXPECT_EQ(part.value, kMiB + 17);
  // A chunk that repeats hashed bytes adds only its tail to the hash.
  Answer again = chunk(url, kMiB + 17, content.substr(kMiB + 17, 6291456));
  ASSERT_TRUE(again.ok) << again.value.dump();
  Answer done = send_from(url, content, again.value.get<std::uint64_t>());
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, content.size());
  EXPECT_EQ(storage.object("flow-files", flow_key(content)), content);
  // A hash that had skipped or doubled a byte would have ended in a mismatch or a read-back, so no
  // GET shows that it followed the acknowledged offsets.
  EXPECT_EQ(fake.count("GET", kRead + flow_key(content)), 0u);
}

TEST_F(Uploads, AWrongByteRemovesTheObject) {
  const std::string content = file_bytes(13 * kMiB, 5);
  // The upload is created with the hash of the right content, and the altered copy below is what
  // gets sent.
  const std::string url = call("cloud_upload_create", flow_args(content)).value["url"];
  std::string sent = content;
  // Byte 9437187 lies in the second chunk, yet the refusal comes with the third: no verdict is
  // given until the hash has reached the announced size.
  sent[9 * kMiB + 3] ^= 0x20;
  Answer done = send_from(url, sent, 0);
  expect_refusal(done, "invalidArgument", "the uploaded bytes do not match the file's hash - removed", false);
  auto removed = fake.requests_to("DELETE", "/storage/v1/object/flow-files");
  ASSERT_EQ(removed.size(), 1u);
  // The whole body is compared, so the removal names this key and nothing else.
  EXPECT_EQ(removed[0].json(), nlohmann::json({{"prefixes", {flow_key(content)}}}));
  EXPECT_FALSE(storage.object("flow-files", flow_key(content)));
  // The running hash decided: nothing was read back.
  EXPECT_EQ(fake.count("GET", kRead + flow_key(content)), 0u);
}

TEST_F(Uploads, AReadBackFindsBytesTheStorageChanged) {
  const std::string content = file_bytes(7 * kMiB, 6);
  const std::string url = call("cloud_upload_create", flow_args(content)).value["url"];
  // The bytes sent are right and the stored copy is not. The running hash covers what was sent and
  // would match, so this difference shows only when the object is read back.
  storage.corrupt_byte_at(100);
  ASSERT_TRUE(chunk(url, 0, content.substr(0, 6291456)).ok);
  // Dropping the entry loses the hash of the first 6 MiB. The offset query below registers the
  // upload with an empty hash, and the last chunk then starts beyond it, which forces the
  // read-back.
  resumable_upload_registry(app()).entries.clear();
  Json args = flow_args(content);
  args["url"] = url;
  ASSERT_TRUE(call("cloud_upload_offset", args).ok);
  expect_refusal(send_from(url, content, 6291456), "invalidArgument",
                 "the uploaded bytes do not match the file's hash - removed", false);
  // One GET found the difference, and the object was removed as after a mismatch in the running
  // hash.
  EXPECT_EQ(fake.count("GET", kRead + flow_key(content)), 1u);
  EXPECT_FALSE(storage.object("flow-files", flow_key(content)));
}

TEST_F(Uploads, AfterARestartTheUploadIsResumedAndReadBack) {
  const std::string content = file_bytes(7 * kMiB, 9);
  const std::string url = call("cloud_upload_create", flow_args(content)).value["url"];
  ASSERT_TRUE(chunk(url, 0, content.substr(0, 6291456)).ok);
  // A restart forgets the registry; the storage keeps the upload.
  resumable_upload_registry(app()).entries.clear();
  Answer unknown = chunk(url, 6291456, content.substr(6291456));
  // The entry holds the expected hash and size, so a chunk for an upload without one is refused
  // until an offset query has registered it.
  expect_refusal(unknown, "invalidArgument", "storage:409: the upload must be resumed first", false);
  Json args = flow_args(content);
  args["url"] = url;
  // The arguments repeat those of the create call plus the URL, so the entry can be rebuilt from
  // them. The offset itself comes from the storage's answer to a HEAD.
  Answer offset = call("cloud_upload_offset", args);
  ASSERT_TRUE(offset.ok) << offset.value.dump();
  EXPECT_EQ(offset.value, 6291456);
  EXPECT_EQ(fake.requests_to("HEAD", url.substr(fake.url().size()))[0].header("tus-resumable"), "1.0.0");
  Answer done = send_from(url, content, 6291456);
  ASSERT_TRUE(done.ok) << done.value.dump();
  // The hash began empty, so the finished object was read back once.
  EXPECT_EQ(fake.count("GET", kRead + flow_key(content)), 1u);
  // An offset query on the finished upload reads it back and answers.
  fake.clear_requests();
  // The storage reports an offset equal to the size, so this query has to reach a verdict itself.
  // Nothing was hashed for it, hence the single GET after the cleared log.
  Answer finished = call("cloud_upload_offset", args);
  ASSERT_TRUE(finished.ok) << finished.value.dump();
  EXPECT_EQ(finished.value, content.size());
  EXPECT_EQ(fake.count("GET", kRead + flow_key(content)), 1u);
}

TEST_F(Uploads, AFailedRemovalOrReadBackIsReported) {
  // A mismatch whose removal fails still reports the mismatch.
  const std::string content = file_bytes(100, 12);
  std::string url = call("cloud_upload_create", flow_args(content)).value["url"];
  // One scripted 500 for the removal that the mismatch below sets off.
  fake.script_once("DELETE", "/storage/v1/object/flow-files", testing_support::FakeCloud::json_reply(500, nullptr));
  // The 100 bytes have the announced length but other content, so this one chunk completes the
  // file and brings the verdict.
  expect_refusal(chunk(url, 0, std::string(100, 'x')), "invalidArgument",
                 "the uploaded bytes do not match the file's hash - removed", false);
  EXPECT_TRUE(storage.object("flow-files", flow_key(content)));  // still there: its removal failed

  // A read-back that breaks off mid-body fails and leaves the object.
  const std::string other = file_bytes(200000, 13);
  url = call("cloud_upload_create", flow_args(other)).value["url"];
  // A first piece is acknowledged and its hash then forgotten with the registry. The last chunk,
  // from 1000 on, therefore cannot be judged by the running hash.
  ASSERT_TRUE(chunk(url, 0, other.substr(0, 1000)).ok);
  resumable_upload_registry(app()).entries.clear();
  Json args = flow_args(other);
  args["url"] = url;
  ASSERT_TRUE(call("cloud_upload_offset", args).ok);
  // Switched on just before the completing chunk, because that call is the one that reads the
  // object back.
  storage.cut_reads(true);
  Answer cut = chunk(url, 1000, other.substr(1000));
  // A body that breaks off says nothing about the stored bytes, so the result is an I/O error and
  // not a mismatch.
  EXPECT_EQ(cut.value.value("code", ""), "io") << cut.value.dump();
  EXPECT_EQ(cut.value.value("message", "").rfind("verify body: ", 0), 0u) << cut.value.dump();
  EXPECT_TRUE(storage.object("flow-files", flow_key(other)));
  // The one DELETE is the failed removal from the first part of this test, so the broken read-back
  // added none.
  EXPECT_EQ(fake.count("DELETE", "/storage/v1/object/flow-files"), 1u);

  // A read-back the storage refuses fails with the storage's own message.
  storage.cut_reads(false);
  const std::string third = file_bytes(3000, 14);
  url = call("cloud_upload_create", flow_args(third)).value["url"];
  ASSERT_TRUE(chunk(url, 0, third.substr(0, 1000)).ok);
  resumable_upload_registry(app()).entries.clear();
  args = flow_args(third);
  args["url"] = url;
  ASSERT_TRUE(call("cloud_upload_offset", args).ok);
  // The reply is scripted for this one key. The status becomes both the code "permissionDenied"
  // and the 403 in the message, followed by the text of the reply's "message" field.
  fake.script_once("GET", kRead + flow_key(third),
                   testing_support::FakeCloud::json_reply(
                       403, {{"statusCode", "403"}, {"error", "Unauthorized"}, {"message", "access to the object denied"}}));
  expect_refusal(chunk(url, 1000, third.substr(1000)), "permissionDenied", "storage:403: access to the object denied",
                 false);
  EXPECT_TRUE(storage.object("flow-files", flow_key(third)));
}

TEST_F(Uploads, ADroppedReplyLeavesAGapThatEndsInAReadBack) {
  const std::string content = file_bytes(8 * kMiB, 11);
  const std::string url = call("cloud_upload_create", flow_args(content)).value["url"];
  // The storage keeps the chunk but its acknowledgement is lost, so the hash stays at 0 while the
  // storage stands at 6291456.
  storage.drop_next_patch_reply();
  Answer lost = chunk(url, 0, content.substr(0, 6291456));
  EXPECT_FALSE(lost.ok);
  // Compared up to the colon, as the text of the transport error follows.
  EXPECT_EQ(lost.value.value("message", "").rfind("cloud:network: couldn't reach Tovel Cloud (upload): ", 0), 0u)
      << lost.value.dump();
  Json args = flow_args(content);
  args["url"] = url;
  // Asking the storage shows that the chunk did arrive, so the caller goes on from 6291456 without
  // sending it again.
  Answer offset = call("cloud_upload_offset", args);
  ASSERT_EQ(offset.value, 6291456) << offset.value.dump();
  Answer done = send_from(url, content, 6291456);
  ASSERT_TRUE(done.ok) << done.value.dump();
  // The remaining 2 MiB begin past the hashed part. The hash cannot close that gap, so one
  // read-back decides.
  EXPECT_EQ(fake.count("GET", kRead + flow_key(content)), 1u);
  EXPECT_EQ(storage.object("flow-files", flow_key(content)), content);
}

TEST_F(Uploads, AReplyWithoutOffsetAdvancesByTheChunk) {
  const std::string content = file_bytes(700, 2);
  const std::string url = call("cloud_upload_create", flow_args(content)).value["url"];
  ASSERT_TRUE(chunk(url, 0, content.substr(0, 500)).ok);
  storage.omit_offset(true);
  // Without an offset in the reply the answer is the chunk's start plus its length, 500 + 100 =
  // 600. The last 100 of the 700 bytes are held back so that the upload stays open for the query
  // below.
  Answer next = chunk(url, 500, content.substr(500, 100));
  ASSERT_TRUE(next.ok) << next.value.dump();
  EXPECT_EQ(next.value, 600);
  Json args = flow_args(content);
  args["url"] = url;
  // An offset query has no chunk length to fall back on, so the same omission is an error here.
  // The message carries 200 because the request itself succeeded.
  expect_refusal(call("cloud_upload_offset", args), "invalidArgument",
                 "storage:200: the resumable upload lost its place", false);
}

TEST_F(Uploads, CreateForStoredContentAnswersNoUrl) {
  const std::string content = file_bytes(100);
  // The key contains the content's hash, so an object already stored under it is taken for the
  // same content.
  storage.put_object("flow-files", flow_key(content), content);
  Answer a = call("cloud_upload_create", flow_args(content));
  ASSERT_TRUE(a.ok) << a.value.dump();
  // A null URL tells the caller there is nothing to send, while the path is still answered so the
  // file can be referred to.
  EXPECT_EQ(a.value.dump(), "{\"path\":\"" + flow_key(content) + "\",\"url\":null}");
  // No chunks will follow, so nothing is registered.
  EXPECT_TRUE(resumable_upload_registry(app()).entries.empty());
}

TEST_F(Uploads, OnlyUploadAddressesOfThisProjectAreTaken) {
  const std::string content = file_bytes(100);
  // A relative location is put behind the base URL.
  storage.answer_location(std::string(FakeStorage::kResumable) + "/rel-1");
  Answer relative = call("cloud_upload_create", flow_args(content));
  EXPECT_EQ(relative.value["url"], fake.url() + FakeStorage::kResumable + "/rel-1");
  // In turn: another host, another route on the right host, the resumable route without an id, a
  // host that merely begins with the base URL's text, and no location at all. The fourth shows
  // that matching the base URL alone is not enough; the path after it must match too.
  for (const std::string& elsewhere :
       {std::string("http://127.0.0.2:") + std::to_string(fake.port()) + FakeStorage::kResumable + "/x",
        fake.url() + "/storage/v1/object/flow-files/x", fake.url() + FakeStorage::kResumable + "/",
        fake.url() + ".evil.test" + FakeStorage::kResumable + "/x", std::string("")}) {
    storage.answer_location(elsewhere);
    expect_refusal(call("cloud_upload_create", flow_args(content)), "invalidArgument",
                   "storage:201: no upload location returned", false);
  }
  // The one entry belongs to the relative location accepted above, and the refused ones left none.
  EXPECT_EQ(resumable_upload_registry(app()).entries.size(), 1u);

  fake.clear_requests();
  Json args = flow_args(content);
  // Here the address comes from the caller. After the fixed prefix there must be one id: not
  // empty, without a slash or query, and not as long as 1025 characters.
  for (const std::string& url :
       {std::string("https://other.test") + FakeStorage::kResumable + "/abc", fake.url() + FakeStorage::kResumable + "/",
        fake.url() + FakeStorage::kResumable + "/a/b", fake.url() + FakeStorage::kResumable + "/a?b",
        fake.url() + FakeStorage::kResumable + "/" + std::string(1025, 'a')}) {
    args["url"] = url;
    expect_refusal(call("cloud_upload_offset", args), "invalidArgument", "cloud: not an upload of this project", false);
  }
  // The address is checked before the HEAD is sent.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Uploads, SmallUploadTakesUpToSixMebibytes) {
  // Exactly the limit, which is still accepted. One byte more is refused below.
  const std::string content = file_bytes(6291456);
  std::map<std::string, std::string> h = {{"x-tovel-org", kOrg}, {"x-tovel-bucket", "flow-files"}};
  Answer a = call_raw("cloud_upload_small", content, h);
  ASSERT_TRUE(a.ok) << a.value.dump();
  // Hash, size and path are worked out from the raw body and the headers, as the caller sends none
  // of them. The text comparison also fixes their order.
  EXPECT_EQ(a.value.dump(), "{\"sha256\":\"" + sha(content) + "\",\"size\":6291456,\"path\":\"" + flow_key(content) + "\"}");
  EXPECT_EQ(storage.object("flow-files", flow_key(content)), content);
  // Files are sent under a neutral content type, whatever they hold.
  EXPECT_EQ(fake.requests_to("POST", "/storage/v1/object/flow-files/" + flow_key(content))[0].header("content-type"),
            "application/octet-stream");
  // The same content again: the storage's "already exists" is success.
  EXPECT_TRUE(call_raw("cloud_upload_small", content, h).ok);
  expect_refusal(call_raw("cloud_upload_small", content + "x", h), "invalidArgument",
                 "a file over 6 MiB goes up as a resumable upload", false);
  expect_refusal(call_raw("cloud_upload_small", "", h), "invalidArgument", "empty upload body", false);
  // The spaces around the id are trimmed, as the path below shows: "vault" stands between the
  // company id and the user id.
  h["x-tovel-plugin"] = "  vault ";
  h["x-tovel-bucket"] = "plugin-files";
  Answer chip = call_raw("cloud_upload_small", "abc", h);
  EXPECT_EQ(chip.value["path"], std::string(kOrg) + "/vault/" + fake.user_id + "/" + sha("abc")) << chip.value.dump();
  // The headers are checked in order, company id before bucket. The next call lacks a bucket too
  // and is still refused for its company id.
  expect_refusal(call_raw("cloud_upload_small", "abc", {{"x-tovel-bucket", "flow-files"}}), "invalidArgument",
                 "missing company id", false);
  // A header value with bytes outside ASCII counts as absent, so the answer is "missing" and not
  // "bad company id".
  expect_refusal(call_raw("cloud_upload_small", "abc", {{"x-tovel-org", std::string(kOrg) + "\xc3\xa9"}}),
                 "invalidArgument", "missing company id", false);
  expect_refusal(call_raw("cloud_upload_small", "abc", {{"x-tovel-org", kOrg}}), "invalidArgument", "missing bucket",
                 false);
  // The headers are valid and no raw payload is set, so the kind of body is the reason for the
  // refusal.
  Invocation json_body;
  json_body.command = "cloud_upload_small";
  json_body.headers = {{"x-tovel-org", kOrg}, {"x-tovel-bucket", "flow-files"}};
  expect_refusal(*t->call(table, std::move(json_body)), "invalidArgument", "file bytes must be sent as a raw body",
                 false);
}

TEST_F(Uploads, ChunkArgumentsAreCheckedBeforeAnyRequest) {
  // A well-formed address that was not created. The checks below fail before it matters whether
  // such an upload exists.
  const std::string url = fake.url() + FakeStorage::kResumable + "/none";
  // Trailing text, a negative number, a sign without digits, nothing, and 2^64, which is one more
  // than 64 bits can hold. The last must be refused and not wrap around to 0.
  for (const char* bad : {"42x", "-1", "+", "", "18446744073709551616"}) {
    expect_refusal(call_raw("cloud_upload_chunk", "a", {{"x-tovel-upload-url", url}, {"x-tovel-upload-offset", bad}}),
                   "invalidArgument", "missing upload offset", false);
  }
  expect_refusal(call_raw("cloud_upload_chunk", "a", {{"x-tovel-upload-offset", "0"}}), "invalidArgument",
                 "missing upload url", false);
  expect_refusal(call_raw("cloud_upload_chunk", "", {{"x-tovel-upload-url", url}, {"x-tovel-upload-offset", "0"}}),
                 "invalidArgument", "a chunk is 1 byte to 6 MiB", false);
  // One byte over the limit; the empty body above is the other end of the range.
  expect_refusal(call_raw("cloud_upload_chunk", std::string(6291457, 'a'),
                          {{"x-tovel-upload-url", url}, {"x-tovel-upload-offset", "0"}}),
                 "invalidArgument", "a chunk is 1 byte to 6 MiB", false);
  // There are no headers either, and the answer is about the body, so the kind of body is checked
  // before the address and offset.
  Invocation json_body;
  json_body.command = "cloud_upload_chunk";
  expect_refusal(*t->call(table, std::move(json_body)), "invalidArgument", "chunk bytes must be sent as a raw body",
                 false);
  // "+42" is 42; a registered upload refuses a chunk past its end.
  const std::string content = file_bytes(50);
  const std::string real = call("cloud_upload_create", flow_args(content)).value["url"];
  // The size is known from the registry: 42 + 9 = 51 is more than 50. Had the plus sign been
  // refused, the message would be the one about a missing offset.
  expect_refusal(call_raw("cloud_upload_chunk", std::string(9, 'a'),
                          {{"x-tovel-upload-url", real}, {"x-tovel-upload-offset", "+42"}}),
                 "invalidArgument", "chunk runs past the end of the file", false);
  // The refused chunk did not reach the storage.
  EXPECT_EQ(fake.count("PATCH", real.substr(fake.url().size())), 0u);
}

TEST_F(Uploads, TargetChecks) {
  // Each row breaks one rule and keeps the other fields valid, so the message shows which check
  // refused it.
  struct Case {
    const char* bucket;
    // A JSON value, so that a row can give null as well as a string.
    Json plugin;
    std::uint64_t size;
    const char* org;
    const char* sha;
    const char* message;
  };
  // The rows keep pointers into this string, so it has to outlive them.
  const std::string h = sha("x");
  // A chip id of blanks counts as missing, and bucket names are compared with their case. The caps
  // differ by bucket, 3221225472 bytes for flow files and 2147483648 for plugin files, and each is
  // tried with one byte more.
  const Case cases[] = {
      {"plugin-files", "   ", 1, kOrg, h.c_str(), "missing chip id"},
      {"flow-files", "vault", 1, kOrg, h.c_str(), "flow files take no chip id"},
      {"org-assets", nullptr, 1, kOrg, h.c_str(), "cloud: not an upload bucket"},
      {"Plugin-files", "vault", 1, kOrg, h.c_str(), "cloud: not an upload bucket"},
      {"flow-files", nullptr, 0, kOrg, h.c_str(), "empty upload body"},
      {"flow-files", nullptr, 3221225473ULL, kOrg, h.c_str(), "file too large: 3221225473 bytes (cap 3221225472)"},
      {"plugin-files", "vault", 2147483649ULL, kOrg, h.c_str(), "file too large: 2147483649 bytes (cap 2147483648)"},
      {"flow-files", nullptr, 1, "0b1c2d3e4f5046178a9b0c1d2e3f4a5b", h.c_str(), "bad company id"},
      {"plugin-files", "a b", 1, kOrg, h.c_str(), "bad chip id"},
      {"flow-files", nullptr, 1, kOrg, "abc", "bad file hash"},
  };
  for (const auto& c : cases) {
    Json args = {{"orgId", c.org}, {"bucket", c.bucket}, {"pluginId", c.plugin}, {"sha256", c.sha}, {"size", c.size}};
    expect_refusal(call("cloud_upload_create", args), "invalidArgument", c.message, false);
  }
  // None of the refused targets caused a request.
  EXPECT_TRUE(fake.requests().empty());
  // A flow file of exactly the cap passes the checks.
  Json cap = {{"orgId", " 0B1C2D3E-4F50-4617-8A9B-0C1D2E3F4A5B "}, {"bucket", "flow-files"}, {"sha256", h},
              {"size", 3221225472ULL}};
  Answer ok = call("cloud_upload_create", cap);
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  // The company id was sent in upper case with spaces around it and arrives in the path trimmed
  // and in lower case. This keeps one company from having several spellings in its keys.
  EXPECT_EQ(ok.value["path"], std::string(kOrg) + "/" + fake.user_id + "/" + h);

  call("cloud_sign_out");
  // The arguments are the ones just accepted, so only the missing session is at fault. This
  // refusal is marked retryable, as the same call can succeed after a sign-in.
  expect_refusal(call("cloud_upload_create", cap), "invalidState", "cloud:not_signed_in: sign in to Tovel Cloud", true);
}

TEST_F(Uploads, RegistryKeepsEqualEntriesAndForgetsOldOnes) {
  auto& reg = resumable_upload_registry(app());
  auto clock = std::chrono::steady_clock::now();
  // The registry reads its time through this function. It captures the variable by reference, so
  // moving the variable moves the registry's clock without waiting.
  reg.now = [&] { return clock; };
  register_resumable_upload(app(), "u1", "flow-files", "k", "AB", 10);
  {
    // Entries are touched under the registry's mutex. The block releases it before the next
    // registration.
    std::lock_guard l(reg.mu);
    auto& e = reg.entries.at("u1");
    EXPECT_EQ(e.sha256, "ab");
    const std::string bytes = "0123456789";
    std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(bytes.data()), 4);
    // The arguments are the chunk's offset, its bytes and the offset acknowledged. Four bytes from
    // 0, acknowledged up to 4, bring hashed_to to 4.
    advance_upload_hash(e, 0, b, 4);
  }
  // "AB" was stored in lower case, so this registration equals the first one and the four hashed
  // bytes are kept. Starting over here would cost a read-back at the end.
  register_resumable_upload(app(), "u1", "flow-files", "k", "ab", 10);
  EXPECT_EQ(reg.entries.at("u1").hashed_to, 4u);
  // Another size makes it a different upload, so the hash starts again at 0.
  register_resumable_upload(app(), "u1", "flow-files", "k", "ab", 11);
  EXPECT_EQ(reg.entries.at("u1").hashed_to, 0u);
  clock += std::chrono::hours(23);
  // Old entries are dropped when another upload is registered. At 23 hours u1 has passed its
  // lifetime, while u2 is new.
  register_resumable_upload(app(), "u2", "flow-files", "k2", "ab", 1);
  EXPECT_FALSE(reg.entries.contains("u1"));
  EXPECT_TRUE(reg.entries.contains("u2"));
}

TEST(UploadHash, AcknowledgedBytesOnceAndGapsUndecide) {
  const std::string bytes(300, 'z');
  // A view of n bytes from the given offset, which lets a chunk start anywhere in the file.
  auto span = [&](std::size_t from, std::size_t n) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + from, n);
  };
  ResumableUpload e;
  e.size = 200;
  e.sha256 = sha256_hex(bytes.substr(0, 200));
  advance_upload_hash(e, 0, span(0, 100), 100);
  advance_upload_hash(e, 100, span(100, 100), 200);
  // The same chunk once more, as after a repeated send. Its bytes end at hashed_to, so nothing is
  // added; hashing them twice would spoil the match below.
  advance_upload_hash(e, 100, span(100, 100), 200);
  EXPECT_EQ(e.hashed_to, 200u);
  EXPECT_EQ(upload_hash_verdict(e), UploadVerdict::Match);
  // The verdict compares with the expected hash as it stands at the call, so changing that hash
  // alone turns the match into a mismatch.
  e.sha256 = std::string(64, '0');
  EXPECT_EQ(upload_hash_verdict(e), UploadVerdict::Mismatch);

  ResumableUpload gap;
  gap.size = 250;
  advance_upload_hash(gap, 0, span(0, 100), 100);
  // This chunk starts at 150 while the hash ends at 100, so bytes 100 to 149 are missing from it.
  // The upload counts as out of step from here on.
  advance_upload_hash(gap, 150, span(150, 100), 250);
  EXPECT_FALSE(gap.in_step);
  // The acknowledged offset has reached the size, but a hash with a hole proves nothing either
  // way. This is the case that leads to a read-back in the tests above.
  EXPECT_EQ(upload_hash_verdict(gap), UploadVerdict::Undecided);
}

TEST_F(Uploads, RunnerRenewsOnceAfterA401AndKeepsTheTokenAtHome) {
  const std::string content = file_bytes(10);
  auto s = current_cloud_session(app());
  // The app still holds this token and believes it valid, so it learns of the revocation only from
  // the storage's answer.
  fake.revoke_access(s->access);
  Answer a = call_raw("cloud_upload_small", content, {{"x-tovel-org", kOrg}, {"x-tovel-bucket", "flow-files"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  auto puts = fake.requests_to("POST", "/storage/v1/object/flow-files/" + flow_key(content));
  // The refused request and its repeat go to the same path with different tokens, and a single
  // call for a new token lies between them.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_NE(puts[0].bearer(), puts[1].bearer());
  EXPECT_EQ(fake.count("POST", "/auth/v1/token"), 1u);

  fake.clear_requests();
  // The runner lets the caller build the request but checks the finished address before sending.
  // The address here has a storage path on another host, and is refused so that the session's
  // token does not go there.
  auto r = send_storage_request(app(), "upload", [](const CloudConfig&) {
    HttpRequest req;
    req.url = "http://127.0.0.2:1/storage/v1/object/x";
    return req;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cloud: not a storage address of this project");
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace tovel
