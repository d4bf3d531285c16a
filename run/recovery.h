#ifndef TINTMILL_RUN_RECOVERY_H_
#define TINTMILL_RUN_RECOVERY_H_

#include "dos/env.h"
#include "run/command_line.h"
#include "util/status.h"

namespace tintmill {

// Puts right what an interrupted run left, before anything is listed:
// partial archives of pkzip are removed; a kept bundle goes back under its
// name, or is dropped when the bundle of that name is its repack, or else
// takes a free name of the same day; then the work files and the scratch
// directory go, since every packet in them is also in a bundle by now.
Status RecoverInterruptedRun(Env& env, const InboundPath& inbound);

}  // namespace tintmill

#endif  // TINTMILL_RUN_RECOVERY_H_
