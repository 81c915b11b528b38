// The program's own SHA-1 engine. One process-wide state: one digest at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Sha1State {
  uint32_t h[5];
};

// The digest in progress; H0 to H4 after sha1_finish.
extern Sha1State sha1_state;

constexpr size_t kSha1BlockBytes = 64;
constexpr size_t kHashChunkBytes = 1280000;  // 20000 blocks per read

void sha1_reset();
void sha1_block(const unsigned char* block);
// Compresses `count` consecutive blocks; the fast path for whole buffers.
void sha1_blocks(const unsigned char* blocks, size_t count);
// Pads the last 0 to 63 bytes and compresses them with the message's bit count.
void sha1_finish(const unsigned char* tail, size_t tail_len, uint64_t bit_count);
// Digests exactly `length` bytes from the stream's current position.
// Returns 0, or -1 as soon as a read comes up short.
int sha1_file(FILE* stream, uint64_t length);

// The portable compression, always available; sha1_blocks uses the CPU's SHA
// instructions instead when it has them.
void sha1_blocks_portable(uint32_t h[5], const unsigned char* blocks, size_t count);
// Null when the CPU lacks SHA instructions.
using Sha1BlocksFn = void (*)(uint32_t h[5], const unsigned char* blocks, size_t count);
Sha1BlocksFn sha1_blocks_accelerated();
// Overrides the engine picked at start-up; null restores it.
void sha1_set_engine(Sha1BlocksFn engine);
// The engine sha1_block and sha1_blocks call.
Sha1BlocksFn sha1_engine();

// Seam for the work buffer's allocation, so the 64-byte fallback can be exercised.
using Sha1Allocator = void* (*)(size_t count, size_t size);
void sha1_set_allocator(Sha1Allocator allocator);  // null restores calloc
