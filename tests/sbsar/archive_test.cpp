/*
 * Tests the 7z reader through one function, read_xml_members, by turning each result into a single
 * string: the members as name=bytes; or the error text, so one comparison covers success and
 * failure. Two kinds of archive feed it. The first is packed by the 7zz program from a known tree,
 * and the expected answer is built from 7zz's own listing; the second is assembled byte by byte to
 * reach layouts, size limits and damage that need exact control. Cases within a test often reuse
 * one archive value or file name, so the order of their edits matters.
 */
#include <tovel/sbsar/archive.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sbsar_fixtures.h"
#include "support.h"
#include "temp_dir.h"

namespace fx = tovel::sbsar::fixtures;
namespace fs = std::filesystem;
using tovel::sbsar::ArchiveMember;
using tovel::sbsar::read_xml_members;
using tovel::sbsar::testing::OpenFile;
using tovel::sbsar::testing::quote;
using tovel::sbsar::testing::read_text;
using tovel::sbsar::testing::run;
using tovel::sbsar::testing::seven_zip;
using tovel::testing::TempDir;

namespace {

using Vec = std::vector<std::uint8_t>;

// "name=bytes;" for every member, or the failure message.
std::string read_all(const fs::path& p) {
  // An empty string is a valid answer too: the read succeeded and found no XML member.
  OpenFile f(p);
  auto r = read_xml_members(f.fd);
  if (!r) return r.error();
  std::string s;
  for (const auto& m : *r) s += m.name + "=" + std::string(m.data.begin(), m.data.end()) + ";";
  return s;
}

// Reuses the name t.7z in the test's directory, so each call replaces the archive of the call
// before.
std::string read_bytes_as_archive(const TempDir& dir, const Vec& bytes) {
  const auto p = dir / "t.7z";
  fx::write_file(p, bytes);
  return read_all(p);
}

// The "Path" entries of 7zz's technical listing, in archive order.
std::vector<std::string> listing_order(const fs::path& archive, const fs::path& scratch) {
  const auto out = scratch / "listing.txt";
  // An EXPECT, since gtest's ASSERT macros need a function returning void; after a failed run the
  // parsing below still goes on with whatever the listing holds.
  EXPECT_EQ(run(quote(TOVEL_7ZZ) + " l -slt -ba " + quote(archive.string()) + " > " + quote(out.string())), 0);
  std::istringstream in(read_text(out));
  std::vector<std::string> paths;
  // The prefix is seven characters long, so "Path = graphs/a.xml" yields "graphs/a.xml".
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Path = ", 0) == 0) paths.push_back(line.substr(7));
  return paths;
}

// The test's own statement of the naming rule: the last four characters, in either case.
// "graph.XMLX" ends in "XMLX" and "x.xml.txt" in ".txt", so neither passes.
bool is_xml(const std::string& name) {
  if (name.size() < 4) return false;
  std::string t = name.substr(name.size() - 4);
  // The cast matters because std::tolower is undefined for negative values other than EOF, which
  // bytes of a UTF-8 name can be where char is signed.
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t == ".xml";
}

// Packs a small tree with 7zz and predicts the reader's answer from two sources: files_ supplies
// the bytes, the archive's listing supplies the order. A test that adds files must put them both
// on disk and in files_, or expected() will leave them out.
class SevenZipPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_ / "pkg";
    fs::create_directories(src_ / "graphs" / "deep");
    // A directory with an .xml name: the listing shows it, but it has no entry in files_ and must
    // not come back as a member.
    fs::create_directories(src_ / "empty_folder.xml");
    files_["desc.xml"] = "<?xml version=\"1.0\"?><sbsdescription><graphs/></sbsdescription>\n";
    files_["graphs/DESCRIPTION.XML"] = fx::xml_like_text(70000, 5);
    files_["graphs/deep/more.Xml"] = "<a b='1'/>";
    files_["graphs/graph.XMLX"] = "<not-a-member/>";
    files_["image.png"] = fx::random_bytes(300000, 9);
    files_["thumb.jpg"] = fx::random_bytes(1000, 10);
    // A file without bytes is stored as an empty stream, so it is left out of the answer despite
    // its name.
    files_["empty.xml"] = "";
    files_["x.xml.txt"] = "text";
    for (const auto& [name, data] : files_) fx::write_file(src_ / name, data);
  }

  // The members 7zz packed, by its own listing: .xml names with data.
  std::string expected(const fs::path& archive) {
    // Follows the listing rather than files_, because the map is sorted by name while 7zz may
    // order files differently inside the archive.
    std::string s;
    for (const auto& path : listing_order(archive, dir_.path())) {
      auto it = files_.find(path);
      if (it == files_.end() || !is_xml(path) || it->second.empty()) continue;
      s += path + "=" + it->second + ";";
    }
    return s;
  }

  TempDir dir_{"tovel-sbsar-"};
  fs::path src_;
  // Path within the package, with forward slashes, to content. The keys must match the listing's
  // paths exactly for expected() to find them.
  std::map<std::string, std::string> files_;
};

