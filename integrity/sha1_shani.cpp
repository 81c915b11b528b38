// SHA-1 compression with the x86 SHA extensions, picked at run time when the CPU has them.
#include "integrity/sha1.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#define SHA1_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// Four rounds, group G of 20. The message schedule runs three groups ahead in
// a ring of four vectors; `cur` carries the E term into this group's rounds.
template <int G>
SHA1_TARGET inline __attribute__((always_inline)) void four_rounds(__m128i& abcd, __m128i& cur,
                                                                   __m128i& next, __m128i* m) {
  cur = _mm_sha1nexte_epu32(cur, m[G % 4]);
  next = abcd;
  if (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
  abcd = _mm_sha1rnds4_epu32(abcd, cur, G / 5);
  if (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
  if (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

SHA1_TARGET void sha1_blocks_shani(uint32_t h[5], const unsigned char* blocks, size_t count) {
  const __m128i kByteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  __m128i e1;
  __m128i m[4];
  for (; count > 0; --count, blocks += kSha1BlockBytes) {
    const __m128i abcd_saved = abcd;
    const __m128i e0_saved = e0;
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
                              kByteSwap);
    }
    e0 = _mm_add_epi32(e0, m[0]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    four_rounds<1>(abcd, e1, e0, m);
    four_rounds<2>(abcd, e0, e1, m);
    four_rounds<3>(abcd, e1, e0, m);
    four_rounds<4>(abcd, e0, e1, m);
    four_rounds<5>(abcd, e1, e0, m);
    four_rounds<6>(abcd, e0, e1, m);
    four_rounds<7>(abcd, e1, e0, m);
    four_rounds<8>(abcd, e0, e1, m);
    four_rounds<9>(abcd, e1, e0, m);
    four_rounds<10>(abcd, e0, e1, m);
    four_rounds<11>(abcd, e1, e0, m);
    four_rounds<12>(abcd, e0, e1, m);
    four_rounds<13>(abcd, e1, e0, m);
    four_rounds<14>(abcd, e0, e1, m);
    four_rounds<15>(abcd, e1, e0, m);
    four_rounds<16>(abcd, e0, e1, m);
    four_rounds<17>(abcd, e1, e0, m);
    four_rounds<18>(abcd, e0, e1, m);
    four_rounds<19>(abcd, e1, e0, m);
    e0 = _mm_sha1nexte_epu32(e0, e0_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool cpu_has_sha_extensions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3_and_sse41 = (c & bit_SSSE3) && (c & bit_SSE4_1);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3_and_sse41 && (b & bit_SHA);
}

}  // namespace

Sha1BlocksFn sha1_blocks_accelerated() {
  return cpu_has_sha_extensions() ? sha1_blocks_shani : nullptr;
}

#else

Sha1BlocksFn sha1_blocks_accelerated() { return nullptr; }

#endif
