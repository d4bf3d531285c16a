#ifndef TINTMILL_CONVERT_CONVERT_PACKET_H_
#define TINTMILL_CONVERT_CONVERT_PACKET_H_

#include <cstdint>
#include <string>

#include "console/console.h"
#include "dos/env.h"
#include "util/status.h"

namespace tintmill {

// What a conversion left in the packet's place: its length and CRC-32, and
// the length of the packet it was made from.
struct ConvertedPacket {
  uint64_t size = 0;
  uint32_t crc32 = 0;
  uint64_t original_size = 0;
};

// Converts the packet "temp.mpm\<packet_name>" in place through "file.out",
// with its "  Processing" line and running percentage. Expects colour 9 and
// leaves colour 9 at the start of a new line.
Status ConvertPacket(Env& env, Console& console,
                     const std::string& packet_name,
                     ConvertedPacket* converted);

}  // namespace tintmill

#endif  // TINTMILL_CONVERT_CONVERT_PACKET_H_