TEST_F(SevenZipPackages, MembersAreTheXmlFilesWithTheBytesPacked) {
  const char* switch_sets[] = {
      "-m0=LZMA2",                // compressed header (the default)
      "-m0=LZMA2 -mhc=off",       // plain header
      "-m0=LZMA -mhc=off",        // LZMA data
      "-m0=LZMA",                 // LZMA data and header
      "-m0=LZMA2 -ms=off",        // a folder per file
      "-m0=LZMA2 -mx=9 -ms=on",   // solid, strongest
      "-m0=LZMA -mx=1",           // fastest
      "-m0=Copy",                 // stored
      "-m0=LZMA2 -mhc=off -mtm=off -mtc=off -mta=off",
  };
  for (const char* sw : switch_sets) {
    SCOPED_TRACE(sw);
    // Sits beside pkg, not in it, so the archive is never packed into itself.
    const auto archive = dir_ / "p.7z";
    seven_zip(src_, archive, sw);
    const std::string want = expected(archive);
    // Guards against an empty prediction: if the listing failed or its paths did not match, an
    // empty want could equal an empty answer and prove nothing.
    ASSERT_NE(want.find("graphs/DESCRIPTION.XML="), std::string::npos);
    // A plain truth test keeps the strings, over 70000 bytes long, out of the failure output.
    EXPECT_TRUE(read_all(archive) == want);
  }
}

TEST_F(SevenZipPackages, ManyMembersBehindAnImageInOneSolidFolder) {
  for (int i = 0; i < 400; ++i)
    fx::write_file(src_ / ("graphs/part" + std::to_string(i) + ".xml"), "<p n='" + std::to_string(i) + "'/>");
  // Mirrors the files just written, so that expected() knows their bytes.
  for (int i = 0; i < 400; ++i) files_["graphs/part" + std::to_string(i) + ".xml"] = "<p n='" + std::to_string(i) + "'/>";
  const auto archive = dir_ / "many.7z";
  // Without sorting by type, the image comes first in the folder.
  seven_zip(src_, archive, "-m0=LZMA2 -ms=on -mqs=off");
  const std::string want = expected(archive);
  const std::string got = read_all(archive);
  // Compared first because a size difference is a short, readable hint, while the check of the
  // contents prints neither string.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(SevenZipPackages, UnsupportedMethodsAnswerTheirMessages) {
  const auto archive = dir_ / "u.7z";
  // A filter in front of the compressor makes a folder of two coders, which is refused by its
  // count before either coder's id matters.
  seven_zip(src_, archive, "-m0=BCJ -m1=LZMA2");
  EXPECT_EQ(read_all(archive), "7z: multi-coder folders (filters / encryption) are unsupported");
  seven_zip(src_, archive, "-m0=PPMd");
  EXPECT_EQ(read_all(archive), "7z: unsupported coder [03, 04, 01]");
  // Here the header itself is encrypted. It may be coded by the cipher alone or by cipher and
  // compressor together, so either refusal is accepted below.
  seven_zip(src_, archive, "-pSecret -mhe=on");
  const std::string encrypted = read_all(archive);
  EXPECT_TRUE(encrypted == "7z: unsupported coder [06, f1, 07, 01]" ||
              encrypted == "7z: multi-coder folders (filters / encryption) are unsupported")
      << encrypted;
  // With a readable header the refusal comes from the data folders, where compression and
  // encryption are chained.
  seven_zip(src_, archive, "-pSecret -mhe=off");
  EXPECT_EQ(read_all(archive), "7z: multi-coder folders (filters / encryption) are unsupported");

  // A 10-byte file and a foreign 32-byte one.
  seven_zip(src_, archive, "-m0=LZMA2");
  const std::string whole = read_text(archive);
  // The signature header takes 32 bytes, so ten cannot even fill the first read. Just the prefix
  // of the message is compared.
  fx::write_file(dir_ / "ten.7z", whole.substr(0, 10));
  EXPECT_EQ(read_all(dir_ / "ten.7z").rfind("7z: read: ", 0), 0u);
  // 4 + 28 = 32 bytes: enough for the first read to succeed, so that the signature decides the
  // answer.
  fx::write_file(dir_ / "zip.7z", "PK\3\4" + std::string(28, '\0'));
  EXPECT_EQ(read_all(dir_ / "zip.7z"), "not a 7z archive");
  // Cut before the end of the header.
  fx::write_file(dir_ / "cut.7z", whole.substr(0, whole.size() - 3));
  EXPECT_EQ(read_all(dir_ / "cut.7z").rfind("7z: read: ", 0), 0u);
}

