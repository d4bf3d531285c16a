/*
 * Checks the percentage and mark arithmetic in three ways: a table of worked cases, the edges of
 * MarkAfter and, where the compiler has a 128-bit type, random sizes against plain wide formulas.
 * The stress is on sizes where position * 100 would overflow 64 bits.
 */
#include "convert/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace tintmill {
namespace {

// One row serves two checks: `percent` is the result expected of PercentageAt and then the input
// to FirstMarkAbove.
struct MarkCase {
  uint64_t size;
  uint64_t position;
  uint64_t percent;      // Shown at `position`.
  uint64_t first_above;  // The first mark with a larger number.
};

// Worked out with exact arithmetic. Sizes around 2^64 / 100, where
// position * 100 no longer fits in 64 bits, and up to the largest; the
// last mark and the last byte of each.
const MarkCase kMarkCases[] = {
    {100u, 1u, 1, 100u},
    {100u, 99u, 99, 100u},
    {100u, 100u, 100, kNoMark},
    {101u, 100u, 99, kNoMark},
    {199u, 99u, 49, 100u},
    {199u, 100u, 50, kNoMark},
    {200u, 100u, 50, 200u},
    {200u, 199u, 99, 200u},
    {12345u, 100u, 0, 200u},
    {12345u, 12200u, 98, 12300u},
    {12345u, 12300u, 99, kNoMark},
    {12345u, 12345u, 100, kNoMark},
    {184467440737095515u, 100u, 0, 1844674407371000u},
    {184467440737095515u, 184467440737095500u, 99, kNoMark},
    {184467440737095515u, 184467440737095515u, 100, kNoMark},
    {184467440737095516u, 100u, 0, 1844674407371000u},
    {184467440737095516u, 184467440737095500u, 99, kNoMark},
    {184467440737095516u, 184467440737095516u, 100, kNoMark},
    {184467440737095517u, 99u, 0, 1844674407371000u},
    {184467440737095517u, 184467440737095500u, 99, kNoMark},
    {184467440737095517u, 184467440737095516u, 99, kNoMark},
    {9223372036854775808u, 9223372036854775800u, 99, kNoMark},
    {9223372036854775808u, 9223372036854775808u, 100, kNoMark},
    {10000000000000000000u, 100u, 0, 100000000000000000u},
    {10000000000000000000u, 9999999999999999900u, 99, 10000000000000000000u},
    {10000000000000000000u, 10000000000000000000u, 100, kNoMark},
    {18446744073709551615u, 1u, 0, 184467440737095600u},
    {18446744073709551615u, 18446744073709551500u, 99, kNoMark},
    {18446744073709551615u, 18446744073709551600u, 99, kNoMark},
    {18446744073709551615u, 18446744073709551615u, 100, kNoMark},
};

TEST(ProgressTest, ExactAtTheLimitsOf64Bits) {
  for (const MarkCase& c : kMarkCases) {
    EXPECT_EQ(PercentageAt(c.position, c.size), c.percent)
        << c.position << " of " << c.size;
    // For 12200 of 12345 the number is 98; 99 is reached from 12221.55, rounded up to 12222, so
    // the first mark above is 12300.
    EXPECT_EQ(FirstMarkAbove(c.percent, c.size), c.first_above)
        << c.percent << " of " << c.size;
  }
}

TEST(ProgressTest, MarkAfterStopsAtTheSize) {
  // A size below the spacing, where size - 100 would wrap around.
  EXPECT_EQ(MarkAfter(100, 99), kNoMark);
  EXPECT_EQ(MarkAfter(100, 199), kNoMark);
  EXPECT_EQ(MarkAfter(100, 200), 200u);
  // The last multiple of 100 that fits in 64 bits; a step beyond it would wrap to a small number.
  EXPECT_EQ(MarkAfter(18446744073709551500u, 18446744073709551615u),
            18446744073709551600u);
  EXPECT_EQ(MarkAfter(18446744073709551600u, 18446744073709551615u), kNoMark);
}

#ifdef __SIZEOF_INT128__
// Against 128-bit arithmetic where the compiler has it, over sizes of
// every magnitude.
TEST(ProgressTest, MatchesWideArithmetic) {
  // A fixed seed, so a failure comes back on the next run.
  std::mt19937_64 random(42);
  for (int round = 0; round < 200'000; ++round) {
    // Drawing the bit count first gives small sizes as good a chance as huge ones. It runs from 1
    // to 64, which keeps the shift below within 0 to 63; a shift by 64 would be undefined.
    const int bits = 1 + static_cast<int>(random() % 64);
    uint64_t size = random() >> (64 - bits);
    if (size == 0) size = 1;
    const uint64_t position = 1 + random() % size;
    using Wide = unsigned __int128;
    const uint64_t percent =
        static_cast<uint64_t>(Wide{position} * 100 / size);
    ASSERT_EQ(PercentageAt(position, size), percent)
        << position << " of " << size;
    // Both divisions round up. For percent 40 of size 250, 41 * 250 / 100 gives 103, and the next
    // multiple of 100 is 200, where the number is 80; at 100 it is still 40.
    const Wide needed = (Wide{percent + 1} * size + 99) / 100;
    const Wide mark = (needed + 99) / 100 * 100;
    // Compared while still wide, since near the largest sizes the mark can pass 2^64; it is
    // narrowed only once it is known to be within `size`.
    const uint64_t expected =
        percent >= 100 || mark > size ? kNoMark : static_cast<uint64_t>(mark);
    ASSERT_EQ(FirstMarkAbove(percent, size), expected)
        << percent << " of " << size;
  }
}
#endif

}  // namespace
}  // namespace tintmill
