// Bundles packed by us and read back by GNU tar; member names made safe;
// one member copied out all or nothing.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <utime.h>

#include "ingest/bundle.h"
#include "ingest/server_files.h"
#include "ingest_env.h"

using namespace tovel;
using namespace tovel::ingest;
using namespace tovel::ingest::testing;

TEST(MemberNames, SanitizeKeepsOneCleanName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\dir\\shot 01.exr", "shot 01.exr"},
      {"what?:now.png", "what--now.png"},
      {" ..hidden.. ", "hidden"},
      {"dir/", "member"},
      {"...", "member"},
      {"", "member"},
      {"???", "---"},
      {"a\"b|c<d>e*f", "a-b-c-d-e-f"},
      {std::string("tab\there\x7f"), "tab-here-"},
      {"CON.txt", "_CON.txt"},
      {"  nul  ", "_nul"},
      {"x/LPT9.tar.gz", "_LPT9.tar.gz"},
      {"console.txt", "console.txt"},
      {"\xc3\xa9t\xc3\xa9.png", "\xc3\xa9t\xc3\xa9.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_member_name(c.in, "member"), c.want) << c.in;
  EXPECT_EQ(sanitize_member_name("/", "download.tar.gz"), "download.tar.gz");
  // 300 characters keep their first 200, then lose the dots at their end.
  std::string long_name = std::string(199, 'a') + std::string(101, '.');
  // The cut at 200 keeps the 199 letters and one dot, and that dot is then trimmed, which leaves
  // 199.
  EXPECT_EQ(sanitize_member_name(long_name, "member"), std::string(199, 'a'));
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(sanitize_member_name(accents, "member").size(), 400u);  // 200 characters of 2 bytes
}

TEST(MemberNames, ReservedDeviceNamesAreEscaped) {
  // The part before the first dot decides, without regard to case or to spaces around it. The name
  // itself is not trimmed here: " prn .x" becomes "_ prn .x".
  for (const char* n : {"CON.txt", "nul", "LPT9.tar.gz", "com1", "Aux.png", " prn .x"}) {
    EXPECT_EQ(escape_reserved_name(n), "_" + std::string(n)) << n;
  }
  // Only one digit from 1 to 9 after "com" or "lpt" makes a device name, so "com10", "lpt0" and a
  // bare "com" stay as they are.
  for (const char* n : {"console.txt", "com10", "aux_file", "lpt0", "com", ""}) {
    EXPECT_EQ(escape_reserved_name(n), n) << n;
  }
}

// Each test gets a new IngestEnv, which points TMPDIR at a folder of its own. That is why the
// tests can demand that the folder be empty and see only their own leftovers.
class Bundles : public ::testing::Test {
 protected:
  IngestEnv env;
};

TEST_F(Bundles, GnuTarReadsTheAssetWithItsMetadataAndTheExtras) {
  fs::path asset = env.root() / "in" / "shot 01.exr";
  std::string bytes(100000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the block sizes of tar, so a lost
  // or shifted block would show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  write_file(asset, bytes);
  ::chmod(asset.c_str(), 0640);
  // Set after the content is written, because writing would move the modification time again.
  struct utimbuf t{1700000000, 1700000000};
  ::utime(asset.c_str(), &t);
  // Through a link: the file's own content and metadata are packed.
  fs::create_symlink(asset, env.root() / "in" / "link.exr");

  // The member is named after the path that was passed, "link.exr", although content, mode and
  // time come from the file behind the link.
  auto b = pack_bundle(env.root() / "in" / "link.exr", {{"meta/info.json", "{\"a\":1}"}, {"notes.txt", ""}});
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->parent_path(), env.tmp());
  EXPECT_TRUE(b->filename().string().starts_with("tovel-sf-bundle-" + std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(b->filename().string().ends_with(".tar.gz"));
  EXPECT_EQ(mode_of(*b), 0600u);

  std::string listing = run("tar --numeric-owner --full-time -tvzf '" + b->string() + "'");
  std::istringstream lines(listing);
  std::vector<std::string> rows;
  for (std::string l; std::getline(lines, l);) rows.push_back(l);
  // The rows are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(rows.size(), 3u) << listing;
  EXPECT_TRUE(rows[0].starts_with("-rw-r----- " + std::to_string(::getuid()) + "/" + std::to_string(::getgid())))
      << rows[0];
  EXPECT_NE(rows[0].find(" 100000 "), std::string::npos) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(" link.exr")) << rows[0];
  EXPECT_NE(rows[0].find(run("date -u -d @1700000000 +%Y-%m-%d").substr(0, 10)), std::string::npos) << rows[0];
  // The extras come from memory and have no file to copy metadata from, so they get owner 0/0 and
  // mode 0644.
  EXPECT_TRUE(rows[1].starts_with("-rw-r--r-- 0/0")) << rows[1];
  EXPECT_TRUE(rows[1].ends_with(" meta/info.json")) << rows[1];
  EXPECT_TRUE(rows[2].ends_with(" notes.txt")) << rows[2];

  fs::path out = env.root() / "out";
  fs::create_directories(out);
  ASSERT_EQ(std::system(("tar -xzf '" + b->string() + "' -C '" + out.string() + "'").c_str()), 0);
  EXPECT_EQ(read_file(out / "link.exr"), bytes);
  EXPECT_EQ(read_file(out / "meta" / "info.json"), "{\"a\":1}");
  // GNU format, gzip at the fastest level (XFL 4).
  std::string raw = read_file(*b);
  ASSERT_GT(raw.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw[8]), 4);
  // The magic of a tar header starts at byte 257, so the last 8 of the first 265 bytes are the
  // magic and version. GNU tar writes two spaces and a NUL there, where POSIX has a NUL and "00".
  // The length is given because the text ends in a NUL.
  EXPECT_EQ(run("gzip -dc '" + b->string() + "' | head -c 265 | tail -c 8"), std::string("ustar  \0", 8));
  fs::remove(*b);
}

TEST_F(Bundles, FailuresLeaveNothingBehind) {
  auto gone = pack_bundle(env.root() / "vanished.png");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ApiErrorCode::Io);
  EXPECT_EQ(gone.error().retryable, false);
  EXPECT_NE(gone.error().message.find("No such file"), std::string::npos) << gone.error().message;
  // These paths give no usable member name, which is the caller's mistake: the code is
  // InvalidArgument, not the Io of a missing file.
  for (const char* bad : {"/", "/x/..", ""}) {
    auto r = pack_bundle(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), (ApiError{ApiErrorCode::InvalidArgument, "asset has no file name", false})) << bad;
  }
  // A FIFO is no file to pack, and opening it must not wait for a writer.
  fs::path fifo = env.root() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // On Linux, opening a FIFO for reading and writing does not wait for a peer. The descriptor then
  // counts as the writer, so it must stay open until pack_bundle has returned.
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // keeps the open from blocking
  EXPECT_FALSE(pack_bundle(fifo));
  ::close(fd);
  EXPECT_TRUE(env.temp_names().empty());
}