// Archives 7-Zip never writes, from the byte-level writer.
class WrittenArchives : public ::testing::Test {
 protected:
  std::string read(const Vec& bytes) { return read_bytes_as_archive(dir_, bytes); }
  std::string read(const fx::Archive& a) { return read(fx::archive_bytes(a)); }
  // Wraps raw header bytes in an archive without packed data, for cases that are about header
  // parsing.
  std::string header(const Vec& h) { return read(fx::assemble_7z({}, h)); }

  TempDir dir_{"tovel-sbsar-"};
};

// Stored data makes offsets easy to follow: the sub-stream sizes cut the data in order. The unpack
// size starts out equal to the data's length; tests overwrite it to declare more than is there.
fx::Folder copy_folder(const std::string& data, std::vector<std::uint64_t> substreams) {
  fx::Folder f;
  f.coder_id = {0x00};
  f.packed = fx::to_bytes(data);
  f.unpack_size = data.size();
  f.substreams = std::move(substreams);
  return f;
}

TEST_F(WrittenArchives, EmptyStreamsTakeNoSubStreamAndZeroSizedOnesAreMembers) {
  fx::Archive a = fx::pack_files({{"folder.xml", std::nullopt},
                                  {"a.xml", "AAAA"},
                                  {"empty.xml", std::nullopt},
                                  {"pic.png", "PPPPPP"},
                                  {"b.xml", "BB"}},
                                 fx::Method::lzma2);
  EXPECT_EQ(read(a), "a.xml=AAAA;b.xml=BB;");
  a = fx::pack_files({{"a.xml", "AAAA"}, {"c.png", "CC"}}, fx::Method::lzma, false);
  EXPECT_EQ(read(a), "a.xml=AAAA;");

  fx::Archive z;
  // Cuts the data into "12345", "" and "abc". The middle entry has a sub-stream of size 0, unlike
  // a file marked as an empty stream, and is therefore reported as a member with no bytes.
  z.folders = {copy_folder("12345abc", {5, 0, 3})};
  z.names = {"one.XML", "zero.xml", "tail.xml"};
  z.empty = {false, false, false};
  EXPECT_EQ(read(z), "one.XML=12345;zero.xml=;tail.xml=abc;");
  // The same three streams under new names: "graph.XMLX" and "a.xm" show that the suffix must be
  // complete and must end the name.
  z.names = {"DESCRIPTION.XML", "graph.XMLX", "a.xm"};
  EXPECT_EQ(read(z), "DESCRIPTION.XML=12345;");
  z.names = {"a.xml"};  // names run out: the rest has no name
  EXPECT_EQ(read(z), "a.xml=12345;");
}

TEST_F(WrittenArchives, HeadersPackedUpToFourTimes) {
  fx::Archive a = fx::pack_files({{"d.xml", "<x/>"}}, fx::Method::lzma2);
  for (int layers = 0; layers <= 4; ++layers) {
    a.header_layers = layers;
    EXPECT_EQ(read(a), "d.xml=<x/>;") << layers;
  }
  // One layer beyond the limit: what remains after four is still packed, where a plain header is
  // required.
  a.header_layers = 5;
  EXPECT_EQ(read(a), "7z: expected Header");
}

