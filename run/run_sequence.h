#ifndef TINTMILL_RUN_RUN_SEQUENCE_H_
#define TINTMILL_RUN_RUN_SEQUENCE_H_

#include "console/console.h"
#include "dos/env.h"
#include "util/inbound_path.h"
#include "util/status.h"

namespace tintmill {

// Takes every bundle of the inbound directory through unpacking, packet
// conversion and repacking. Every orderly end (done, no bundles, a bundle
// that cannot be unpacked, a refused path) returns Ok; anything else comes
// back as the failure for the fatal path.
Status RunBundles(Env& env, Console& console, const InboundPath& inbound);

}  // namespace tintmill

#endif  // TINTMILL_RUN_RUN_SEQUENCE_H_