TEST_F(Bundles, TemporaryFilesAreExclusiveAndPrivate) {
  // The same arguments twice must give two files. Each result also carries an open descriptor,
  // which the caller has to close.
  auto a = create_server_temp_file("download", ".tar.gz");
  auto b = create_server_temp_file("download", ".tar.gz");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(mode_of(a->path), 0600u);
  ::close(a->fd);
  ::close(b->fd);
  auto d = create_server_temp_dir("member");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->filename().string().starts_with("tovel-sf-member-"));
  EXPECT_EQ(mode_of(*d), 0700u);
}

TEST_F(Bundles, MemberCopyIsAllOrNothing) {
  fs::path target = env.root() / "a.png";
  write_file(target, "old");
  // Gives a reader that hands out the data in pieces of at most cap bytes and answers 0 at the
  // end. The offset sits behind a shared pointer so that the lambda can advance it without being
  // mutable, and copies of the reader go on from the same place.
  auto reader_of = [](std::string data) {
    auto off = std::make_shared<std::size_t>(0);
    return MemberReader([data, off](char* buf, std::size_t cap) -> std::expected<std::size_t, std::string> {
      std::size_t n = std::min(cap, data.size() - *off);
      std::memcpy(buf, data.data() + *off, n);
      *off += n;
      return n;
    });
  };
  // The reader ends after 9000 bytes while 20000 were declared. An early end is thus told from a
  // complete member only by the declared size.
  auto shortm = extract_bundle_member(reader_of(std::string(9000, 'x')), target, 20000);
  ASSERT_FALSE(shortm);
  EXPECT_EQ(shortm.error(), (ApiError{ApiErrorCode::Io,
                                      "truncated bundle: member has 9000 of 20000 bytes (re-upload it)", false}));
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(env.root() / "a.png.part"));

  auto failing = MemberReader([](char*, std::size_t) -> std::expected<std::size_t, std::string> {
    return std::unexpected("crc mismatch");
  });
  // An error from the reader ends the copy, and its text reaches the caller unchanged.
  auto broken = extract_bundle_member(failing, target, 5);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "crc mismatch");
  EXPECT_FALSE(fs::exists(env.root() / "a.png.part"));

  // With the full size delivered, the new content takes the place of "old" and the result is the
  // number of bytes copied.
  auto ok = extract_bundle_member(reader_of(std::string(20000, 'y')), target, 20000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 20000u);
  EXPECT_EQ(read_file(target), std::string(20000, 'y'));

  // A link planted under a name the copy could have used is not written
  // through: the copy goes to a new name of its own.
  fs::path victim = env.root() / "victim";
  write_file(victim, "keep");
  fs::create_symlink(victim, env.root() / "b.png.part");
  EXPECT_TRUE(extract_bundle_member(reader_of("zz"), env.root() / "b.png", 2));
  EXPECT_EQ(read_file(env.root() / "b.png"), "zz");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(env.root() / "b.png.part"));
}