TEST_F(WrittenArchives, SizeCapsOfMembers) {
  // A member over 64 MiB is passed over without decoding anything (its
  // folder holds only a few bytes); the next member is read.
  fx::Archive a;
  // The sub-stream and the folder must declare the same size, 67108865 bytes, for the header to be
  // consistent.
  fx::Folder big = copy_folder("xx", {(64u << 20) + 1});
  big.unpack_size = (64u << 20) + 1;
  a.folders = {big, copy_folder("<ok/>", {5})};
  a.names = {"big.xml", "small.xml"};
  a.empty = {false, false};
  EXPECT_EQ(read(a), "small.xml=<ok/>;");
  // 64 MiB exactly is a member, here a truncated one.
  a.folders[0].unpack_size = 64u << 20;
  // At the limit itself the member is no longer skipped, so its decoding is attempted and finds
  // two bytes. The intact small.xml does not save the read: one failing member fails the whole.
  a.folders[0].substreams = {64u << 20};
  EXPECT_EQ(read(a), "7z: member truncated");

  // A member ending more than 256 MiB into its folder.
  fx::Folder deep = copy_folder("yy", {(256u << 20) - 5, 10});
  // late.xml starts 5 bytes before the 256 MiB mark and is 10 bytes long, so it ends 5 bytes after
  // it. The member itself is tiny; its end position is what counts.
  deep.unpack_size = (256u << 20) + 5;
  a.folders = {deep};
  a.names = {"image.png", "late.xml"};
  EXPECT_EQ(read(a), "7z: member too large");
  // Without an XML name nothing in the folder is wanted, so the same sizes cause no error.
  a.names = {"image.png", "late.png"};
  EXPECT_EQ(read(a), "");

  // A folder's output shorter than the member.
  a.folders = {copy_folder("abc", {10})};
  a.folders[0].unpack_size = 10;
  a.names = {"short.xml"};
  a.empty = {false};
  EXPECT_EQ(read(a), "7z: member truncated");
}

TEST_F(WrittenArchives, CodersOutsideTheSubset) {
  // One small archive, broken in one place at a time. Fields are put back before the next one is
  // changed, so that each answer has a single cause.
  fx::Archive a = fx::pack_files({{"d.xml", "<x/>"}}, fx::Method::copy);
  a.folders[0].coder_id = {0x06, 0xF1, 0x07, 0x01};
  EXPECT_EQ(read(a), "7z: unsupported coder [06, f1, 07, 01]");
  // An empty coder id reads as the stored method, the same as id 0x00.
  a.folders[0].coder_id = {};
  EXPECT_EQ(read(a), "d.xml=<x/>;");
  a.folders[0].coder_id = {0x00};
  a.folders[0].extra_flags = 0x80;
  EXPECT_EQ(read(a), "7z: alternative coder methods are unsupported");
  a.folders[0].extra_flags = 0;
  a.names_external = 1;
  EXPECT_EQ(read(a), "7z: external names are unsupported");
  a.names_external = 0;
  // From here the header is accepted and the failure comes from the decoder: 0x05 is not a control
  // value LZMA2 defines.
  a.folders[0].coder_id = {0x21};
  a.folders[0].packed = {0x05, 0x00};
  EXPECT_EQ(read(a), "lzma2: bad control byte");
  // LZMA data needs its properties to be decoded at all, so valid data without them must fail.
  a.folders[0].coder_id = {0x03, 0x01, 0x01};
  a.folders[0].props = {};
  a.folders[0].packed = fx::lzma_encode("<x/>");
  EXPECT_EQ(read(a), "lzma: missing properties");
}

TEST_F(WrittenArchives, OneDecodePerFolderKeepsEachMembersAnswer) {
  // A stored chunk of 600 bytes, then a bad control byte.
  Vec lzma2 = {0x01, 0x02, 0x57};
  const std::string body = fx::random_bytes(600, 4);
  lzma2.insert(lzma2.end(), body.begin(), body.end());
  lzma2.push_back(0x05);
  fx::Archive a;
  fx::Folder f;
  f.coder_id = {0x21};
  f.props = {0x18};
  f.packed = lzma2;
  f.unpack_size = 2000;
  // The members cover bytes 0-10, 10-1000, 1000-1010 and 1010-2000 of the output, while only the
  // first 600 can be decoded.
  f.substreams = {10, 990, 10, 990};
  a.folders = {f};
  a.empty = {false, false, false, false};
  // The damage lies past every member: the read succeeds.
  a.names = {"a.xml", "img.png", "b.png", "rest.png"};
  EXPECT_EQ(read(a), "a.xml=" + body.substr(0, 10) + ";");
  // A later member needs bytes past it: the whole read fails.
  a.names = {"a.xml", "img.png", "b.xml", "rest.png"};
  EXPECT_EQ(read(a), "lzma2: bad control byte");
}

