#include "util/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TINTMILL_CRC32_FOLDING 1
#endif

namespace tintmill {
namespace {

uint32_t ZlibCrc32(uint32_t crc, const char* data, size_t n) {
  uLong sum = crc;
  // zlib takes lengths as uInt.
  while (n > 0) {
    const size_t piece = std::min<size_t>(n, UINT_MAX);
    sum = crc32(sum, reinterpret_cast<const Bytef*>(data),
                static_cast<uInt>(piece));
    data += piece;
    n -= piece;
  }
  return static_cast<uint32_t>(sum);
}

#ifdef TINTMILL_CRC32_FOLDING
// Carry-less multiplication folds the data into four 128-bit lanes, 64
// bytes a round, and then the lanes into 32 bits: the method of Gopal et
// al., "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ
// Instruction" (Intel, 2009), with its constants for the bit-reflected
// ZIP polynomial. zlib's tables (1.2.13) take about 3.7 GB/s, which in a
// packet conversion cost almost as much as the colour filter; folding
// takes about 12 GB/s. Lengths below the folding's least, and what is
// left past the last whole lane, go to zlib.
constexpr size_t kFoldingMinimum = 64;
constexpr size_t kLane = 16;

// x^(4*128+32) and x^(4*128-32) mod P, for folding a lane 64 bytes on.
alignas(16) constexpr uint64_t kFold4[2] = {0x0154442bd4, 0x01c6e41596};
// x^(128+32) and x^(128-32) mod P, for folding 16 bytes on.
alignas(16) constexpr uint64_t kFold1[2] = {0x01751997d0, 0x00ccaa009e};
// x^64 mod P, for folding 96 bits to 64.
alignas(16) constexpr uint64_t kFold64[2] = {0x0163cd6124, 0};
// P and the Barrett constant floor(x^64 / P), bit-reflected.
alignas(16) constexpr uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(
    __m128i lane, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Constants(
    const uint64_t* pair) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(pair));
}

// The CRC of `n` bytes (n >= 64, a multiple of 16) on from `crc`, in the
// inverted form the polynomial arithmetic works in.
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldCrc32(uint32_t crc,
                                                            const char* p,
                                                            size_t n) {
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(p + kLane);
  __m128i x3 = Load(p + 2 * kLane);
  __m128i x4 = Load(p + 3 * kLane);
  p += 4 * kLane;
  n -= 4 * kLane;
  const __m128i fold4 = Constants(kFold4);
  while (n >= 4 * kLane) {
    x1 = Fold(x1, fold4, Load(p));
    x2 = Fold(x2, fold4, Load(p + kLane));
    x3 = Fold(x3, fold4, Load(p + 2 * kLane));
    x4 = Fold(x4, fold4, Load(p + 3 * kLane));
    p += 4 * kLane;
    n -= 4 * kLane;
  }
  const __m128i fold1 = Constants(kFold1);
  x1 = Fold(x1, fold1, x2);
  x1 = Fold(x1, fold1, x3);
  x1 = Fold(x1, fold1, x4);
  while (n >= kLane) {
    x1 = Fold(x1, fold1, Load(p));
    p += kLane;
    n -= kLane;
  }
  // 128 bits to 64.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  x2 = _mm_clmulepi64_si128(x1, fold1, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, low32);
  x1 = _mm_clmulepi64_si128(x1, Constants(kFold64), 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // Barrett reduction to 32 bits.
  const __m128i barrett = Constants(kBarrett);
  x2 = _mm_and_si128(x1, low32);
  x2 = _mm_clmulepi64_si128(x2, barrett, 0x10);
  x2 = _mm_and_si128(x2, low32);
  x2 = _mm_clmulepi64_si128(x2, barrett, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool CpuFolds() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

const bool kCpuFolds = CpuFolds();
#endif

}  // namespace

uint32_t ExtendCrc32(uint32_t crc, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
#ifdef TINTMILL_CRC32_FOLDING
  if (kCpuFolds && n >= kFoldingMinimum) {
    const size_t folded = n / kLane * kLane;
    crc = ~FoldCrc32(~crc, p, folded);
    p += folded;
    n -= folded;
  }
#endif
  return ZlibCrc32(crc, p, n);
}

}  // namespace tintmill
