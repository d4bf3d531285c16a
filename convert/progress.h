#ifndef TINTMILL_CONVERT_PROGRESS_H_
#define TINTMILL_CONVERT_PROGRESS_H_

#include <cstdint>
#include <limits>

namespace tintmill {

// The running percentage of a conversion shows at the positions (1-based)
// that are multiples of this, when a unit starts there.
inline constexpr uint64_t kMarkSpacing = 100;
inline constexpr uint64_t kNoMark = std::numeric_limits<uint64_t>::max();

// The number shown at `position` of a packet of `size` bytes,
// position * 100 / size rounded down, for 0 < position <= size. Exact for
// every size, in 64-bit arithmetic.
uint64_t PercentageAt(uint64_t position, uint64_t size);

// The first mark of a packet of `size` bytes at which the number is above
// `percent`, or kNoMark when no mark up to `size` has one.
uint64_t FirstMarkAbove(uint64_t percent, uint64_t size);

// The mark after `mark`, or kNoMark past `size`.
uint64_t MarkAfter(uint64_t mark, uint64_t size);

}  // namespace tintmill

#endif  // TINTMILL_CONVERT_PROGRESS_H_