// Builds the names property of a file list: a zero byte saying the names are inline, then each
// name in UTF-16LE with a two-byte terminator. Each char is widened with a zero high byte, so the
// names must be ASCII.
Vec names_property(const std::vector<std::string>& names) {
  Vec body = {0x00};
  for (const auto& n : names) {
    for (char c : n) {
      body.push_back(std::uint8_t(c));
      body.push_back(0);
    }
    body.push_back(0);
    body.push_back(0);
  }
  fx::ByteWriter w;
  // The size counts the inline flag as well: for "a.xml" it is 1 + 10 + 2 = 13.
  w.byte(0x11).number(body.size()).bytes(body);
  return w.b;
}

TEST_F(WrittenArchives, StructureAndCountFailures) {
  // A folder with one copy coder of 5 bytes, as UnpackInfo.
  const Vec unpack = {0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x05, 0x00};
  // Joins byte runs, so a case can mix literal bytes with the shared blocks and encoded numbers.
  auto h = [](std::initializer_list<Vec> parts) {
    Vec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Encodes a value in 7z's variable-length number format, which the large counts need.
  auto num = [](std::uint64_t v) { return fx::ByteWriter().number(v).b; };
  const std::string count = "7z: count out of range";
  struct Case {
    const char* what;
    Vec header;
    // The exact answer. Empty means that the header is accepted and yields no members.
    std::string message;
  };
  // The cases labelled "over the cap" pass a value one above a power of two, such as 65 or 65537,
  // and carry no data for it, so the count must be refused before any of its items are read. In
  // the partly defined digests, 0x7F is read from the top bit: 0 for the first stream, 1 for the
  // second, the rest ignored, so exactly one four-byte digest follows.
  const std::vector<Case> cases = {
      {"no files info", {0x01, 0x00}, ""},
      {"streams, then end", h({{0x01, 0x04}, unpack, {0x00, 0x00}}), ""},
      {"empty header", {}, "7z: expected Header"},
      {"not a header", {0x02}, "7z: expected Header"},
      {"truncated", {0x01, 0x04, 0x06}, "7z: header truncated"},
      {"additional streams", {0x01, 0x03}, "7z: additional streams are unsupported"},
      // Two packed streams, the second with a digest (bits past the count set).
      {"digests partly defined",
       {0x01, 0x04, 0x06, 0x00, 0x02, 0x09, 0x01, 0x01, 0x0A, 0x00, 0x7F, 1, 2, 3, 4, 0x00, 0x00, 0x05, 0x00, 0x00}, ""},
      {"archive properties skipped", h({{0x01, 0x02, 0x07, 0x02, 'a', 'b', 0x00, 0x05, 0x00, 0x00}}), ""},
      {"archive property over the cap", h({{0x01, 0x02, 0x07}, num((1u << 24) + 1)}), count},
      {"files over the cap", h({{0x01, 0x05}, num((1u << 24) + 1)}), count},
      {"file property over the cap", h({{0x01, 0x05, 0x01, 0x11}, num((1u << 24) + 1)}), count},
      {"packed streams over the cap", h({{0x01, 0x04, 0x06, 0x00}, num((1u << 20) + 1)}), count},
      {"folders over the cap", h({{0x01, 0x04, 0x07, 0x0B}, num((1u << 20) + 1)}), count},
      {"coders over the cap", h({{0x01, 0x04, 0x07, 0x0B, 0x01, 0x00}, num(65)}), count},
      {"coder streams over the cap", h({{0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x11, 0x00}, num(65)}), count},
      {"coder properties over the cap", h({{0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x21, 0x21}, num(65537)}), count},
      {"sub-streams over the cap", h({{0x01, 0x04}, unpack, {0x08, 0x0D}, num((1u << 24) + 1)}), count},
      {"unexpected StreamsInfo property", {0x01, 0x04, 0x09}, "7z: unexpected StreamsInfo property"},
      {"unexpected PackInfo property", {0x01, 0x04, 0x06, 0x00, 0x01, 0x05}, "7z: unexpected PackInfo property"},
      {"expected Folder", {0x01, 0x04, 0x07, 0x05}, "7z: expected Folder"},
      {"external folders", {0x01, 0x04, 0x07, 0x0B, 0x01, 0x01}, "7z: external folders are unsupported"},
      {"expected CodersUnpackSize", {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x05},
       "7z: expected CodersUnpackSize"},
      {"unexpected UnpackInfo property", {0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C, 0x05, 0x05},
       "7z: unexpected UnpackInfo property"},
      {"unexpected SubStreamsInfo property", h({{0x01, 0x04}, unpack, {0x08, 0x05}}),
       "7z: unexpected SubStreamsInfo property"},
      {"number past the end", {0x01, 0x05, 0xFF, 0x01}, "7z: header truncated"},
      {"property body past the end", {0x01, 0x05, 0x01, 0x11, 0x7F, 0x00}, "7z: header truncated"},
      {"no pack info", h({{0x01, 0x04}, unpack, {0x00, 0x05, 0x01}, names_property({"a.xml"}), {0x00}}),
       "7z: pack index"},
      {"two coders", h({{0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x05, 0x05,
                         0x00, 0x00, 0x05, 0x01},
                        names_property({"a.xml"}),
                        {0x00}}),
       "7z: multi-coder folders (filters / encryption) are unsupported"},
      // Every coder's output has its size, a third coder's too, so the
      // header after them reads as written.
      {"three coders", h({{0x01, 0x04, 0x07, 0x0B, 0x01, 0x00, 0x03, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02,
                           0x01, 0x0C, 0x05, 0x05, 0x05, 0x00, 0x00, 0x05, 0x01},
                          names_property({"a.xml"}),
                          {0x00}}),
       "7z: multi-coder folders (filters / encryption) are unsupported"},
      {"encoded header without folder", {0x17, 0x06, 0x00, 0x00, 0x00, 0x00}, "7z: encoded header has no folder"},
      {"encoded header too large",
       h({{0x17, 0x06, 0x00, 0x01, 0x09, 0x01, 0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C},
          num((16u << 20) + 1),
          {0x00, 0x00}}),
       "7z: header too large"},
      {"empty-stream bits past the body", h({{0x01, 0x05, 0x09, 0x0E, 0x01, 0x00, 0x00}}), "7z: header truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(header(c.header), c.message) << c.what;
}

TEST_F(WrittenArchives, SignatureHeaderFields) {
  // A minimal valid archive, copied and patched below. Bytes 12-19 hold the next header's offset
  // and 20-27 its size, both little-endian. Patching leaves bytes 8-11, where the format keeps a
  // checksum of these fields, as they were, so the answers depend on the field checks coming ahead
  // of any checksum test.
  Vec start = fx::assemble_7z({}, {0x01, 0x00});
  EXPECT_EQ(read(start), "");
  // Next header size one past 16 MiB.
  Vec big = start;
  const std::uint64_t size = (16u << 20) + 1;
  // Low byte first: 16777217 is 0x01000001, written as 01 00 00 01 and four zeros.
  for (int i = 0; i < 8; ++i) big[20 + i] = std::uint8_t(size >> (8 * i));
  EXPECT_EQ(read(big), "7z: stream of 16777217 bytes exceeds the 16777216-byte cap");
  // A next header offset that would overflow once 32 is added.
  Vec off = start;
  for (int i = 0; i < 8; ++i) off[12 + i] = 0xFF;
  // Makes the offset 2^64 - 32, so adding the 32-byte signature header would wrap to 0.
  off[12] = 0xE0;
  EXPECT_EQ(read(off), "7z: offset");
  // Adding 32 now gives 2^64 - 1, which passes the overflow check and leaves the seek to fail.
  off[12] = 0xDF;  // 2^64 - 33: representable, but far past the end
  EXPECT_EQ(read(off).rfind("7z: seek: ", 0), 0u);
  // Past the end of the file.
  Vec past = start;
  // Puts the header at least 64 bytes beyond the signature header. Seeking past the end is
  // allowed, so the error appears at the read.
  past[12] = 0x40;
  EXPECT_EQ(read(past), "7z: read: unexpected end of file");
  // One byte short of the signature header, so the read fails before the signature is looked at.
  EXPECT_EQ(read(Vec(31, 0x37)).rfind("7z: read: ", 0), 0u);
}

}  // namespace
