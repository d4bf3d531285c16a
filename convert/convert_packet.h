#ifndef TINTMILL_CONVERT_CONVERT_PACKET_H_
#define TINTMILL_CONVERT_CONVERT_PACKET_H_

#include <string>

#include "console/console.h"
#include "dos/env.h"
#include "util/status.h"

namespace tintmill {

// Converts the packet "temp.mpm\<packet_name>" in place through "file.out",
// with its "  Processing" line and running percentage. Expects colour 9 and
// leaves colour 9 at the start of a new line.
Status ConvertPacket(Env& env, Console& console,
                     const std::string& packet_name);

}  // namespace tintmill

#endif  // TINTMILL_CONVERT_CONVERT_PACKET_H_
