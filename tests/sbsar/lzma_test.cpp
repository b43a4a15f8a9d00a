/*
 * Checks lzma_decode and lzma2_decode from three sides. The RawStreams tests have Python pack
 * known inputs under many settings, then compare the decoded bytes with liblzma and with the
 * input, whole and cut short, and through the command-line tool. The LzmaSymbols tests write
 * chosen symbols with LzmaWriter and compare the output or the exact error text. The Lzma2Chunks
 * tests put packed bytes behind hand-made chunk headers to check which dictionary and model state
 * carries over between chunks. The RawStreams data is static, filled once before that suite's
 * first test and dropped after its last.
 */
#include <tovel/sbsar/lzma.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sbsar_fixtures.h"
#include "lzma_writer.h"
#include "support.h"
#include "temp_dir.h"

namespace fx = tovel::sbsar::fixtures;
using tovel::sbsar::Bytes;
using tovel::sbsar::lzma2_decode;
using tovel::sbsar::lzma_decode;
using tovel::sbsar::testing::LzmaWriter;
using tovel::sbsar::testing::quote;
using tovel::sbsar::testing::read_bytes;
using tovel::sbsar::testing::run;
using tovel::sbsar::testing::run_tool;
using tovel::testing::TempDir;

namespace {

using Vec = std::vector<std::uint8_t>;

Vec vec(const Bytes& b) { return Vec(b.begin(), b.end()); }
Vec vec(const std::string& s) { return Vec(s.begin(), s.end()); }

// Folds both outcomes into one string, so a test can compare success and an error text in the same
// way.
std::string message(const std::expected<Bytes, std::string>& r) { return r ? std::string("(ok)") : r.error(); }

// One raw stream written by Python's lzma module.
struct RawStream {
  std::string file;
  bool lzma2;
  std::uint8_t props;  // LZMA only
  std::string plain;   // which input it packs
};

// Streams of every preset and several lc/lp/pb, made once for the suite.
class RawStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("tovel-sbsar-");
    plains_["text"] = fx::xml_like_text(200000, 3) + fx::repetitive_xml(20000);
    plains_["random"] = fx::random_bytes(150000, 11);
    for (const auto& [name, data] : plains_) fx::write_file(*dir_ / name, data);
    // FORMAT_RAW writes no container header, so an LZMA file does not tell its own properties;
    // streams_ has to record them beside the name.
    std::string script =
        "import lzma, sys\n"
        "d = sys.argv[1]\n"
        "def put(name, src, f):\n"
        "    data = open(d + '/' + src, 'rb').read()\n"
        "    open(d + '/' + name, 'wb').write(lzma.compress(data, format=lzma.FORMAT_RAW, filters=[f]))\n"
        "for p in range(10):\n"
        "    put('text.%d.lzma' % p, 'text', {'id': lzma.FILTER_LZMA1, 'preset': p})\n"
        "    put('text.%d.lzma2' % p, 'text', {'id': lzma.FILTER_LZMA2, 'preset': p})\n"
        "for lc, lp, pb in [(0, 0, 0), (0, 4, 4), (4, 0, 0), (1, 3, 1), (2, 2, 3), (3, 1, 4)]:\n"
        "    put('text.%d%d%d.lzma' % (lc, lp, pb), 'text', {'id': lzma.FILTER_LZMA1, 'preset': 6, 'lc': lc, 'lp': lp, "
        "'pb': pb})\n"
        "    put('text.%d%d%d.lzma2' % (lc, lp, pb), 'text', {'id': lzma.FILTER_LZMA2, 'preset': 6, 'lc': lc, 'lp': "
        "lp, 'pb': pb})\n"
        "put('random.lzma2', 'random', {'id': lzma.FILTER_LZMA2, 'preset': 6})\n"
        "put('random.lzma', 'random', {'id': lzma.FILTER_LZMA1, 'preset': 1})\n";
    fx::write_file(*dir_ / "make.py", script);
    ASSERT_EQ(run(quote(TOVEL_PYTHON3) + " " + quote((*dir_ / "make.py").string()) + " " + quote(dir_->path().string())),
              0);
    for (int p = 0; p < 10; ++p) {
      // The presets use lc 3, lp 0, pb 2, and the properties byte is (pb * 5 + lp) * 9 + lc, so (2
      // * 5 + 0) * 9 + 3 = 93 = 0x5D.
      streams_.push_back({"text." + std::to_string(p) + ".lzma", false, 0x5D, "text"});
      streams_.push_back({"text." + std::to_string(p) + ".lzma2", true, 0, "text"});
    }
    // The same triples as in the script, to be kept in step with it: 0, 4, 4 gives text.044.lzma.
    // None has lc + lp above 4, the most LZMA2 allows.
    for (auto [lc, lp, pb] : std::vector<std::tuple<int, int, int>>{{0, 0, 0}, {0, 4, 4}, {4, 0, 0}, {1, 3, 1}, {2, 2, 3}, {3, 1, 4}}) {
      const std::string tag = std::to_string(lc) + std::to_string(lp) + std::to_string(pb);
      streams_.push_back({"text." + tag + ".lzma", false, fx::lzma_props_byte(lc, lp, pb), "text"});
      streams_.push_back({"text." + tag + ".lzma2", true, 0, "text"});
    }
    // Random bytes hardly compress, so the LZMA2 encoder falls back to stored chunks for them.
    streams_.push_back({"random.lzma2", true, 0, "random"});
    streams_.push_back({"random.lzma", false, 0x5D, "random"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    streams_.clear();
    plains_.clear();
  }

  static std::expected<Bytes, std::string> ours(const RawStream& s, const Vec& in, std::uint64_t bound) {
    if (s.lzma2) return lzma2_decode(in, bound);
    // The properties byte, then the dictionary size in little-endian order: 00 00 01 00 is 65536.
    // The text is longer than that and the presets use larger dictionaries, so the decoder must
    // not refuse a match for reaching farther back than this size.
    const std::uint8_t props[] = {s.props, 0x00, 0x00, 0x01, 0x00};
    return lzma_decode(props, in, bound);
  }

  static TempDir* dir_;
  static std::vector<RawStream> streams_;
  static std::map<std::string, std::string> plains_;
};

TempDir* RawStreams::dir_ = nullptr;
std::vector<RawStream> RawStreams::streams_;
std::map<std::string, std::string> RawStreams::plains_;

TEST_F(RawStreams, EveryPresetAndLiteralSettingDecodesLikeLiblzma) {
  for (const auto& s : streams_) {
    SCOPED_TRACE(s.file);
    const Vec in = read_bytes(*dir_ / s.file);
    ASSERT_FALSE(in.empty());
    const std::string& plain = plains_[s.plain];
    auto oracle = s.lzma2 ? fx::liblzma_decode_lzma2(in, plain.size() + 100)
                          : fx::liblzma_decode_lzma(s.props, in, plain.size() + 100);
    ASSERT_TRUE(oracle.has_value());
    // The reference result is checked against the input first, so a bad stream or fixture fails
    // here and not as a decoder error.
    ASSERT_EQ(*oracle, vec(plain));
    // A bound past the end: the end marker (LZMA) or end byte (LZMA2) stops it.
    auto full = ours(s, in, plain.size() * 2);
    ASSERT_TRUE(full) << full.error();
    EXPECT_TRUE(vec(*full) == *oracle);
  }
}

TEST_F(RawStreams, AnyBoundYieldsExactlyThatPrefix) {
  for (const auto& s : streams_) {
    SCOPED_TRACE(s.file);
    const Vec in = read_bytes(*dir_ / s.file);
    const std::string& plain = plains_[s.plain];
    // The smallest bounds stop within the first symbols, the three around 65536 lie at the largest
    // size a stored LZMA2 chunk can have, and the last two are one byte short of the end and the
    // end itself.
    std::vector<std::uint64_t> bounds = {0, 1, 2, 3, 65535, 65536, 65537, plain.size() - 1, plain.size()};
    std::uint64_t x = 12345 + in.size();
    for (int i = 0; i < 6; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      // The low bits of such a generator repeat after short periods, so the high 31 are taken; the
      // remainder keeps the bound below the input's length.
      bounds.push_back((x >> 33) % plain.size());
    }
    for (std::uint64_t b : bounds) {
      auto r = ours(s, in, b);
      ASSERT_TRUE(r) << "bound " << b << ": " << r.error();
      ASSERT_EQ(r->size(), b);
      ASSERT_TRUE(std::string(r->begin(), r->end()) == plain.substr(0, b)) << "bound " << b;
    }
  }
}

TEST_F(RawStreams, ToolDecodesStdinToStdout) {
  const std::string& plain = plains_["text"];
  auto r = run_tool(dir_->path(), "lzma 5d00000100 " + std::to_string(plain.size() + 10), *dir_ / "text.9.lzma");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out == plain);
  r = run_tool(dir_->path(), "lzma2 1000", *dir_ / "random.lzma2");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, plains_["random"].substr(0, 1000));
  r = run_tool(dir_->path(), "lzma e1 10", *dir_ / "text.9.lzma");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lzma: bad properties byte\n");
  r = run_tool(dir_->path(), "lzma2 100", *dir_ / "text");  // starts with "<"
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lzma2: bad control byte\n");
}

