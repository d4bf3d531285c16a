#ifndef TINTMILL_UTIL_CRC32_H_
#define TINTMILL_UTIL_CRC32_H_

#include <cstdint>
#include <string_view>

namespace tintmill {

// The CRC-32 that ZIP archives hold for each member, continued over `data`
// from `crc`; a new sum starts from 0.
uint32_t ExtendCrc32(uint32_t crc, std::string_view data);

}  // namespace tintmill

#endif  // TINTMILL_UTIL_CRC32_H_
