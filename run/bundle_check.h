#ifndef TINTMILL_RUN_BUNDLE_CHECK_H_
#define TINTMILL_RUN_BUNDLE_CHECK_H_

#include <string>

#include "env/env.h"

namespace tintmill {

// What a bundle standing beside the backup of a run that died is.
enum class RepackOf {
  // Exactly what a repack of the original gives: the same members under
  // the names they get when unpacked, every packet converted, every other
  // member unchanged.
  kWhole,
  // A repack cut short: each of its members is one of the original's under
  // its unpacked name, as it is or, for a packet, converted, but some are
  // missing or some packet is not converted. It holds nothing of its own.
  kPart,
  // Anything else (an unreadable archive, another member, other bytes): a
  // bundle a mailer delivered since.
  kNone,
};

RepackOf CompareWithOriginal(Env& env, const std::string& bundle,
                             const std::string& original);

}  // namespace tintmill

#endif  // TINTMILL_RUN_BUNDLE_CHECK_H_
