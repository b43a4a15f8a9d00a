// LZMA symbol decoding (range decoder, 11-bit adaptive probabilities, the
// literal, match, rep and length coders, the 12-state machine) and the LZMA2
// chunk loop around it.
//
// Speed: the range decoder's registers live in locals of the symbol loop so
// the compiler keeps them in machine registers; probabilities are 16-bit
// arrays; the output buffer is grown only between symbols (one symbol writes
// at most 273 bytes), so the loop writes without per-byte checks.
#include <algorithm>
#include <cstring>
#include <memory>

#include <tovel/sbsar/lzma.h>

#include "decode_outcome.h"

namespace tovel::sbsar {

namespace {

using Prob = std::uint16_t;
// States 0 to 6 mean the last symbol was a literal, 7 to 11 a match or rep; `state < 7` tests
// that.
constexpr unsigned kNumStates = 12;
constexpr unsigned kPosStatesMax = 16;
// The longest length code is 16 + 255 = 271, and the copy adds 2, which gives 273.
constexpr unsigned kMatchMaxLen = 273;
constexpr std::uint32_t kTopValue = 1u << 24;
constexpr Prob kProbInit = 1024;
constexpr std::uint64_t kReserveCap = 64ull << 20;

struct LenProbs {
  Prob choice;
  Prob choice2;
  Prob low[kPosStatesMax][8];
  Prob mid[kPosStatesMax][8];
  Prob high[256];
};

// Every coder except the literal one; only Prob arrays, so it can be filled
// as one array.
struct Model {
  Prob is_match[kNumStates][kPosStatesMax];
  Prob is_rep[kNumStates];
  Prob is_rep_g0[kNumStates];
  Prob is_rep_g1[kNumStates];
  Prob is_rep_g2[kNumStates];
  Prob is_rep0_long[kNumStates][kPosStatesMax];
  Prob pos_slot[4][64];
  // Slot s, from 4 to 13, starts at its base distance minus s. Slot 13 starts at 96 - 13 = 83 and
  // reaches node 31, so 114 is the last index used.
  Prob pos_special[1 + 128 - 14];
  Prob align[16];
  LenProbs len;
  LenProbs rep_len;
};
static_assert(sizeof(Model) % sizeof(Prob) == 0);

// What outlives one decode_symbols call; LZMA2 chunks without a reset go on from these values.
struct Decoder {
  LzmaProps props;
  Model m;
  std::unique_ptr<Prob[]> literal;
  std::size_t literal_size = 0;
  unsigned state = 0;
  std::uint32_t rep[4] = {0, 0, 0, 0};

  void reset() {
    std::fill_n(reinterpret_cast<Prob*>(&m), sizeof(Model) / sizeof(Prob), kProbInit);
    std::fill_n(literal.get(), literal_size, kProbInit);
    state = 0;
    rep[0] = rep[1] = rep[2] = rep[3] = 0;
  }
  void reset(const LzmaProps& p) {
    // Each literal context has 0x300 entries: 0x100 for the plain tree, 0x200 for the one guided
    // by a match byte. lc 3 and lp 0 make 0x300 << 3 = 6144.
    const std::size_t need = std::size_t(0x300) << (p.lc + p.lp);
    if (need != literal_size) {
      literal = std::make_unique<Prob[]>(need);
      literal_size = need;
    }
    props = p;
    reset();
  }
};

enum class Status {
  reached_target,
  end_marker,
  truncated,
  bad_match_byte,
  rep_at_start,
  bad_short_rep,
  beyond_dictionary,
};

const char* status_message(Status s) {
  switch (s) {
    case Status::truncated: return "lzma: truncated input";
    case Status::bad_match_byte: return "lzma: bad match byte distance";
    case Status::rep_at_start: return "lzma: rep match at stream start";
    case Status::bad_short_rep: return "lzma: bad short-rep distance";
    case Status::beyond_dictionary: return "lzma: match distance beyond dictionary";
    default: return "";
  }
}

struct RangeState {
  const std::uint8_t* in = nullptr;
  const std::uint8_t* end = nullptr;
  std::uint32_t range = 0;
  std::uint32_t code = 0;
  bool exhausted = false;
};

// Starts on a slice longer than 4 bytes whose first byte is 0.
bool range_init(RangeState& rc, std::span<const std::uint8_t> in) {
  // A zero byte, then the code, high byte first: 00 12 34 56 78 gives 0x12345678.
  if (in.size() <= 4 || in[0] != 0) return false;
  rc.code = (std::uint32_t(in[1]) << 24) | (std::uint32_t(in[2]) << 16) | (std::uint32_t(in[3]) << 8) | in[4];
  rc.range = 0xFFFFFFFFu;
  rc.in = in.data() + 5;
  rc.end = in.data() + in.size();
  rc.exhausted = false;
  return true;
}

// The output, which doubles as the dictionary. `buf.size()` is the capacity
// in use; `pos` the decoded length.
struct Output {
  Bytes buf;
  std::size_t pos = 0;
  std::uint64_t bound = 0;