// Streams of symbols chosen by the test, through the writer that mirrors the
// decoder's model.
TEST(LzmaSymbols, WriterStreamsDecodeAndStopAtTheEndMarker) {
  LzmaWriter w;
  for (char c : std::string("abcab")) w.literal(std::uint8_t(c));
  w.match(2, 5);      // "cabca"
  w.short_rep();      // "b"? rep0 = 2 -> byte 3 back
  // The short rep gave the "b" 3 back; these 4 bytes go on with "cabc", making 15 bytes in all,
  // "abc" five times.
  w.rep(0, 4);
  w.end_marker();
  const Vec in = w.finish();
  const std::uint8_t props[] = {0x5D};
  auto r = lzma_decode(props, in, 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string(r->begin(), r->end()), w.output());
  auto oracle = fx::liblzma_decode_lzma(0x5D, in, 1000);
  ASSERT_TRUE(oracle);
  EXPECT_EQ(vec(*r), *oracle);
}

TEST(LzmaSymbols, FailuresAnswerTheirMessages) {
  const std::uint8_t props[] = {0x5D};
  auto decode = [&](const Vec& in, std::uint64_t bound = 100) { return message(lzma_decode(props, in, bound)); };
  {
    LzmaWriter w;
    w.literal('a');
    // Distance 6 with a single byte written. The writer puts zeros in its own output where the
    // source is out of range, so the symbol can still be encoded.
    w.match(5, 2);  // reaches before the start
    EXPECT_EQ(decode(w.finish()), "lzma: match distance beyond dictionary");
  }
  {
    LzmaWriter w;
    w.rep(0, 2);
    EXPECT_EQ(decode(w.finish()), "lzma: rep match at stream start");
  }
  {
    LzmaWriter w;
    w.short_rep();
    EXPECT_EQ(decode(w.finish()), "lzma: rep match at stream start");
  }
  {
    LzmaWriter w;
    w.literal('a');
    w.literal('b');
    // The reps start at 0, which means distance 1, so a rep is valid once a byte exists: "ab"
    // grows to "abbb" here and to "abbbbbb" with the next call.
    w.rep(0, 2);
    w.rep(1, 3);  // rep1 is 0 too: fine
    w.literal('c');
    w.end_marker();
    Vec in = w.finish();
    auto r = lzma_decode(props, in, 100);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), w.output());
  }
  // Input ends before the target: all-zero bytes decode as literals until
  // the range decoder runs dry.
  EXPECT_EQ(decode(Vec(5, 0), 100000), "lzma: truncated input");
  // A range-coder header is 5 bytes and must start with 0: this input fails on the length, the
  // next on its leading 1.
  EXPECT_EQ(decode(Vec(4, 0)), "lzma: bad range-coder header");
  EXPECT_EQ(decode(Vec{1, 0, 0, 0, 0, 0}), "lzma: bad range-coder header");
  EXPECT_EQ(decode(Vec(5, 0), 0), "(ok)");
  EXPECT_EQ(message(lzma_decode({}, Vec(8, 0), 10)), "lzma: missing properties");
  // There are 9 * 5 * 5 = 225 valid combinations, so 224 is the last valid byte. LZMA allows its
  // lc + lp of 12, which LZMA2 would refuse.
  const std::uint8_t p225[] = {225}, p224[] = {224};
  EXPECT_EQ(message(lzma_decode(p225, Vec(8, 0), 10)), "lzma: bad properties byte");
  // lc 8, lp 4, pb 4 is accepted and decodes.
  auto r = lzma_decode(p224, Vec(8, 0), 3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 3u);
}

