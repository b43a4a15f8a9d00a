/*
 * Turns calls such as literal, match and rep into packed LZMA bytes. A symbol method codes its
 * choices through bit, tree, reverse or direct, which narrow low_ and range_; shift_low moves
 * settled bytes into packed_, and finish hands them over. Calls that yield data also append it to
 * out_, whose length and last byte, with state_ and rep_, choose the probabilities for the next
 * symbol. Where a chunk changes the dictionary or resets the state, call set_output or reset_state
 * before writing its symbols.
 */
#pragma once
// A minimal LZMA symbol writer for tests: it mirrors the decoder's model
// (same probabilities, states and reps) and range-encodes chosen symbols, so
// a test can build streams no real encoder writes (matches before the
// dictionary start, rep matches at the start, chunks that continue a state
// across a dictionary reset).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tovel::sbsar::testing {

class LzmaWriter {
 public:
  explicit LzmaWriter(unsigned lc = 3, unsigned lp = 0, unsigned pb = 2) : lc_(lc), lp_(lp), pb_(pb) {
    literal_.assign(std::size_t(0x300) << (lc + lp), 1024);
    reset_state();
  }

  // Probabilities, state and reps back to their start (LZMA2 state reset).
  void reset_state() {
    // 1024 of 2048 is an even chance. Output, dictionary start and range coder are left alone.
    std::fill(std::begin(is_match_[0]), std::end(is_match_[11]), 1024);
    for (auto* a : {is_rep_, g0_, g1_, g2_}) std::fill(a, a + 12, 1024);
    std::fill(std::begin(rep0_long_[0]), std::end(rep0_long_[11]), 1024);
    std::fill(std::begin(slot_[0]), std::end(slot_[3]), 1024);
    std::fill(std::begin(special_), std::end(special_), 1024);
    std::fill(std::begin(align_), std::end(align_), 1024);
    len_ = Len{};
    rep_len_ = Len{};
    std::fill(literal_.begin(), literal_.end(), 1024);
    state_ = 0;
    rep_[0] = rep_[1] = rep_[2] = rep_[3] = 0;
  }
  // Where the decoder's dictionary now starts (after a stored chunk 0x01 or a
  // chunk with dictionary reset); `out` is everything decoded before.
  void set_output(std::string out, std::size_t dict_start) {
    out_ = std::move(out);
    dict_start_ = dict_start;
  }

  void literal(std::uint8_t b) {
    bit(is_match_[state_][pos_state()], 0);
    const std::size_t rel = out_.size() - dict_start_;
    const unsigned prev = rel ? static_cast<unsigned char>(out_.back()) : 0u;
    // The low lp bits of the position and the top lc bits of the previous byte pick a 0x300-entry
    // table: with lc 3, lp 0 and previous byte 0x61, table 3.
    std::uint16_t* probs = &literal_[0x300 * (((rel & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_)))];
    unsigned sym = 1;
    if (state_ < 7) {
      for (int i = 7; i >= 0; --i) {
        const unsigned v = (b >> i) & 1;
        bit(probs[sym], v);
        sym = (sym << 1) | v;
      }
    } else {
      unsigned match_byte = rep_[0] < rel ? static_cast<unsigned char>(out_[out_.size() - rep_[0] - 1]) : 0u;
      unsigned offs = 0x100;
      for (int i = 7; i >= 0; --i) {
        const unsigned v = (b >> i) & 1;
        match_byte <<= 1;
        const unsigned mb = match_byte & offs;
        bit(probs[offs + mb + sym], v);
        sym = (sym << 1) | v;
        // offs stays 0x100 while the coded bits agree with the match byte and becomes 0 at the
        // first difference; from then on the plain tree at probs[sym] is used.
        offs &= v ? mb : ~mb;
      }
    }
    out_ += char(b);
    state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
  }