  explicit Output(std::uint64_t b) : bound(b) { buf.resize(std::size_t(std::min(b, kReserveCap))); }
  // Room for `want` more bytes (never beyond the bound).
  void reserve_more(std::size_t want) {
    const std::uint64_t need = std::min<std::uint64_t>(bound, std::uint64_t(pos) + want);
    if (need <= buf.size()) return;
    std::uint64_t grown = std::max<std::uint64_t>(need, std::uint64_t(buf.size()) * 2);
    buf.resize(std::size_t(std::min(grown, bound)));
  }
  Bytes finish() && {
    buf.resize(pos);
    return std::move(buf);
  }
};

// Decodes symbols until the output reaches `target` (never above the bound).
Status decode_symbols(Decoder& d, RangeState& rc, Output& o, std::size_t dict_start, std::size_t target) {
  std::uint32_t range = rc.range;
  std::uint32_t code = rc.code;
  const std::uint8_t* in = rc.in;
  const std::uint8_t* const in_end = rc.end;
  bool exhausted = rc.exhausted;
  std::size_t pos = o.pos;
  unsigned state = d.state;
  std::uint32_t rep0 = d.rep[0], rep1 = d.rep[1], rep2 = d.rep[2], rep3 = d.rep[3];
  Model& m = d.m;
  Prob* const literal = d.literal.get();
  const unsigned lc = d.props.lc;
  const std::size_t lp_mask = (std::size_t(1) << d.props.lp) - 1;
  const std::size_t pb_mask = (std::size_t(1) << d.props.pb) - 1;
  std::uint8_t* out = o.buf.data();
  Status status = Status::reached_target;

  auto normalize = [&]() __attribute__((always_inline)) {
    // One shift is enough: `p` stays within 31 to 2017, so either part of a range of 2^24 or more
    // keeps at least 31 * 2^13, which exceeds 2^16.
    if (range < kTopValue) {
      range <<= 8;
      if (in != in_end) [[likely]] {
        code = (code << 8) | *in++;
      } else {
        code <<= 8;
        exhausted = true;
      }
    }
  };
  auto bit = [&](Prob& p) __attribute__((always_inline)) -> unsigned {
    // Splits the range by `p`, the chance of a 0 out of 2048, and moves `p` by 1/32 towards the
    // bit that came: from 1024 a 0 gives 1056, a 1 gives 992.
    const std::uint32_t bound = (range >> 11) * p;
    unsigned b;
    if (code < bound) {
      range = bound;
      p = Prob(p + ((2048u - p) >> 5));
      b = 0;
    } else {
      range -= bound;
      code -= bound;
      p = Prob(p - (p >> 5));
      b = 1;
    }
    normalize();
    return b;
  };
  auto tree3 = [&](Prob* p) __attribute__((always_inline)) -> unsigned {
    // The leading 1 makes `s` both the node index and the bits so far: bits 1, 0, 1 visit nodes 1,
    // 3 and 6 and end at 13, and 13 - 8 = 5.
    unsigned s = 1;
    s = (s << 1) | bit(p[s]);
    s = (s << 1) | bit(p[s]);
    s = (s << 1) | bit(p[s]);
    return s - 8;
  };
  auto tree6 = [&](Prob* p) __attribute__((always_inline)) -> unsigned {
    unsigned s = 1;
    for (int i = 0; i < 6; ++i) s = (s << 1) | bit(p[s]);
    return s - 64;
  };
  auto tree8 = [&](Prob* p) __attribute__((always_inline)) -> unsigned {
    unsigned s = 1;
    s = (s << 1) | bit(p[s]);
    s = (s << 1) | bit(p[s]);
    s = (s << 1) | bit(p[s]);
    s = (s << 1) | bit(p[s]);
    s = (s << 1) | bit(p[s]);
    s = (s << 1) | bit(p[s]);
    s = (s << 1) | bit(p[s]);
    s = (s << 1) | bit(p[s]);
    return s - 256;
  };
  auto reverse = [&](Prob* p, unsigned n) -> std::uint32_t {
    // The low bit comes first, so bits 1, 0, 0 give 1, not 4.
    unsigned mi = 1;
    std::uint32_t sym = 0;
    for (unsigned i = 0; i < n; ++i) {
      const unsigned b = bit(p[mi]);
      mi = (mi << 1) | b;
      sym |= std::uint32_t(b) << i;
    }
    return sym;
  };
  auto direct = [&](unsigned n) -> std::uint32_t {
    std::uint32_t res = 0;
    do {
      // Even odds, no branch. If `code` wraps, its top bit makes `t` all ones, the subtraction is
      // undone and t + 1 adds a 0; otherwise `t` is 0 and a 1 is added. `n` must be at least 1.
      range >>= 1;
      code -= range;
      const std::uint32_t t = 0u - (code >> 31);
      code += range & t;
      res = (res << 1) + (t + 1);
      normalize();
    } while (--n);
    return res;
  };
  auto length = [&](LenProbs& lp, std::size_t ps) __attribute__((always_inline)) -> unsigned {
    if (!bit(lp.choice)) return tree3(lp.low[ps]);
    if (!bit(lp.choice2)) return 8 + tree3(lp.mid[ps]);
    return 16 + tree8(lp.high);
  };

  while (pos < target) {
    // Missing bytes were read as zeros so that the symbol in progress could finish; decoding stops
    // here, before the next one.
    if (exhausted) {
      status = Status::truncated;
      break;
    }
    // `o.pos` must be stored first, as reserve_more counts from it, and `out` reloaded, as the
    // resize may move the buffer. A buffer that reaches `target` needs no more room, since matches
    // are cut there.
    if (o.buf.size() - pos < kMatchMaxLen && o.buf.size() < target) {
      o.pos = pos;
      o.reserve_more(kMatchMaxLen);
      out = o.buf.data();
    }
    // Counted from the last dictionary reset. The reps hold distances minus one, so a distance is
    // valid only while rep0 < rel.
    const std::size_t rel = pos - dict_start;
    const std::size_t pos_state = rel & pb_mask;
    if (!bit(m.is_match[state][pos_state])) {
      const unsigned prev = rel ? out[pos - 1] : 0u;
      // The context joins the low `lp` bits of the position with the top `lc` bits of the previous
      // byte. With lc 3 and lp 0, a previous 0x61 gives context 3, the block at 0x900.
      Prob* probs = literal + 0x300 * (((rel & lp_mask) << lc) + (prev >> (8 - lc)));
      unsigned sym;
      if (state < 7) {
        sym = tree8(probs) + 256;
      } else {
        if (rep0 >= rel) {
          status = Status::bad_match_byte;
          break;
        }
        unsigned match_byte = out[pos - rep0 - 1];
        // After a match, the byte at the last distance guides the tree. While the decoded bits
        // agree with it, `offs` stays 0x100 and its next bit picks one of the two upper blocks;
        // the first difference clears `offs`, and the plain tree takes over.
        unsigned offs = 0x100;
        sym = 1;
        do {
          match_byte <<= 1;
          const unsigned mb = match_byte & offs;
          const unsigned b = bit(probs[offs + mb + sym]);
          sym = (sym << 1) | b;
          offs &= b ? mb : ~mb;
        } while (sym < 0x100);
      }
      out[pos++] = std::uint8_t(sym);
      state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
      continue;
    }
    unsigned len;
    if (!bit(m.is_rep[state])) {
      len = length(m.len, pos_state);
      state = state < 7 ? 7 : 10;
      const unsigned len_state = len < 4 ? len : 3;
      const unsigned slot = tree6(m.pos_slot[len_state]);
      std::uint32_t dist;
      if (slot < 4) {
        dist = slot;
      } else {
        // The slot gives the top two bits of the distance and the count of bits below them. Slot
        // 10 has ndb 4 and base 2 << 4 = 32, for 32 to 47; slot 20 has ndb 9 and base 1024, with
        // five direct bits above four align bits.
        const unsigned ndb = (slot >> 1) - 1;
        dist = (2u | (slot & 1u)) << ndb;
        if (slot < 14) {
          dist += reverse(m.pos_special + dist - slot, ndb);
        } else {
          dist += direct(ndb - 4) << 4;
          dist += reverse(m.align, 4);
        }
      }
      // Slot 63 with all lower bits set. This must come before the range check, which would report
      // the marker as a bad distance.
      if (dist == 0xFFFFFFFFu) {
        status = Status::end_marker;
        break;
      }
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = dist;
      if (rep0 >= rel) {
        status = Status::beyond_dictionary;
        break;
      }
    } else {
      if (rel == 0) {
        status = Status::rep_at_start;
        break;
      }
      if (!bit(m.is_rep_g0[state])) {
        if (!bit(m.is_rep0_long[state][pos_state])) {
          if (rep0 >= rel) {
            status = Status::bad_short_rep;
            break;
          }
          state = state < 7 ? 9 : 11;
          out[pos] = out[pos - rep0 - 1];
          ++pos;
          continue;
        }
      } else {
        // The distance used moves to the front and those before it slide back by one: from a, b,
        // c, d a pick of rep2 leaves c, a, b, d.
        std::uint32_t dist;
        if (!bit(m.is_rep_g1[state])) {
          dist = rep1;
        } else {
          if (!bit(m.is_rep_g2[state])) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      len = length(m.rep_len, pos_state);
      state = state < 7 ? 8 : 11;
      if (rep0 >= rel) {
        status = Status::beyond_dictionary;
        break;
      }
    }
    std::size_t n = std::min<std::size_t>(len + 2, target - pos);
    std::uint8_t* dst = out + pos;
    const std::uint8_t* src = dst - rep0 - 1;
    // rep0 of 7 means eight bytes apart. The spare 8 bytes hold the overshoot: for n = 10 two
    // copies write 16 bytes, six past the match.
    if (rep0 >= 7 && o.buf.size() - pos >= n + 8) {
      // Eight bytes at a time: each read lies wholly before its write, and
      // the few bytes written past the match are overwritten later (they lie
      // past the decoded length).
      for (std::size_t i = 0; i < n; i += 8) std::memcpy(dst + i, src + i, 8);
      pos += n;
    } else if (rep0 + 1 >= n) {
      pos += n;
      std::memcpy(dst, src, n);
    } else {
      pos += n;
      // Source and target overlap, so the copy must go byte by byte: with rep0 0 and n 5 the last
      // byte is repeated five times.
      do *dst++ = *src++;
      while (--n);
    }
  }

  rc.range = range;
  rc.code = code;
  rc.in = in;
  rc.exhausted = exhausted;
  o.pos = pos;
  d.state = state;
  d.rep[0] = rep0;
  d.rep[1] = rep1;
  d.rep[2] = rep2;
  d.rep[3] = rep3;
  return status;
}

detail::DecodeOutcome fail(Output&& o, std::string message, bool always = false) {
  detail::DecodeOutcome r;
  r.error_at = o.pos;
  r.out = std::move(o).finish();
  r.error = std::move(message);
  r.error_always = always;
  return r;
}

detail::DecodeOutcome done(Output&& o) {
  detail::DecodeOutcome r;
  r.out = std::move(o).finish();
  return r;
}

}  // namespace

std::expected<LzmaProps, std::string> lzma_props_from_byte(std::uint8_t b) {
  // The byte packs (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224. 0x5D is 93, which
  // gives lc 3, lp 0 and pb 2.
  if (b > 224) return std::unexpected(std::string("lzma: bad properties byte"));
  LzmaProps p;
  p.lc = b % 9;
  p.lp = (b / 9) % 5;
  p.pb = b / 45;
  return p;
}

namespace detail {

// Only the first properties byte is used, and the whole output serves as dictionary. Decoding ends
// at the bound or at an end marker, whichever comes first.
DecodeOutcome lzma_decode_outcome(std::span<const std::uint8_t> props, std::span<const std::uint8_t> input,
                                  std::uint64_t bound) {
  if (props.empty()) {
    DecodeOutcome r;
    r.error = "lzma: missing properties";
    r.error_always = true;
    return r;
  }
  auto p = lzma_props_from_byte(props[0]);
  if (!p) {
    DecodeOutcome r;
    r.error = p.error();
    r.error_always = true;
    return r;
  }
  RangeState rc;
  if (!range_init(rc, input)) {
    DecodeOutcome r;
    r.error = "lzma: bad range-coder header";
    r.error_always = true;
    return r;
  }
  Output o(bound);
  auto d = std::make_unique<Decoder>();
  d->reset(*p);
  const Status s = decode_symbols(*d, rc, o, 0, std::size_t(std::min<std::uint64_t>(bound, SIZE_MAX)));
  if (s != Status::reached_target && s != Status::end_marker) return fail(std::move(o), status_message(s));
  return done(std::move(o));
}

DecodeOutcome lzma2_decode_outcome(std::span<const std::uint8_t> input, std::uint64_t bound) {
  Output o(bound);
  std::unique_ptr<Decoder> d;
  std::size_t at = 0;
  std::size_t dict_start = 0;
  const std::size_t n = input.size();
  while (o.pos < bound) {
    if (at >= n) return fail(std::move(o), "lzma2: truncated");
    const unsigned c = input[at++];
    if (c == 0x00) break;
    if (c == 0x01 || c == 0x02) {
      if (n - at < 2) return fail(std::move(o), "lzma2: truncated");
      const std::size_t size = ((std::size_t(input[at]) << 8) | input[at + 1]) + 1;
      at += 2;
      if (n - at < size) return fail(std::move(o), "lzma2: truncated stored chunk");
      if (c == 0x01) dict_start = o.pos;
      const std::size_t take = std::size_t(std::min<std::uint64_t>(size, bound - o.pos));
      o.reserve_more(take);
      std::memcpy(o.buf.data() + o.pos, input.data() + at, take);
      o.pos += take;
      at += size;
      continue;
    }
    if (c < 0x80) return fail(std::move(o), "lzma2: bad control byte");
    if (n - at < 4) return fail(std::move(o), "lzma2: truncated");
    // The low five control bits extend the size to 21 bits, so a chunk unpacks to at most 2 MiB.
    // E0 00 FF is mode 3 with 256 bytes.
    const std::size_t unpacked = ((std::size_t(c & 0x1F) << 16) | (std::size_t(input[at]) << 8) | input[at + 1]) + 1;
    const std::size_t packed = ((std::size_t(input[at + 2]) << 8) | input[at + 3]) + 1;
    at += 4;
    // Mode 0 resets nothing, 1 resets the state, 2 also brings new properties, and 3 restarts the
    // dictionary as well.
    const unsigned mode = (c >> 5) & 3;
    if (mode == 3) dict_start = o.pos;
    if (mode >= 2) {
      if (at >= n) return fail(std::move(o), "lzma2: truncated");
      auto p = lzma_props_from_byte(input[at++]);
      if (!p) return fail(std::move(o), p.error());
      if (p->lc + p->lp > 4) return fail(std::move(o), "lzma2: lc+lp > 4");
      if (!d) d = std::make_unique<Decoder>();
      d->reset(*p);
    } else if (mode == 1) {
      if (!d) return fail(std::move(o), "lzma2: state reset before properties");
      d->reset();
    }
    // Catches mode 0 in the first LZMA chunk, when there are no probabilities to go on with.
    if (!d) return fail(std::move(o), "lzma2: chunk before properties");
    if (n - at < packed) return fail(std::move(o), "lzma2: truncated chunk");
    RangeState rc;
    // The range coder starts anew in every chunk, on a slice of just `packed` bytes, so it cannot
    // read into the next chunk.
    if (!range_init(rc, input.subspan(at, packed))) return fail(std::move(o), "lzma: bad range-coder header");
    const std::size_t target = std::size_t(std::min<std::uint64_t>(bound, std::uint64_t(o.pos) + unpacked));
    const Status s = decode_symbols(*d, rc, o, dict_start, target);
    // An end marker closes its own chunk only: the chunk's header already
    // says where the next one starts.
    if (s != Status::reached_target && s != Status::end_marker) return fail(std::move(o), status_message(s));
    at += packed;
  }
  return done(std::move(o));
}

}  // namespace detail

namespace {
std::expected<Bytes, std::string> plain(detail::DecodeOutcome&& r) {
  if (r.failed()) return std::unexpected(std::move(r.error));
  return std::move(r.out);
}
}  // namespace

std::expected<Bytes, std::string> lzma_decode(std::span<const std::uint8_t> props,
                                              std::span<const std::uint8_t> input, std::uint64_t bound) {
  return plain(detail::lzma_decode_outcome(props, input, bound));
}

std::expected<Bytes, std::string> lzma2_decode(std::span<const std::uint8_t> input, std::uint64_t bound) {
  return plain(detail::lzma2_decode_outcome(input, bound));
}

}  // namespace tovel::sbsar