// LZMA2 chunk headers around writer chunks.
Vec chunk(std::uint8_t control_top, std::size_t unpacked, const Vec& packed, std::optional<std::uint8_t> props) {
  Vec c;
  const std::size_t u = unpacked - 1, p = packed.size() - 1;
  c.push_back(std::uint8_t(control_top | ((u >> 16) & 0x1F)));
  c.push_back(std::uint8_t(u >> 8));
  c.push_back(std::uint8_t(u));
  c.push_back(std::uint8_t(p >> 8));
  c.push_back(std::uint8_t(p));
  if (props) c.push_back(*props);
  c.insert(c.end(), packed.begin(), packed.end());
  return c;
}

// Builds an uncompressed chunk with its size stored minus one in two bytes, so "x" with control
// 0x01 becomes 01 00 00 78. The data must be 1 to 65536 bytes long.
Vec stored(std::uint8_t control, const std::string& data) {
  Vec c;
  c.reserve(3 + data.size());
  c.push_back(control);
  c.push_back(std::uint8_t((data.size() - 1) >> 8));
  c.push_back(std::uint8_t(data.size() - 1));
  for (char ch : data) c.push_back(std::uint8_t(ch));
  return c;
}

Vec cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Lzma2Chunks, StoredChunksAndMatchesIntoThem) {
  // A stored chunk resets the dictionary; an LZMA chunk with new properties
  // but no dictionary reset matches into it.
  LzmaWriter w;
  // The writer has to know the stored bytes, since position and previous byte choose its
  // probabilities. Its model is new, which fits the state reset in control 0xC0.
  w.set_output("hello world", 0);
  w.match(10, 11);
  w.literal('!');
  const Vec packed = w.finish();
  const Vec in = cat({stored(0x01, "hello world"), chunk(0xC0, 12, packed, 0x5D), Vec{0x00}});
  auto r = lzma2_decode(in, 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string(r->begin(), r->end()), "hello worldhello world!");
  // A bound inside the match, inside the stored chunk.
  r = lzma2_decode(in, 15);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "hello worldhell");
  r = lzma2_decode(in, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "hell");
  // Without the end byte the stream ends at the bound, or asks for more.
  const Vec open_end(in.begin(), in.end() - 1);
  // 23 is exactly 11 + 12, so no further control byte is needed; 24 makes the decoder look for
  // one.
  EXPECT_TRUE(lzma2_decode(open_end, 23).has_value());
  EXPECT_EQ(message(lzma2_decode(open_end, 24)), "lzma2: truncated");

  // After a second stored chunk that resets the dictionary, the same match
  // reaches before it.
  const Vec reset = cat({stored(0x01, "hello world"), stored(0x01, "x"), chunk(0xC0, 12, packed, 0x5D)});
  EXPECT_EQ(message(lzma2_decode(reset, 1000)), "lzma: match distance beyond dictionary");
  // A stored chunk that keeps the dictionary (0x02) keeps the bytes before
  // it in reach.
  LzmaWriter k;
  k.set_output("hello worldx", 0);
  // Distance 12 reaches back over "x" to the first "h", so it needs the first chunk to be still in
  // the dictionary.
  k.match(11, 12);
  const Vec keep = cat({stored(0x01, "hello world"), stored(0x02, "x"), chunk(0xC0, 12, k.finish(), 0x5D), Vec{0}});
  r = lzma2_decode(keep, 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string(r->begin(), r->end()), "hello worldxhello worldx");
}

