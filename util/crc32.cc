#include "util/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tintmill {

uint32_t ExtendCrc32(uint32_t crc, std::string_view data) {
  uLong sum = crc;
  // zlib takes lengths as uInt.
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), UINT_MAX);
    sum = crc32(sum, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(sum);
}

}  // namespace tintmill
