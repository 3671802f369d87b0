// The checksums with zlib's values: CRC-32 by carry-less multiplication and Adler-32 with AVX2
// where the processor has them (asked at run time), Adler-32 with SSE2 else; zlib's own otherwise.
#include "checksums.h"

#include <zlib.h>

#include "simd.h"

// GRENDLOCK_NO_CPU_DISPATCH leaves the processor's features unasked: the tests' way to the others.
#if defined(GRENDLOCK_SSE2) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(GRENDLOCK_NO_CPU_DISPATCH)
#define GRENDLOCK_X86_TARGETS 1
#include <immintrin.h>
#endif

namespace grendlock {

namespace {

[[maybe_unused]] constexpr uint64_t kAdlerBase = 65521;

#ifdef GRENDLOCK_X86_TARGETS
#define GRENDLOCK_WITH_CLMUL __attribute__((target("pclmul,sse2")))

GRENDLOCK_WITH_CLMUL inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// 128 bits of the register carried `k` further on (both halves), then the next 128 added.
GRENDLOCK_WITH_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The reflected CRC-32 folded 64 bytes a step, then reduced to 32 bits (Barrett), as in Intel's
// description of CRC computation with PCLMULQDQ. `crc` is the register, not zlib's inverted
// value; `n` is a multiple of 16, at least 64.
GRENDLOCK_WITH_CLMUL uint32_t clmulCrc(uint32_t crc, const unsigned char* p, size_t n) {
  // x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32) and x^64 modulo the polynomial, reflected
  // and shifted by one; the polynomial and its Barrett constant, reflected.
  const __m128i fold4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i fold1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i fold64 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = fold(x0, fold4, load(p));
    x1 = fold(x1, fold4, load(p + 16));
    x2 = fold(x2, fold4, load(p + 32));
    x3 = fold(x3, fold4, load(p + 48));
  }
  x0 = fold(fold(fold(x0, fold1, x1), fold1, x2), fold1, x3);
  for (; n >= 16; p += 16, n -= 16) x0 = fold(x0, fold1, load(p));
  // 128 bits to 64, to 32, then the remainder.
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, fold1, 0x10), _mm_srli_si128(x0, 8));
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), fold64, 0x00),
                     _mm_srli_si128(x0, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(x0, t), 4)));
}

bool hasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul");
  return has;
}

// Adler-32's two sums carried over `n` bytes (a multiple of 32) with AVX2: s1 gains the bytes'
// sum, s2 gains 32 * s1 before each step of 32 bytes plus their sum weighted 32 down to 1. A
// reduction every 1024 steps keeps every lane below 2^32.
__attribute__((target("avx2"))) void adlerAvx2(uint64_t& s1, uint64_t& s2, const unsigned char* p,
                                               size_t n) {
  const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi16(1);
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 32) {
    const size_t steps = n / 32 < 1024 ? n / 32 : 1024;
    __m256i sums = zero, before = zero, weighted = zero;
    for (size_t j = 0; j < steps; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * j));
      before = _mm256_add_epi32(before, sums);
      sums = _mm256_add_epi32(sums, _mm256_sad_epu8(x, zero));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
    }
    uint32_t a[8], b[8], c[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), sums);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), before);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c), weighted);
    uint64_t sum = 0, earlier = 0, weightedSum = 0;
    for (int k = 0; k < 8; ++k) {
      sum += a[k];  // _mm256_sad_epu8 leaves four 64-bit lanes, their high halves 0
      earlier += b[k];
      weightedSum += c[k];
    }
    s2 = (s2 + 32 * steps * s1 + 32 * earlier + weightedSum) % kAdlerBase;
    s1 = (s1 + sum) % kAdlerBase;
    p += 32 * steps;
    n -= 32 * steps;
  }
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

uint32_t crc32Of(uint32_t crc, const unsigned char* p, size_t n) {
#ifdef GRENDLOCK_X86_TARGETS
  if (n >= 64 && hasClmul()) {
    const size_t folded = n & ~size_t{15};
    crc = ~clmulCrc(~crc, p, folded);
    p += folded;
    n -= folded;
  }
#endif
  // zlib takes at most 4 GiB a call
  while (n > 0) {
    const uInt part = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    crc = static_cast<uint32_t>(crc32(crc, p, part));
    p += part;
    n -= part;
  }
  return crc;
}

uint32_t adler32Of(const unsigned char* p, size_t n) {
#ifdef GRENDLOCK_SSE2
  constexpr uint64_t kBase = kAdlerBase;
  uint64_t s1 = 1, s2 = 0;
#ifdef GRENDLOCK_X86_TARGETS
  if (n >= 32 && hasAvx2()) {
    const size_t whole = n & ~size_t{31};
    adlerAvx2(s1, s2, p, whole);
    p += whole;
    n -= whole;
  }
#endif
  // Sixteen bytes a step: s1 gains their sum, s2 gains 16 * s1 before them plus their sum
  // weighted 16 down to 1. 347 steps at most between reductions keep every lane below 2^32.
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i high = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 16) {
    const size_t steps = n / 16 < 347 ? n / 16 : 347;
    // The weighted sums of the two halves apart: one chain of additions each.
    __m128i sums = zero, before = zero, weightedLow = zero, weightedHigh = zero;
    for (size_t j = 0; j < steps; ++j) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
      before = _mm_add_epi32(before, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(x, zero));
      weightedLow = _mm_add_epi32(weightedLow, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), low));
      weightedHigh = _mm_add_epi32(weightedHigh, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), high));
    }
    const __m128i weighted = _mm_add_epi32(weightedLow, weightedHigh);
    uint32_t a[4], b[4], c[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a), sums);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), before);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c), weighted);
    const uint64_t sum = uint64_t{a[0]} + a[2];  // _mm_sad_epu8 leaves two 64-bit lanes
    const uint64_t earlier = uint64_t{b[0]} + b[2];
    const uint64_t weights = uint64_t{c[0]} + c[1] + c[2] + c[3];
    s2 = (s2 + 16 * steps * s1 + 16 * earlier + weights) % kBase;
    s1 = (s1 + sum) % kBase;
    p += 16 * steps;
    n -= 16 * steps;
  }
  for (; n > 0; --n) {
    s1 += *p++;
    s2 += s1;
  }
  return static_cast<uint32_t>(((s2 % kBase) << 16) | (s1 % kBase));
#else
  return static_cast<uint32_t>(adler32_z(1, p, n));
#endif
}

}  // namespace grendlock
