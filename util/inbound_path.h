#ifndef TINTMILL_UTIL_INBOUND_PATH_H_
#define TINTMILL_UTIL_INBOUND_PATH_H_

#include <string>

namespace tintmill {

// The inbound directory as the scripts use it: upper-cased, always ending in
// "\", a plain prefix for patterns and bundle names. The command line makes
// it; the scripts and the run sequence use it.
struct InboundPath {
  std::string text;
};

}  // namespace tintmill

#endif  // TINTMILL_UTIL_INBOUND_PATH_H_