TEST_F(Bundles, AnArchiveCutInsideAMemberIsATruncatedBundle) {
  fs::path asset = env.root() / "big.exr";
  std::string bytes(300000, '\0');
  // Takes bits 13 to 20 of the product, a pattern that repeats only after 2^21 steps, so nothing
  // repeats as a whole within these 300000 bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(asset, bytes);
  auto b = pack_bundle(asset);
  ASSERT_TRUE(b);
  // Cut the uncompressed tar in the middle of the member, then compress it again.
  fs::path cut = env.root() / "cut.tar.gz";
  // Compressing again keeps the gzip stream whole, so only the tar inside is short. After the
  // header block of 512 bytes, 99488 bytes of the member remain. The status checked is that of the
  // last command in the pipe.
  ASSERT_EQ(std::system(("gzip -dc '" + b->string() + "' | head -c 100000 | gzip -1 > '" + cut.string() + "'").c_str()), 0);
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_filename(a, cut.c_str(), 8192), ARCHIVE_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  // The size comes from the member's header, which survived the cut and still says 300000.
  auto r = extract_bundle_member(a, env.root() / "big-out.exr", static_cast<std::uint64_t>(archive_entry_size(e)));
  archive_read_free(a);
  ASSERT_FALSE(r);
  // The count in the middle is left open, as it depends on how much the archive reader hands out
  // before it meets the end.
  EXPECT_TRUE(r.error().message.starts_with("truncated bundle: member has ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(" of 300000 bytes (re-upload it)")) << r.error().message;
  EXPECT_FALSE(fs::exists(env.root() / "big-out.exr"));
  EXPECT_FALSE(fs::exists(env.root() / "big-out.exr.part"));
  fs::remove(*b);
}
