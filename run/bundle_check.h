#ifndef TINTMILL_RUN_BUNDLE_CHECK_H_
#define TINTMILL_RUN_BUNDLE_CHECK_H_

#include <string>

#include "dos/env.h"

namespace tintmill {

// True when `bundle` holds exactly what a repack of `original` gives: the
// same members under the names they get when unpacked, every packet
// converted, every other member unchanged. Anything else (an unreadable
// archive, another member, other bytes) is false: the bundle is then not
// ours, or not whole.
bool IsRepackOf(Env& env, const std::string& bundle,
                const std::string& original);

}  // namespace tintmill

#endif  // TINTMILL_RUN_BUNDLE_CHECK_H_
