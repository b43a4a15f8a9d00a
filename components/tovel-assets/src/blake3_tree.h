#pragma once
// Pieces of BLAKE3's tree mode for hashing one large file on several
// threads: each worker turns a run of whole chunks into the chaining value of
// its subtree, and the caller joins those values into the root digest. Built
// on the reference implementation's own compression functions.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes per chunk (the tree's leaf).
#define TOVEL_BLAKE3_CHUNK_LEN 1024
// The longest run one call takes (1 MiB).
#define TOVEL_BLAKE3_MAX_RUN (1024 * 1024)

// The chaining value of `len` bytes that start at chunk `first_chunk` and form
// one non-root subtree: `len` is a power-of-two number of whole chunks, or
// (for the last run of the input) any length above 0, whose chunks are then
// joined as the tree joins them, the odd one carried up.
void tovel_blake3_subtree_cv(const uint8_t* input, size_t len, uint64_t first_chunk, uint8_t cv_out[32]);

// Joins `count` subtree chaining values (in input order, each but the last
// covering the same power-of-two number of chunks, count >= 2) into the root
// digest (32 bytes). `cvs` is overwritten.
void tovel_blake3_root_of(uint8_t* cvs, size_t count, uint8_t digest_out[32]);

#ifdef __cplusplus
}
#endif