TEST(Lzma2Chunks, AnEndMarkerEndsItsChunkNotTheStream) {
  // The chunk claims 10 bytes but ends after 3 with an end marker; the
  // chunks after it still count.
  LzmaWriter w;
  for (char c : std::string("abc")) w.literal(std::uint8_t(c));
  w.end_marker();
  const Vec in = cat({chunk(0xE0, 10, w.finish(), 0x5D), stored(0x02, "xyz"), Vec{0x00}});
  auto r = lzma2_decode(in, 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string(r->begin(), r->end()), "abcxyz");
}

TEST(Lzma2Chunks, StateGoesOnAcrossADictionaryReset) {
  // Chunk 1 ends after a match at distance 2 (state 7, rep0 1); a stored
  // chunk "x" resets the dictionary; chunk 2 (control `top`) holds the
  // symbols `second` writes.
  auto stream = [](std::uint8_t top, bool reset_state, auto second) {
    // One writer makes both chunks, since finish restarts the range coder but leaves
    // probabilities, state and reps as they are, which is what control 0x80 means to the decoder.
    LzmaWriter w;
    w.literal('a');
    w.literal('b');
    w.match(1, 2);
    const Vec first = w.finish();
    if (reset_state) w.reset_state();
    // Only the "x" at index 4 is in the dictionary now, so positions count from it and rep0 = 1,
    // distance 2, points before it.
    w.set_output("ababx", 4);
    second(w);
    return cat({chunk(0xE0, 4, first, 0x5D), stored(0x01, "x"), chunk(top, 1, w.finish(), std::nullopt), Vec{0}});
  };
  // A literal after a match looks 2 bytes back: before "x".
  EXPECT_EQ(message(lzma2_decode(stream(0x80, false, [](LzmaWriter& w) { w.literal('y'); }), 100)),
            "lzma: bad match byte distance");
  EXPECT_EQ(message(lzma2_decode(stream(0x80, false, [](LzmaWriter& w) { w.short_rep(); }), 100)),
            "lzma: bad short-rep distance");
  // With a state reset (0xA0) the literal needs no match byte.
  auto r = lzma2_decode(stream(0xA0, true, [](LzmaWriter& w) { w.literal('y'); }), 100);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string(r->begin(), r->end()), "ababxy");
}

