#ifndef TINTMILL_RUN_RUN_SEQUENCE_H_
#define TINTMILL_RUN_RUN_SEQUENCE_H_

#include <map>
#include <string>

#include "console/console.h"
#include "env/env.h"
#include "util/inbound_path.h"
#include "util/status.h"

namespace tintmill {

// What a run did, for the end line of its log.
struct RunSummary {
  int converted = 0;
  // The bundles left as they are, by why, in a word: "unchanged", "passed
  // over", "not unpacked", "not repacked", or "waiting" behind a bundle
  // that ended the run.
  std::map<std::string, int> left;
  // The run's last console line when it ended early; empty otherwise.
  std::string last_line;
  // It ended at a refusal that only a change of the sysop's can mend (the
  // inbound's path or directory, the working directory, the lock file),
  // nothing done: a hook must not toss the mail after it.
  bool refused = false;
};

// Takes every bundle of the inbound directory through unpacking, packet
// conversion and repacking. Every orderly end (done, no bundles, a bundle
// that cannot be unpacked, a refused path) returns Ok; anything else comes
// back as the failure for the fatal path. Each early end's cause goes to
// the log; `summary`, when given, gathers what the run did.
Status RunBundles(Env& env, Console& console, const InboundPath& inbound,
                  RunSummary* summary = nullptr);

}  // namespace tintmill

#endif  // TINTMILL_RUN_RUN_SEQUENCE_H_
