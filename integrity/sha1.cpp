#include "integrity/sha1.h"

#include <cstdlib>
#include <cstring>

Sha1State sha1_state;

namespace {

Sha1Allocator work_buffer_allocator = nullptr;

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Sha1BlocksFn pick_blocks_fn() {
  Sha1BlocksFn fast = sha1_blocks_accelerated();
  return fast != nullptr ? fast : sha1_blocks_portable;
}

Sha1BlocksFn blocks_fn = pick_blocks_fn();

}  // namespace

// The schedule lives in a 16-word ring: W[t] for t >= 16 overwrites W[t-16].
#define SHA1_W(t) w[(t)&15]
#define SHA1_SCHED(t) \
  (SHA1_W(t) = rotl(SHA1_W((t) + 13) ^ SHA1_W((t) + 8) ^ SHA1_W((t) + 2) ^ SHA1_W(t), 1))
#define SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define SHA1_ROUND(a, b, c, d, e, f, k, x)              \
  do {                                                  \
    (e) += rotl((a), 5) + f((b), (c), (d)) + (k) + (x); \
    (b) = rotl((b), 30);                                \
  } while (0)
#define SHA1_R0(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F0, 0x5A827999u, SHA1_W(t))
#define SHA1_R1(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F0, 0x5A827999u, SHA1_SCHED(t))
#define SHA1_R2(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F1, 0x6ED9EBA1u, SHA1_SCHED(t))
#define SHA1_R3(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F2, 0x8F1BBCDCu, SHA1_SCHED(t))
#define SHA1_R4(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_F1, 0xCA62C1D6u, SHA1_SCHED(t))
// Five rounds rotate the roles of a..e back to where they started.
#define SHA1_FIVE(R, t)      \
  R(a, b, c, d, e, (t));     \
  R(e, a, b, c, d, (t) + 1); \
  R(d, e, a, b, c, (t) + 2); \
  R(c, d, e, a, b, (t) + 3); \
  R(b, c, d, e, a, (t) + 4)

void sha1_blocks_portable(uint32_t h[5], const unsigned char* blocks, size_t count) {
  uint32_t w[16];
  for (; count > 0; --count, blocks += kSha1BlockBytes) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    SHA1_FIVE(SHA1_R0, 0);
    SHA1_FIVE(SHA1_R0, 5);
    SHA1_FIVE(SHA1_R0, 10);
    SHA1_R0(a, b, c, d, e, 15);
    SHA1_R1(e, a, b, c, d, 16);
    SHA1_R1(d, e, a, b, c, 17);
    SHA1_R1(c, d, e, a, b, 18);
    SHA1_R1(b, c, d, e, a, 19);
    SHA1_FIVE(SHA1_R2, 20);
    SHA1_FIVE(SHA1_R2, 25);
    SHA1_FIVE(SHA1_R2, 30);
    SHA1_FIVE(SHA1_R2, 35);
    SHA1_FIVE(SHA1_R3, 40);
    SHA1_FIVE(SHA1_R3, 45);
    SHA1_FIVE(SHA1_R3, 50);
    SHA1_FIVE(SHA1_R3, 55);
    SHA1_FIVE(SHA1_R4, 60);
    SHA1_FIVE(SHA1_R4, 65);
    SHA1_FIVE(SHA1_R4, 70);
    SHA1_FIVE(SHA1_R4, 75);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

void sha1_reset() {
  sha1_state.h[0] = 0x67452301u;
  sha1_state.h[1] = 0xEFCDAB89u;
  sha1_state.h[2] = 0x98BADCFEu;
  sha1_state.h[3] = 0x10325476u;
  sha1_state.h[4] = 0xC3D2E1F0u;
}

void sha1_block(const unsigned char* block) { blocks_fn(sha1_state.h, block, 1); }

void sha1_blocks(const unsigned char* blocks, size_t count) {
  blocks_fn(sha1_state.h, blocks, count);
}

void sha1_finish(const unsigned char* tail, size_t tail_len, uint64_t bit_count) {
  unsigned char last[2 * kSha1BlockBytes] = {};
  if (tail_len > 0) std::memcpy(last, tail, tail_len);
  last[tail_len] = 0x80;
  // Up to 55 bytes leave room for the 0x80 and the count in one block.
  const size_t blocks = tail_len <= 55 ? 1 : 2;
  unsigned char* count_at = last + blocks * kSha1BlockBytes - 8;
  for (int i = 0; i < 8; ++i) count_at[i] = static_cast<unsigned char>(bit_count >> (56 - 8 * i));
  sha1_blocks(last, blocks);
}

namespace {

bool read_exactly(FILE* stream, unsigned char* into, size_t count) {
  return std::fread(into, 1, count, stream) == count;
}

// The 64-byte path, for when the work buffer cannot be had.
int sha1_file_unbuffered(FILE* stream, uint64_t length) {
  unsigned char block[kSha1BlockBytes];
  sha1_reset();
  uint64_t remaining = length;
  while (remaining >= kSha1BlockBytes) {
    if (!read_exactly(stream, block, kSha1BlockBytes)) return -1;
    sha1_block(block);
    remaining -= kSha1BlockBytes;
  }
  const size_t tail = static_cast<size_t>(remaining);
  if (!read_exactly(stream, block, tail)) return -1;
  sha1_finish(block, tail, length * 8);
  return 0;
}

int sha1_file_buffered(FILE* stream, uint64_t length, unsigned char* buffer) {
  sha1_reset();
  uint64_t remaining = length;
  while (remaining >= kHashChunkBytes) {
    if (!read_exactly(stream, buffer, kHashChunkBytes)) return -1;
    sha1_blocks(buffer, kHashChunkBytes / kSha1BlockBytes);
    remaining -= kHashChunkBytes;
  }
  const size_t rest = static_cast<size_t>(remaining);
  if (!read_exactly(stream, buffer, rest)) return -1;
  const size_t whole = rest / kSha1BlockBytes;
  sha1_blocks(buffer, whole);
  sha1_finish(buffer + whole * kSha1BlockBytes, rest % kSha1BlockBytes, length * 8);
  return 0;
}

}  // namespace

int sha1_file(FILE* stream, uint64_t length) {
  // One spare block beyond the chunk, zero-filled.
  Sha1Allocator allocate = work_buffer_allocator != nullptr ? work_buffer_allocator : std::calloc;
  auto* buffer = static_cast<unsigned char*>(allocate(kHashChunkBytes + kSha1BlockBytes, 1));
  if (buffer == nullptr) return sha1_file_unbuffered(stream, length);
  const int result = sha1_file_buffered(stream, length, buffer);
  std::free(buffer);
  return result;
}

void sha1_set_allocator(Sha1Allocator allocator) { work_buffer_allocator = allocator; }

void sha1_set_engine(Sha1BlocksFn engine) {
  blocks_fn = engine != nullptr ? engine : pick_blocks_fn();
}

Sha1BlocksFn sha1_engine() { return blocks_fn; }