TEST(Lzma2Chunks, HeaderFailuresAnswerTheirMessages) {
  LzmaWriter w;
  w.literal('a');
  const Vec a = w.finish();
  struct Case {
    const char* what;
    Vec in;
    const char* message;
  };
  // Size fields hold the size minus one: in "packed data short", 00 09 announces 10 bytes and 3
  // follow the properties; in "stored data short", 00 05 announces 6 and 2 follow.
  const Case cases[] = {
      {"end byte only", {0x00}, "(ok)"},
      {"empty input", {}, "lzma2: truncated"},
      {"bad control byte", {0x05}, "lzma2: bad control byte"},
      {"0x7f", {0x7F}, "lzma2: bad control byte"},
      {"chunk before properties", chunk(0x80, 1, a, std::nullopt), "lzma2: chunk before properties"},
      {"state reset before properties", chunk(0xA0, 1, a, std::nullopt), "lzma2: state reset before properties"},
      {"lc 4 lp 1", chunk(0xE0, 1, a, fx::lzma_props_byte(4, 1, 0)), "lzma2: lc+lp > 4"},
      {"properties byte 225", chunk(0xE0, 1, a, 225), "lzma: bad properties byte"},
      {"stored size missing", {0x01, 0x00}, "lzma2: truncated"},
      {"stored data short", {0x01, 0x00, 0x05, 'a', 'b'}, "lzma2: truncated stored chunk"},
      {"chunk header short", {0xE0, 0x00, 0x00, 0x00}, "lzma2: truncated"},
      {"properties missing", {0xE0, 0x00, 0x00, 0x00, 0x05}, "lzma2: truncated"},
      {"packed data short", {0xE0, 0x00, 0x00, 0x00, 0x09, 0x5D, 0, 0, 0}, "lzma2: truncated chunk"},
      {"five packed bytes", {0xE0, 0x00, 0x00, 0x00, 0x04, 0x5D, 0, 0, 0, 0, 0, 0x00}, "(ok)"},
      {"range header too short", {0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D, 0, 0, 0, 0}, "lzma: bad range-coder header"},
      {"range header first byte", {0xE0, 0x00, 0x00, 0x00, 0x04, 0x5D, 1, 0, 0, 0, 0}, "lzma: bad range-coder header"},
  };
  // The bound lies above what the cases unpack, so a stream has to end by its 0x00 byte; hence
  // empty input is truncated while a lone 0x00 passes.
  for (const auto& c : cases) EXPECT_EQ(message(lzma2_decode(c.in, 100)), c.message) << c.what;
  // lc 3, lp 1 is accepted.
  EXPECT_EQ(message(lzma2_decode(cat({chunk(0xE0, 1, a, fx::lzma_props_byte(3, 1, 0)), Vec{0}}), 100)), "(ok)");
}

}  // namespace
