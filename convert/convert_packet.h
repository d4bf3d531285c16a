#ifndef TINTMILL_CONVERT_CONVERT_PACKET_H_
#define TINTMILL_CONVERT_CONVERT_PACKET_H_

#include <cstdint>
#include <string>

#include "console/console.h"
#include "env/env.h"
#include "util/status.h"

namespace tintmill {

// What a conversion left in the packet's place: its length and CRC-32, the
// length of the packet it was made from, and how many colour codes it
// turned into escape sequences.
struct ConvertedPacket {
  uint64_t size = 0;
  uint32_t crc32 = 0;
  uint64_t original_size = 0;
  uint64_t codes = 0;
  // What a conversion of the packet it left would draw: as
  // ShowPacketLeftAsItIs does for its size when no unit of it runs across
  // a mark of the percentage. Known of the packet left when it is the
  // packet converted and no unit ran across a mark (`marks_at_units`), or
  // when it holds no "|", which every unit of more than one byte starts
  // with (`no_bar`).
  bool marks_at_units = true;
  bool no_bar = true;
};

// Whether the reading and the writing of a conversion get threads of their
// own, beside the one that runs the filter and draws the percentage. The
// result is the same either way.
enum class ConvertThreads {
  kAsItPays,  // For a packet large enough, as far as there are cores free.
  kNone,
  kAll,
};

// Converts the packet "temp.mpm\<packet_name>" in place, with its
// "  Processing" line and running percentage: a small one is read whole
// and written over, a larger one goes through "file.out", which then
// takes its name. Expects colour 9 and
// leaves colour 9 at the start of a new line. A listed packet that is not
// there converts as an empty one.
//
// A type-2 packet keeps its layout, so that a tosser still takes it: the
// codes of its message texts are converted, and those of each To, From and
// Subject as far as the field still fits its room; its headers, binary
// fields and dates stay as they are. A file that is no packet, and a
// packet from where it stops following the layout, are converted as text.
Status ConvertPacket(Env& env, Console& console,
                     const std::string& packet_name,
                     ConvertedPacket* converted,
                     ConvertThreads threads = ConvertThreads::kAsItPays);

// The "  Processing" line of a packet of `size` bytes that stays as it
// is, with the running percentage as its conversion draws it when every
// byte starts a unit. Expects colour 9 and leaves colour 9 at the start of
// a new line.
Status ShowPacketLeftAsItIs(Console& console, const std::string& packet_name,
                            uint64_t size);

}  // namespace tintmill

#endif  // TINTMILL_CONVERT_CONVERT_PACKET_H_
