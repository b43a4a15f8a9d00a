/*
 * Computes BLAKE3 chaining values for runs of the input and folds them pairwise up to the root
 * digest. A run's whole chunks are hashed in one batched call, a short last chunk is hashed on its
 * own, and join_level then halves the packed list until one value is left. The root step takes the
 * values of all runs in input order, halves them the same way but stops at two, because only the
 * last compression may carry the ROOT flag. Everything lives in the callers' buffers and on the
 * stack, so threads can work on separate runs at once.
 */
#include "blake3_tree.h"

#include <string.h>

#include "blake3_impl.h"

static void cv_of_partial_chunk(const uint8_t* input, size_t len, uint64_t chunk, uint8_t out[32]) {
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  size_t done = 0;
  uint8_t flags = CHUNK_START;
  for (;;) {
    // For 100 bytes this takes 64 with CHUNK_START, then 36 zero-padded with CHUNK_END; up to 64
    // bytes make one block with both flags.
    size_t take = len - done > BLAKE3_BLOCK_LEN ? BLAKE3_BLOCK_LEN : len - done;
    uint8_t block[BLAKE3_BLOCK_LEN] = {0};
    memcpy(block, input + done, take);
    done += take;
    if (done == len) flags |= CHUNK_END;
    blake3_compress_in_place(cv, block, (uint8_t)take, chunk, flags);
    flags = 0;
    if (done == len) break;
  }
  store_cv_words(out, cv);
}

// One level up: pairs of adjacent values become their parents, an odd last
// value is carried. Answers the new count; values stay packed at the start.
static size_t join_level(uint8_t* cvs, size_t count) {
  const uint8_t* inputs[MAX_SIMD_DEGREE_OR_2 * 8];
  size_t pairs = count / 2;
  size_t done = 0;
  while (done < pairs) {
    size_t batch = pairs - done;
    if (batch > sizeof inputs / sizeof inputs[0]) batch = sizeof inputs / sizeof inputs[0];
    uint8_t out[sizeof inputs / sizeof inputs[0] * BLAKE3_OUT_LEN];
    for (size_t i = 0; i < batch; ++i) inputs[i] = cvs + (done + i) * 2 * BLAKE3_OUT_LEN;
    blake3_hash_many(inputs, batch, 1, IV, 0, false, PARENT, 0, 0, out);
    // Packing in place is sound because the write position never passes the next unread pair,
    // which starts at twice that offset.
    memcpy(cvs + done * BLAKE3_OUT_LEN, out, batch * BLAKE3_OUT_LEN);
    done += batch;
  }
  if (count % 2) memmove(cvs + pairs * BLAKE3_OUT_LEN, cvs + (count - 1) * BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
  return pairs + count % 2;
}

void tovel_blake3_subtree_cv(const uint8_t* input, size_t len, uint64_t first_chunk, uint8_t cv_out[32]) {
  uint8_t cvs[TOVEL_BLAKE3_MAX_RUN / BLAKE3_CHUNK_LEN * BLAKE3_OUT_LEN];
  enum { kMaxChunks = TOVEL_BLAKE3_MAX_RUN / BLAKE3_CHUNK_LEN };
  if (len > TOVEL_BLAKE3_MAX_RUN) len = TOVEL_BLAKE3_MAX_RUN;  // callers never pass more
  size_t whole = len / BLAKE3_CHUNK_LEN;
  size_t rest = len % BLAKE3_CHUNK_LEN;
  const uint8_t* inputs[kMaxChunks] = {0};
  for (size_t i = 0; i < whole; ++i) inputs[i] = input + i * BLAKE3_CHUNK_LEN;
  blake3_hash_many(inputs, whole, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, first_chunk, true, 0, CHUNK_START,
                   CHUNK_END, cvs);
  size_t count = whole;
  // With 2560 bytes, two whole chunks and this 512-byte one give count 3, which joins to 2 and
  // then 1.
  if (rest) cv_of_partial_chunk(input + whole * BLAKE3_CHUNK_LEN, rest, first_chunk + whole, cvs + count++ * 32);
  while (count > 1) count = join_level(cvs, count);
  memcpy(cv_out, cvs, BLAKE3_OUT_LEN);
}

void tovel_blake3_root_of(uint8_t* cvs, size_t count, uint8_t digest_out[32]) {
  while (count > 2) count = join_level(cvs, count);
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, cvs, BLAKE3_BLOCK_LEN, 0, PARENT | ROOT);
  store_cv_words(digest_out, cv);
}