  // A match of len (2 to 273) bytes at distance dist + 1.
  void match(std::uint32_t dist, unsigned len) {
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 0);
    encode_len(len_, len - 2, ps);
    state_ = state_ < 7 ? 7 : 10;
    encode_distance(dist, len - 2);
    // The reps must be shifted before copy, which reads its distance from rep_[0].
    rep_[3] = rep_[2];
    rep_[2] = rep_[1];
    rep_[1] = rep_[0];
    rep_[0] = dist;
    copy(len);
  }
  void end_marker() {
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 0);
    encode_len(len_, 0, ps);
    state_ = state_ < 7 ? 7 : 10;
    // This distance marks the end; nothing is copied and the reps stay as they are.
    encode_distance(0xFFFFFFFFu, 0);
  }
  void short_rep() {
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 1);
    bit(g0_[state_], 0);
    bit(rep0_long_[state_][ps], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(1);
  }
  // A long rep match with rep 0 to 3.
  void rep(unsigned which, unsigned len) {
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 1);
    if (which == 0) {
      bit(g0_[state_], 0);
      bit(rep0_long_[state_][ps], 1);
    } else {
      bit(g0_[state_], 1);
      // Read before the shifts below overwrite it: reps A B C D become C A B D for rep 2 and D A B
      // C for rep 3.
      const std::uint32_t d = rep_[which];
      if (which == 1) {
        bit(g1_[state_], 0);
      } else {
        bit(g1_[state_], 1);
        bit(g2_[state_], which == 3);
        if (which == 3) rep_[3] = rep_[2];
        rep_[2] = rep_[1];
      }
      rep_[1] = rep_[0];
      rep_[0] = d;
    }
    encode_len(rep_len_, len - 2, ps);
    state_ = state_ < 7 ? 8 : 11;
    copy(len);
  }

  // Flushes the range coder: the packed bytes of one stream or chunk. The
  // model goes on; the next symbols start a new range coder.
  std::vector<std::uint8_t> finish() {
    // Five shifts push out the held-back byte and the four bytes of low_.
    for (int i = 0; i < 5; ++i) shift_low();
    std::vector<std::uint8_t> r = std::move(packed_);
    packed_.clear();
    low_ = 0;
    range_ = 0xFFFFFFFFu;
    cache_ = 0;
    cache_size_ = 1;
    return r;
  }
  const std::string& output() const { return out_; }

 private:
  struct Len {
    Len() {
      choice = choice2 = 1024;
      std::fill(&low[0][0], &low[0][0] + 16 * 8, 1024);
      std::fill(&mid[0][0], &mid[0][0] + 16 * 8, 1024);
      std::fill(high, high + 256, 1024);
    }
    std::uint16_t choice, choice2, low[16][8], mid[16][8], high[256];
  };

  unsigned pos_state() const { return unsigned((out_.size() - dict_start_) & ((1u << pb_) - 1)); }

  void copy(unsigned len) {
    for (unsigned i = 0; i < len; ++i) {
      const std::size_t rel = out_.size() - dict_start_;
      // Going byte by byte lets a match read what it has just written. A source before the
      // dictionary start gives 0, so tests can encode invalid distances.
      out_ += rep_[0] < rel ? out_[out_.size() - rep_[0] - 1] : '\0';
    }
  }

  void shift_low() {
    // A carry can still change the last byte, so it waits in cache_ together with the 0xFF bytes
    // after it. Cache 0x12 and cache_size_ 3 with a carry give 13 00 00.
    if (std::uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      std::uint8_t temp = cache_;
      do {
        packed_.push_back(std::uint8_t(temp + std::uint8_t(low_ >> 32)));
        temp = 0xFF;
      } while (--cache_size_ != 0);
      cache_ = std::uint8_t(std::uint32_t(low_) >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }
  void bit(std::uint16_t& p, unsigned v) {
    // p is the chance of a 0 in 2048ths. For p 1024 and a full range, bound is 0x7FFFFC00; p then
    // moves by 32, to 1056 after a 0 or 992 after a 1.
    const std::uint32_t bound = (range_ >> 11) * p;
    if (!v) {
      range_ = bound;
      p = std::uint16_t(p + ((2048u - p) >> 5));
    } else {
      low_ += bound;
      range_ -= bound;
      p = std::uint16_t(p - (p >> 5));
    }
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
  void direct(std::uint32_t value, unsigned n) {
    for (int i = int(n) - 1; i >= 0; --i) {
      range_ >>= 1;
      if ((value >> i) & 1) low_ += range_;
      while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
      }
    }
  }
  void tree(std::uint16_t* probs, unsigned nbits, unsigned sym) {
    // m starts at 1 and gathers the bits sent: the value 5 in 3 bits uses nodes 1, 3 and 6.
    unsigned m = 1;
    for (int i = int(nbits) - 1; i >= 0; --i) {
      const unsigned v = (sym >> i) & 1;
      bit(probs[m], v);
      m = (m << 1) | v;
    }
  }
  void reverse(std::uint16_t* probs, unsigned nbits, std::uint32_t sym) {
    unsigned m = 1;
    for (unsigned i = 0; i < nbits; ++i) {
      const unsigned v = sym & 1;
      sym >>= 1;
      bit(probs[m], v);
      m = (m << 1) | v;
    }
  }
  // len0 is the length minus 2: length 11 goes to mid as 1, length 273 to high as 255.
  void encode_len(Len& l, unsigned len0, unsigned ps) {
    if (len0 < 8) {
      bit(l.choice, 0);
      tree(l.low[ps], 3, len0);
    } else if (len0 < 16) {
      bit(l.choice, 1);
      bit(l.choice2, 0);
      tree(l.mid[ps], 3, len0 - 8);
    } else {
      bit(l.choice, 1);
      bit(l.choice2, 1);
      tree(l.high, 8, len0 - 16);
    }
  }
  void encode_distance(std::uint32_t dist, unsigned len0) {
    const unsigned len_state = std::min(len0, 3u);
    unsigned slot;
    if (dist < 4) {
      slot = dist;
    } else {
      unsigned n = 31;
      while (!((dist >> n) & 1)) --n;
      // Twice the index of the top bit, plus the bit below it: 10 is 1010 in binary, so slot 6,
      // which gives base 8 and a remainder of 2 below.
      slot = (n << 1) | ((dist >> (n - 1)) & 1);
    }
    tree(slot_[len_state], 6, slot);
    if (slot < 4) return;
    const unsigned ndb = (slot >> 1) - 1;
    const std::uint32_t base = (2u | (slot & 1u)) << ndb;
    const std::uint32_t reduced = dist - base;
    if (slot < 14) {
      // The offset packs the trees of slots 4 to 13 into one array: slot 13 has base 96 and nodes
      // up to 31, so 96 - 13 + 31 = 114 is the last index.
      reverse(special_ + base - slot, ndb, reduced);
    } else {
      direct(reduced >> 4, ndb - 4);
      reverse(align_, 4, reduced & 15);
    }
  }

  unsigned lc_, lp_, pb_;
  std::uint16_t is_match_[12][16], is_rep_[12], g0_[12], g1_[12], g2_[12], rep0_long_[12][16];
  std::uint16_t slot_[4][64], special_[115], align_[16];
  Len len_, rep_len_;
  std::vector<std::uint16_t> literal_;
  unsigned state_ = 0;
  // Recent distances minus one, newest first.
  std::uint32_t rep_[4];
  std::string out_;
  std::size_t dict_start_ = 0;

  // 64 bits wide so that a carry shows in bit 32.
  std::uint64_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint8_t cache_ = 0;
  std::uint64_t cache_size_ = 1;
  std::vector<std::uint8_t> packed_;
};

}  // namespace tovel::sbsar::testing
