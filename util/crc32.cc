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
// x^(16*128+32) and x^(16*128-32) mod P, for folding a lane 256 bytes on.
alignas(16) constexpr uint64_t kFold16[2] = {0x011542778a, 0x01322d1430};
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

// The sum of the four lanes, which stand for the bytes before `p`, and of
// the `n` bytes at `p` (a multiple of 16), in the inverted form the
// polynomial arithmetic works in.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t FinishFold(
    __m128i x1, __m128i x2, __m128i x3, __m128i x4, const char* p, size_t n) {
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
  return FinishFold(x1, x2, x3, x4, p, n);
}

// The same in 512-bit registers, where the CPU multiplies four lanes in
// one instruction: four registers fold 256 bytes a round, then fold into
// one, whose lanes finish as above. On a CPU with AVX-512 that took 54
// GB/s against the 13 of the 128-bit folding, on data in the second-level
// cache, as a conversion's windows are.
constexpr size_t kWideRegister = 4 * kLane;
constexpr size_t kWideRound = 4 * kWideRegister;
constexpr size_t kWideMinimum = kWideRound;
#define TINTMILL_CRC32_WIDE "avx512f,vpclmulqdq,pclmul,sse4.1"

__attribute__((target(TINTMILL_CRC32_WIDE))) inline __m512i FoldWide(
    __m512i lanes, __m512i constants, __m512i next) {
  return _mm512_ternarylogic_epi64(
      _mm512_clmulepi64_epi128(lanes, constants, 0x00),
      _mm512_clmulepi64_epi128(lanes, constants, 0x11), next, 0x96);
}

// A pair of constants in each of the four lanes.
__attribute__((target(TINTMILL_CRC32_WIDE))) inline __m512i WideConstants(
    const uint64_t* pair) {
  return _mm512_set_epi64(pair[1], pair[0], pair[1], pair[0], pair[1],
                          pair[0], pair[1], pair[0]);
}

__attribute__((target(TINTMILL_CRC32_WIDE))) inline __m512i LoadWide(
    const char* p) {
  return _mm512_loadu_si512(p);
}

// `n` >= kWideMinimum.
__attribute__((target(TINTMILL_CRC32_WIDE))) uint32_t FoldCrc32Wide(
    uint32_t crc, const char* p, size_t n) {
  __m512i z1 = _mm512_xor_si512(
      LoadWide(p), _mm512_castsi128_si512(
                       _mm_cvtsi32_si128(static_cast<int>(crc))));
  __m512i z2 = LoadWide(p + kWideRegister);
  __m512i z3 = LoadWide(p + 2 * kWideRegister);
  __m512i z4 = LoadWide(p + 3 * kWideRegister);
  p += kWideRound;
  n -= kWideRound;
  const __m512i fold16 = WideConstants(kFold16);
  while (n >= kWideRound) {
    z1 = FoldWide(z1, fold16, LoadWide(p));
    z2 = FoldWide(z2, fold16, LoadWide(p + kWideRegister));
    z3 = FoldWide(z3, fold16, LoadWide(p + 2 * kWideRegister));
    z4 = FoldWide(z4, fold16, LoadWide(p + 3 * kWideRegister));
    p += kWideRound;
    n -= kWideRound;
  }
  const __m512i fold4 = WideConstants(kFold4);
  z1 = FoldWide(z1, fold4, z2);
  z1 = FoldWide(z1, fold4, z3);
  z1 = FoldWide(z1, fold4, z4);
  while (n >= kWideRegister) {
    z1 = FoldWide(z1, fold4, LoadWide(p));
    p += kWideRegister;
    n -= kWideRegister;
  }
  // Through memory, since GCC 12 warns of the undefined register in the
  // intrinsics that extract a lane.
  alignas(kWideRegister) __m128i lanes[4];
  _mm512_store_si512(lanes, z1);
  return FinishFold(lanes[0], lanes[1], lanes[2], lanes[3], p, n);
}
#undef TINTMILL_CRC32_WIDE

bool CpuFolds() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool CpuFoldsWide() {
  return CpuFolds() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("vpclmulqdq");
}

const bool kCpuFolds = CpuFolds();
const bool kCpuFoldsWide = CpuFoldsWide();
#endif

}  // namespace

uint32_t ExtendCrc32(uint32_t crc, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
#ifdef TINTMILL_CRC32_FOLDING
  if (kCpuFolds && n >= kFoldingMinimum) {
    const size_t folded = n / kLane * kLane;
    crc = kCpuFoldsWide && folded >= kWideMinimum
              ? ~FoldCrc32Wide(~crc, p, folded)
              : ~FoldCrc32(~crc, p, folded);
    p += folded;
    n -= folded;
  }
#endif
  return ZlibCrc32(crc, p, n);
}

}  // namespace tintmill
