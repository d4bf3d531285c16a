#include "convert/progress.h"

namespace tintmill {
namespace {

constexpr uint64_t kPercentScale = 100;

// a * size / 100 rounded up, for a <= 100, which never exceeds `size`:
// with size = 100 * d + m, it is a * d plus a * m / 100 rounded up, and
// a * m stays below 10^4.
uint64_t ScaledUp(uint64_t a, uint64_t size) {
  const uint64_t d = size / kPercentScale;
  const uint64_t m = size % kPercentScale;
  return a * d + (a * m + kPercentScale - 1) / kPercentScale;
}

}  // namespace

uint64_t PercentageAt(uint64_t position, uint64_t size) {
  // The largest n with n * size <= position * 100, that is with
  // ScaledUp(n, size) <= position. position <= size bounds it by 100, and
  // position / (size / 100) from above, which is at most one too large
  // once size / 100 is above 100.
  const uint64_t d = size / kPercentScale;
  uint64_t n = d == 0 ? kPercentScale : position / d;
  if (n > kPercentScale) n = kPercentScale;
  while (n > 0 && ScaledUp(n, size) > position) --n;
  return n;
}

uint64_t FirstMarkAbove(uint64_t percent, uint64_t size) {
  if (percent >= kPercentScale) return kNoMark;
  // The number is above `percent` from position (percent + 1) * size / 100
  // rounded up on, and the first mark is that rounded up to a multiple of
  // the spacing.
  const uint64_t needed = ScaledUp(percent + 1, size);
  const uint64_t marks = needed / kMarkSpacing + (needed % kMarkSpacing != 0);
  if (marks > size / kMarkSpacing) return kNoMark;
  return marks * kMarkSpacing;
}

uint64_t MarkAfter(uint64_t mark, uint64_t size) {
  if (size < kMarkSpacing || mark > size - kMarkSpacing) return kNoMark;
  return mark + kMarkSpacing;
}

}  // namespace tintmill
